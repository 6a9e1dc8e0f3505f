// The judge a supervised run's sensor guard talks to (see run_calls.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zelto/components/sensor_guard.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {

// How long one watched call may wait for the evaluator before it is denied.
inline constexpr std::chrono::milliseconds kCallJudgeDeadline{2000};

// Live-table ids of judged calls start here, above any id the run's proxy gives a request.
inline constexpr std::uint64_t kCallEventIdBase = 1'000'000'000'000ULL;

class RunSession::Calls final : public components::SyscallJudge {
 public:
  // `scratch` is the run's own temporary folder: the agent's files there are its own and are
  // not put to the policy; so are those in its /dev/shm when `own_shared_memory` (the run's
  // /dev/shm is a folder of its own).
  // `exec_folders`: where the envelope lets programs start from.
  // `writes_enveloped`: the kernel's envelope holds the policy's writing rule exactly (the
  // policy writes by whole folders only, each of them as the kernel names it); allowed writes
  // are then said to be bounded by it.
  // `write_folders`: where the kernel's envelope lets the agent write at all, each as the guard
  // names paths (symbolic links resolved); empty when the kernel bounds no writes.
  Calls(RunSession& session, std::string scratch, bool own_shared_memory,
        std::vector<std::string> exec_folders, bool writes_enveloped,
        std::vector<std::string> write_folders);

  components::SyscallVerdict judge(const components::SyscallEvent& event,
                                   components::HoldTicket ticket) override;
  void refused(const components::SyscallEvent& event, int error,
               const std::string& reason) override;
  void unanswered(const components::SyscallEvent& event, components::HoldTicket ticket) override;

 private:
  // The evaluator's event for a watched call.
  policy::SyscallEvent event_for(const components::SyscallEvent& call) const;
  // Files any program may write without it being a write of the user's data: the null and
  // zero devices, the run's own temporary folder and its own /dev/shm.
  bool own_file(const components::SyscallEvent& call) const;
  // The source of a rename or hard link put to the policy as what the call does to it: a
  // rename deletes its name (an exchange of two names writes it), a hard link lets it be
  // written through the new name. Set only where the policy's rules do not allow that.
  std::optional<components::SyscallEvent> source_refused(
      const components::SyscallEvent& call) const;
  // The program the dynamic loader is asked to run (`ld-linux-x86-64.so.2 PROGRAM ...` starts
  // PROGRAM without the kernel's start, so neither the envelope nor the program rules would
  // see it): a start of that program, and why it is refused before any rule is asked (a name
  // the agent could point elsewhere after the check), if it is.
  struct LoadedProgram {
    std::optional<components::SyscallEvent> start;
    std::string refusal;
  };
  LoadedProgram loaded_program(const components::SyscallEvent& call) const;
  // Whether `path` lies in a folder the agent may write (the envelope's, its own temporary
  // folder, its /dev/shm).
  bool writable_by_agent(const std::string& path) const;
  // A write, creation, rename or deletion the envelope refuses whatever anyone answers.
  bool beyond_envelope(const components::SyscallEvent& call) const;

  RunSession& session_;
  const std::string scratch_;
  const bool own_shared_memory_;
  const std::vector<std::string> exec_folders_;
  const bool writes_enveloped_;
  const std::vector<std::string> write_folders_;
  // Whether the run has said once that the agent has no terminal (under the session's mutex).
  bool terminal_said_ = false;
};

// The policy category of a watched call ("process_exec", ...).
policy::SyscallCategory policy_category(components::SyscallCategory category);

}  // namespace zelto::supervision
