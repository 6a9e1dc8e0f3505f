// Runs a supervised command inside the sensor's enclosure, with the judging proxy and resolver
// on the sockets the enclosure made inside its network: the agent's only way out. The agent
// is told about them the usual ways (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case
// forms, an empty NO_PROXY, and /etc/resolv.conf).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "judging_proxy.hpp"
#include "zelto/components/sensor.hpp"
#include "zelto/supervision/launcher.hpp"

namespace zelto::supervision {

// Where the agent finds the shield inside its enclosure.
inline constexpr const char* kEnclosedProxyAddress = "127.0.0.1";
inline constexpr std::uint16_t kEnclosedProxyPort = 3128;
inline constexpr std::uint16_t kEnclosedDnsPort = 53;

// `environment` ("NAME=value" entries) with every proxy variable replaced by the shield's.
std::vector<std::string> enclosed_environment(std::vector<std::string> environment);

// The agent's files, programs and privilege calls, when the run has a policy to judge them by.
struct CallGuardPlan {
  std::shared_ptr<components::SyscallJudge> judge;
  components::EnvelopeDescription envelope;
  bool require_enforcement = false;
  // The run's own temporary folder, given to the agent as TMPDIR.
  std::string scratch;
  // The run's own folder for /dev/shm (inside the scratch folder); empty: the host's.
  std::string shared_memory;
  // A run without a policy: only connections are watched (see EnclosurePlan).
  bool connections_only = false;
  // Covered inside besides the standard ones: what the policy refuses to let the agent read;
  // the folders it may write and its own temporary folder stay in place beneath them.
  std::vector<std::string> unreadable_paths;
};

// The system's program folders: an enclosed agent with a policy may start programs from
// these and from the folders its policy names.
const std::vector<std::string>& system_program_folders();

class EnclosedLauncher final : public RunLauncher {
 public:
  // `judge` must outlive the launcher.
  EnclosedLauncher(std::shared_ptr<components::ZeltoSensorV2> sensor, NetworkJudge& judge,
                   ProxyOptions options, std::optional<CallGuardPlan> guard = std::nullopt);
  ~EnclosedLauncher() override;
  EnclosedLauncher(const EnclosedLauncher&) = delete;  // owns an enclosure and a proxy
  EnclosedLauncher& operator=(const EnclosedLauncher&) = delete;

  pid_t launch(const std::string& command, int output_fd) override;
  bool signal_all(pid_t leader, int signal) override;
  int wait_end(pid_t leader) override;
  void release(pid_t leader) override;
  std::vector<pid_t> members(pid_t leader) const override;

  // What the kernel holds of the envelope of the running (or last) enclosure.
  components::EnvelopeReport envelope_report() const;
  // Answers a call the run's judge held; false when it no longer waits.
  bool answer_call(components::HoldTicket ticket, const components::SyscallVerdict& verdict);

 private:
  std::shared_ptr<components::Enclosure> enclosure() const;

  const std::shared_ptr<components::ZeltoSensorV2> sensor_;
  NetworkJudge& judge_;
  const ProxyOptions options_;
  const std::optional<CallGuardPlan> guard_;
  mutable std::mutex mutex_;
  components::EnvelopeReport report_;
  unsigned long pid_namespace_ = 0;
  // The proxy is declared last, so it stops before the enclosure goes.
  std::shared_ptr<components::Enclosure> enclosure_;
  std::unique_ptr<JudgingProxy> proxy_;
  // Ends the enclosure as soon as the agent's own process has ended, also while something it
  // left behind still holds the run's output open.
  std::thread ender_;
};

}  // namespace zelto::supervision
