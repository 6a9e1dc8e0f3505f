// The colony agent: the one long-running process per shield that keeps the link to the colony.
// It reads the colony's threats into this shield's threat memory, sends what short-lived
// processes (task runs, supervised runs) left in the outbox, and records its connection state
// for the status report.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "zelto/components/colony/exchange.hpp"

namespace zelto::cli {

// Keeps the colony's threats in the threat memory's signatures file (blocking) and the hints
// file, through the shared-signature functions of the threat memory.
class ThreatMemorySink final : public components::colony::ThreatSink {
 public:
  // `log` receives one line per change (may be empty).
  ThreatMemorySink(components::colony::ColonyPaths paths,
                   std::function<void(const std::string&)> log);
  void apply(const components::colony::ThreatChanges& changes) override;
  std::optional<std::string> origin_of(const std::string& message_id) override;

 private:
  components::colony::ColonyPaths paths_;
  std::function<void(const std::string&)> log_;
};

// Runs the agent for the shield at `paths` until `stop` is set; lines about the connection
// and what arrives go to `out`. Returns the exit status: 0 after a stop, 1 when the colony is
// not set up or another agent already runs for this shield.
int run_colony_agent(const components::colony::ColonyPaths& paths, const std::atomic<bool>& stop,
                     std::ostream& out, std::ostream& err);

}  // namespace zelto::cli
