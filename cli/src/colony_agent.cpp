/*
 * Runs the long-lived colony agent and turns the colony's threats into threat-memory entries.
 * run_colony_agent loads the settings and refuses to start unless the colony is enabled and the
 * agent lock is free. It then builds an Exchange whose sink is a ThreatMemorySink and polls the
 * exchange's link state every 100 ms, recording each change in the agent state file and the log.
 * ThreatMemorySink::apply converts each batch of changes into shared-signature changes, writes
 * them, then logs one line per change through a callback that both threads share under a mutex.
 * The state file is reset to standalone after the exchange is gone but while the lock is still
 * held.
 */
#include "colony_agent.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "colony_commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/shared_signatures.hpp"

namespace zelto::cli {

namespace colony = components::colony;

namespace {

// An accepted threat becomes a blocking entry; the broadcast's sha256 and ssdeep become the
// signature's match keys.
components::SharedSignature shared_of(const colony::ReceivedThreat& threat) {
  components::SharedSignature s;
  s.message_id = threat.message_id;
  s.origin_node = threat.node;
  s.weight = threat.weight;
  s.received_at = threat.received_at;
  s.blocking = threat.accepted;
  s.signature.threat_label = threat.broadcast.threat_label;
  s.signature.threat_type = threat.broadcast.threat_type;
  s.signature.severity = threat.broadcast.severity;
  s.signature.sha256 = threat.broadcast.content_sha256;
  s.signature.ssdeep = threat.broadcast.content_ssdeep;
  return s;
}

std::string time_now() {
  return common::format_local_time(common::now_seconds(), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

ThreatMemorySink::ThreatMemorySink(colony::ColonyPaths paths,
                                   std::function<void(const std::string&)> log)
    : paths_(std::move(paths)), log_(std::move(log)) {}

void ThreatMemorySink::apply(const colony::ThreatChanges& changes) {
  components::SharedSignatureChanges shared;
  for (const auto& threat : changes.added) shared.add.push_back(shared_of(threat));
  // Withdrawn ids and per-node acceptance changes pass through unchanged.
  shared.withdraw = changes.withdrawn;
  shared.node_blocking = changes.node_acceptance;
  const components::SharedSignatureUpdate update =
      components::apply_shared_signatures(paths_.threats, paths_.hints, shared);
  // The signatures are written before this check, so a sink with an empty log still stores every
  // change.
  if (!log_) return;
  for (const auto& threat : changes.added) {
    // A threat without a sha256 cannot be matched, so it is logged as a hint even when accepted;
    // only accepted threats that have a hash are logged as blocking.
    const bool matchable = !threat.broadcast.content_sha256.empty();
    // The label is the sender's text: shown, never obeyed by the operator's terminal.
    log_("threat from " + threat.node + ": " + shown_peer_text(threat.broadcast.threat_label) +
         " (" +
         (threat.accepted && matchable ? "blocks"
          : matchable                  ? "hint: sender below the acceptance weight"
                                       : "hint: no content to match") +
         ", id " + threat.message_id.substr(0, 16) + ")");
  }
  // Ids are shortened to 16 characters for the log; a shorter id is shown whole.
  for (const auto& id : changes.withdrawn) log_("report " + id.substr(0, 16) + " marked false");
  for (const auto& [node, accepted] : changes.node_acceptance) {
    log_("node " + node + (accepted ? " now blocks" : " now only hints"));
  }
  // apply_shared_signatures reports how many old entries it dropped to stay within its bounds;
  // nothing is logged when that count is zero.
  if (update.evicted != 0) {
    log_(std::to_string(update.evicted) +
         " oldest shared signatures dropped to stay within bounds");
  }
}

std::optional<std::string> ThreatMemorySink::origin_of(const std::string& message_id) {
  return components::shared_signature_origin(paths_.threats, paths_.hints, message_id);
}

int run_colony_agent(const colony::ColonyPaths& paths, const std::atomic<bool>& stop,
                     std::ostream& out, std::ostream& err) {
  colony::ColonySettings settings;
  try {
    settings = colony::load_settings(paths);
  } catch (const Error& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }
  if (!settings.enabled()) {
    err << "Error: the colony is not set up: " << colony::agent_status(paths, settings).detail
        << "\n";
    return 1;
  }
  common::make_private_dirs(paths.colony_dir);
  // An empty result means another process holds the lock. The lock stays held until this function
  // returns, which covers the whole exchange and the final state write.
  std::optional<common::FileLock> lock = common::FileLock::try_lock(paths.agent_lock);
  if (!lock) {
    err << "Error: another colony agent already runs for " << paths.zelto_dir << "\n";
    return 1;
  }
  colony::Exchange::Options options;
  options.settings = settings;
  options.paths = paths;
  options.identity = colony::NodeIdentity::load_or_create(paths.node_key);
  options.receive_threats = true;
  options.send_outbox = true;
  options.client_name = "zelto agent " + options.identity.node_id();
  // Lines come from this thread and from the exchange's receiver thread.
  std::mutex out_mutex;
  // The mutex keeps lines from this thread and the receiver thread from interleaving. The lambda
  // holds out_mutex and out by reference, and the exchange that uses it ends with the inner block,
  // while both still exist.
  auto say = [&out, &out_mutex](const std::string& line) {
    std::lock_guard<std::mutex> guard(out_mutex);
    out << time_now() << " " << line << std::endl;
  };
  options.sink = std::make_shared<ThreatMemorySink>(paths, say);
  colony::write_agent_state(paths, colony::LinkState::CONNECTING, "");
  say("node " + options.identity.node_id() + ": connecting to " +
      colony::shown_server_url(settings.servers.front()) +
      (settings.servers.size() > 1 ? " (and others)" : ""));
  {
    // options is moved in here and is not read again afterwards.
    colony::Exchange exchange(std::move(options));
    // shown starts as CONNECTING to match the state already written, so the state file and log
    // change only when the link state actually changes.
    colony::LinkState shown = colony::LinkState::CONNECTING;
    // The 100 ms sleep bounds how long a stop request waits before the loop sees it.
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const colony::LinkState now = exchange.state();
      if (now == shown) continue;
      shown = now;
      const std::string server = colony::shown_server_url(exchange.connected_server());
      // A failed state write only warns; the agent keeps running.
      try {
        colony::write_agent_state(paths, now, server);
      } catch (const Error& e) {
        err << "Warning: " << e.what() << "\n";
      }
      // Every state other than ACTIVE, including a return to CONNECTING, is logged as a lost
      // connection.
      say(now == colony::LinkState::ACTIVE ? "connected to " + server
                                           : std::string("connection lost; retrying"));
    }
    say("stopping");
  }
  // The state file goes before the lock is released, so nobody reads a stale "active".
  try {
    // A failure here is ignored, and the agent still exits with 0.
    common::write_file_atomically(paths.agent_state, "{\"state\": \"standalone\"}\n");
  } catch (const Error&) {
  }
  return 0;
}

}  // namespace zelto::cli
