// RunJudge: the one place where a supervised run's events are judged. Every event source (the
// addresses the agent prints today; a judging proxy, a resolver and system-call notifications
// later) hands its SyscallEvent here and gets back the evaluator's decision and what the run
// must do about it.
//
// Thread-safe: any number of event sources may call judge() at once; the evaluator's state is
// behind the judge's own mutex, held only while one event is evaluated (no file or operator
// wait happens under it). judge() never waits for the operator: a caller that holds a
// connection or a system call and gets FREEZE waits for the operator's answer itself, with a
// deadline, and denies when it passes.
//
//   auto judge = std::make_shared<RunJudge>(policy::load_compiled_policy("web"), record);
//   Judgement j = judge->judge(event);
//   if (j.violation) { ...report, then j.action: FREEZE -> freeze and ask, KILL -> kill }
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/normalise.hpp"
#include "zelto/supervision/run_record.hpp"

namespace zelto::supervision {

// What the run must do about one judged event.
enum class RunAction {
  NONE,    // allowed: nothing to do
  REPORT,  // a violation to show the operator; the run goes on
  FREEZE,  // a violation under a freezing policy, or a QUARANTINE verdict: freeze the run and
           // ask the operator (resume, kill, allow)
  KILL,    // a violation whose rule says KILL: end the run
};
std::string_view to_string(RunAction action);

struct Judgement {
  // The evaluator's decision. Its copy of the event (and its own creation time) is made when
  // the run keeps the decision: in the run's record, or as a violation. An allowed event the
  // record no longer takes carries the verdict, reason and confidence, and the event's time.
  policy::PolicyDecision decision;
  std::string host;  // the canonical host of a network event ("" for other events)
  // The decision is not ALLOW and the operator has not allowed this host for the run.
  bool violation = false;
  // The evaluator refused the host, but the operator allowed it for the rest of the run.
  bool allowed_by_operator = false;
  RunAction action = RunAction::NONE;
};

class RunJudge {
 public:
  // Judges by `policy`; `on_violation` overrides the policy's own choice when given. `record`
  // (may be null) receives every judged event.
  RunJudge(policy::CompiledPolicy policy, std::shared_ptr<RunRecord> record,
           std::optional<policy::OnViolation> on_violation = std::nullopt);
  RunJudge(const RunJudge&) = delete;  // owns one evaluator's stream state
  RunJudge& operator=(const RunJudge&) = delete;

  // Judges one event. Raises what the evaluator raises for a malformed event (the caller
  // decides; a deny is always safe), after which the judge is unchanged. With
  // `hold_record_line`, the event's line in the run's record may wait for flush_record(), so a
  // source judging many events at once writes them in blocks.
  Judgement judge(const policy::SyscallEvent& event, bool hold_record_line = false);
  // The same, for a source that holds the agent while it waits: none when the judgement
  // cannot be had by `deadline` (another source holds the evaluator, or evaluating took too
  // long), and the caller denies. An event judged too late is still in the record.
  std::optional<Judgement> judge_until(const policy::SyscallEvent& event,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool hold_record_line = false);
  // Writes the record lines held back. Held lines are written anyway within
  // RunRecord::kHoldTime, and a violation's line never waits (nor do the lines before it).
  void flush_record();

  // Whether the policy's rules allow `target` in `category`, asked without judging an event:
  // nothing is counted or recorded.
  bool rules_allow(policy::SyscallCategory category, const std::string& target);

  // Lets `host` (canonical form) through for the rest of the run.
  void allow_host(const std::string& host);

  // Records an event that was refused after it was judged (a tunnel whose ClientHello names
  // another server, a destination on this machine or a local network), as a DENY with
  // `reason`.
  void record_refusal(const policy::SyscallEvent& event, const std::string& reason);
  // The same for a refusal by another part of the shield: "Refused by " + `by` + ": " + reason.
  void record_refusal(const policy::SyscallEvent& event, const std::string& reason,
                      const std::string& by);

  policy::OnViolation on_violation() const { return on_violation_; }
  const policy::CompiledPolicy& policy() const { return policy_; }

 private:
  void record(const policy::SyscallEvent& event, const Judgement& j, bool hold);
  // The evaluator's part of judge(), mutex held by the caller.
  policy::Judgement evaluate(const policy::SyscallEvent& event, Judgement& j);
  Judgement finish(const policy::SyscallEvent& event, Judgement j, policy::Judgement verdict,
                   bool hold_record_line);

  const policy::CompiledPolicy policy_;
  const policy::OnViolation on_violation_;
  const std::shared_ptr<RunRecord> record_;
  // Who holds the evaluator: a flag under a plain mutex, so a source with a deadline can wait
  // on a condition variable (sanitizers follow it; a timed mutex's clock lock they do not).
  class Gate {
   public:
    void lock();
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
  };
  Gate mutex_;
  policy::PolicyEvaluator evaluator_;
  std::set<std::string> allowed_hosts_;
  // The canonical forms of the event being judged, kept to reuse their storage (mutex held).
  policy::NetTarget net_;
  policy::MatchTarget target_;
};

}  // namespace zelto::supervision
