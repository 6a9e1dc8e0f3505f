// The exchange: one shield's link to the colony over NATS JetStream.
//
// It publishes this shield's threat reports, verdicts and run records, and (for the one agent
// process of a shield) reads the colony's threats through the shield's own durable consumer
// and hands them, checked and weighed, to a ThreatSink that keeps the threat memory.
//
//   Exchange ex({.settings = load_settings(paths), .paths = paths, .identity = id});
//   ex.publish_threat(broadcast);   // returns at once; sent when the servers answer
//
// Nothing here blocks the caller on the network: publishing puts the message in a bounded
// queue (threat reports and verdicts are also written to the outbox folder first, so they
// survive the process); a sender thread delivers it when connected. When the queue is full the
// oldest run records are dropped and counted; threat reports and verdicts are never dropped.
// Messages carry their id as the JetStream message id, so a message sent twice (a retry, or the
// agent sending what a short-lived process left in the outbox) is stored once.
//
// Receiving (Options::receive_threats): messages are checked (signature, node id, trusted key;
// refusals are counted and acknowledged so they never come back), weighed by the reputation of
// the sending node, and given to the sink in batches; a batch is acknowledged only after the
// sink took it, so a crash never loses one. A message id seen before is skipped.
//
// Threads: the object owns a sender thread, a receiver thread (when receiving) and the NATS
// library's connection threads. Every public member may be called from any thread. The sink
// is called from the receiver thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/components/colony/identity.hpp"
#include "zelto/components/colony/settings.hpp"
#include "zelto/components/dravel.hpp"

namespace zelto::components::colony {

// What the link to the servers is doing.
enum class LinkState { STANDALONE, CONNECTING, ACTIVE };
std::string to_text(LinkState state);  // "standalone", "connecting", "active"

// Reports of a node weigh its reputation; below this weight a threat is a hint, not a block.
inline constexpr double kAcceptanceWeight = 0.35;
// Reputation lost by a node each time an operator marks one of its reports false.
inline constexpr double kContradictionPenalty = 0.2;

struct Counters {
  std::uint64_t sent = 0;                   // acknowledged by the servers
  std::uint64_t received = 0;               // new messages taken from the colony
  std::uint64_t duplicates = 0;             // delivered again, skipped
  std::uint64_t dropped_untrusted = 0;      // signed by a key the colony does not trust
  std::uint64_t dropped_bad_signature = 0;  // forged or altered
  std::uint64_t dropped_malformed = 0;      // not a message of ours
  std::uint64_t dropped_run_records = 0;    // oldest run records dropped from a full queue
  std::uint64_t rejected = 0;               // refused by the servers (too large, no stream)

  Counters& operator+=(const Counters& other);
  std::uint64_t dropped() const {
    return dropped_untrusted + dropped_bad_signature + dropped_malformed + dropped_run_records;
  }
};

// A threat report taken from the colony.
struct ReceivedThreat {
  std::string message_id;
  std::string node;  // the signing node
  double weight = 0.0;
  bool accepted = false;  // weight at or above kAcceptanceWeight
  double received_at = 0.0;
  ThreatBroadcast broadcast;
};

// One batch of changes for the threat memory.
struct ThreatChanges {
  std::vector<ReceivedThreat> added;
  // Reports an operator marked false: to be forgotten.
  std::vector<std::string> withdrawn;
  // Nodes whose weight changed: (node, accepted now). Their earlier reports move between
  // blocking and hint accordingly.
  std::vector<std::pair<std::string, bool>> node_acceptance;

  bool empty() const { return added.empty() && withdrawn.empty() && node_acceptance.empty(); }
};

// Keeps what the colony reports. Called from the receiver thread only. apply() may throw: the
// batch is then offered again later, so it must be idempotent (a report it holds already is
// left as it is).
class ThreatSink {
 public:
  virtual ~ThreatSink() = default;
  virtual void apply(const ThreatChanges& changes) = 0;
  // The node that sent report `message_id`, when the sink holds it.
  virtual std::optional<std::string> origin_of(const std::string& message_id) = 0;
};

// One entry of a supervised run's record.
struct RunRecord {
  std::string run_id;
  std::string kind;  // "start", "event", "violation" or "end"
  nlohmann::json body = nlohmann::json::object();
};

class Exchange {
 public:
  struct Options {
    ColonySettings settings;
    ColonyPaths paths;
    NodeIdentity identity = NodeIdentity::generate();
    // Read the colony's threats through this node's durable consumer and feed `sink`.
    bool receive_threats = false;
    std::shared_ptr<ThreatSink> sink;
    // Send what other processes of this shield left in the outbox (the agent does).
    bool send_outbox = false;
    // Keep the outbox folder at all (off for simulated nodes: memory only).
    bool use_outbox = true;
    // How long a trusted key is believed before the trusted-keys bucket is asked again: the
    // reports of a key an operator removed are refused at the latest this long afterwards.
    std::chrono::milliseconds trust_recheck{5000};
    // How long the destructor waits for queued messages while connected.
    std::chrono::milliseconds close_flush{1500};
    // Name the connection shows on the servers.
    std::string client_name = "zelto";
  };

  // Starts connecting in the background and returns at once. Throws zelto::ValueError when
  // the settings name no server, zelto::FileError when the outbox folder cannot be made.
  explicit Exchange(Options options);
  // Waits up to close_flush for queued messages when connected; run records still queued are
  // then written to the outbox (within its bound) for the agent to send.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Signs and queues a threat report; returns its message id (the broadcast's own).
  std::string publish_threat(const ThreatBroadcast& broadcast);
  // Signs and queues an operator's verdict that the report `message_id` was false.
  std::string publish_false_report(const std::string& message_id, const std::string& reason);
  // Signs and queues one run record; drops the oldest queued run record when the queue is full.
  void publish_run_record(const RunRecord& record);

  LinkState state() const;
  // The server connected to ("" when not connected).
  std::string connected_server() const;
  Counters counters() const;
  // Messages waiting to be sent.
  std::size_t pending() const;
  // Waits until nothing is queued or in flight; false at the deadline.
  bool wait_until_sent(std::chrono::milliseconds timeout) const;
  const NodeIdentity& identity() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The exchange of the shield at `paths` for a process that only publishes (a task run, a
// supervised run's record, an operator's verdict): nothing when the colony is not enabled
// there. The node key is made when missing. Throws zelto::ValueError for malformed settings,
// zelto::FileError when the key or the outbox cannot be read or made.
//
//   if (auto colony = open_publishing_exchange(ColonyPaths::current(), "zelto shield")) {
//     colony->publish_run_record({run_id, "violation", {{"host", host}}});
//   }
std::unique_ptr<Exchange> open_publishing_exchange(
    const ColonyPaths& paths, const std::string& client_name,
    std::chrono::milliseconds close_flush = std::chrono::milliseconds(1500));

// Messages in the outbox waiting for the servers (threat reports, verdicts and run records
// left by processes that ended). Reads only.
std::size_t outbox_waiting(const ColonyPaths& paths);

// Reads and adds to the counters kept in paths.counters (under a lock, so processes add up).
Counters read_counters(const ColonyPaths& paths);
void add_counters(const ColonyPaths& paths, const Counters& delta);

// The agent's connection state as the console shows it: STANDALONE when the colony is not
// enabled or no agent holds the agent lock, otherwise what the agent last wrote.
struct AgentStatus {
  LinkState state = LinkState::STANDALONE;
  bool agent_running = false;
  std::string server;
  std::string detail;  // why standalone, when it is
};
AgentStatus agent_status(const ColonyPaths& paths, const ColonySettings& settings);
// Written by the agent (which holds paths.agent_lock) when its link changes.
void write_agent_state(const ColonyPaths& paths, LinkState state, const std::string& server);

}  // namespace zelto::components::colony
