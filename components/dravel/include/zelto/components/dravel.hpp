// Dravel, the colony exchange: a reputation score per node, and threat broadcasts. Every
// broadcast is kept in a bounded in-memory outbox; when the shield has joined a colony
// (~/.zelto/config.json names its servers, see colony/settings.hpp) it is also signed with the
// node's key and published to the colony's threat stream (colony/exchange.hpp) without
// blocking the caller. One object per thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelto::components {

// Score of a node nobody has reported on yet.
inline constexpr double kNeutralReputation = 0.5;
// Broadcasts kept in a protocol's outbox; older ones are dropped.
inline constexpr std::size_t kOutboxCapacity = 256;

class ReputationEngine {
 public:
  virtual ~ReputationEngine() = default;
  // Score of a node in [0, 1]; unknown nodes start at a neutral score.
  virtual double score(const std::string& node_id) const = 0;
  // Moves a node's score by `delta`, kept within [0, 1]. Throws zelto::ValueError for a
  // delta that is not a finite number.
  virtual void adjust(const std::string& node_id, double delta) = 0;
};

// The named arguments of one broadcast.
struct ThreatBroadcastArgs {
  std::string threat_hash;
  std::string threat_label;
  std::string threat_type;
  double severity = 0.0;
  std::vector<double> feature_vector;
  std::string kill_reason;
  // Optional: a file the threat consisted of (the script a killed task ran). When it names a
  // regular file of at most kMaxContentBytes whose content is not blank, the broadcast carries
  // the content's SHA-256 and, for content of at least 4 KiB, its ssdeep hash, so other shields'
  // threat memories recognise the same or a similar file.
  std::string content_path;
};

// Largest content file hashed for a broadcast.
inline constexpr std::size_t kMaxContentBytes = 16u << 20;

struct ThreatBroadcast {
  std::string message_id;  // SHA-256 over the broadcast's contents
  std::string origin_node;
  double created_at = 0.0;  // seconds since the epoch
  std::string threat_hash;
  std::string threat_label;
  std::string threat_type;
  double severity = 0.0;
  std::vector<double> feature_vector;
  std::string kill_reason;
  std::string content_sha256;  // "" when the threat has no content file
  std::string content_ssdeep;  // "" when there is no content or it is too small to hash
};

class GossipProtocol {
 public:
  virtual ~GossipProtocol() = default;
  // Builds a broadcast from `args`, stamped with this node, the current time and its message
  // id, and keeps it in the outbox; when the shield has joined a colony it is also queued for
  // the colony (never waiting for the network). Throws zelto::ValueError when severity is not
  // within [0, 1] or a feature is not a finite number (such a record could not be sent as
  // JSON). A content file that cannot be read only leaves the content hashes empty.
  virtual ThreatBroadcast create_threat_broadcast(const ThreatBroadcastArgs& args) = 0;
  // Most recent broadcasts, oldest first; bounded.
  virtual std::vector<ThreatBroadcast> outbox() const = 0;
  virtual const std::string& node_id() const = 0;
};

// The broadcast as a JSON object: "message_id" first, then the other fields in declaration
// order (the two content hashes only when not empty).
nlohmann::ordered_json to_json(const ThreatBroadcast& broadcast);
// The inverse, for a broadcast received from the colony. Throws zelto::ValueError naming the
// field that is missing or of the wrong type, or when the message id does not match the content.
ThreatBroadcast broadcast_from_json(const nlohmann::json& object);

// The message id of a broadcast: SHA-256 (64 lower-case hex digits) of the one-line JSON text
// (", " and ": " separators, ASCII-only escapes) of every field except "message_id", keys
// sorted. Any change to a field changes the id; peers recompute it to check a message.
std::string broadcast_message_id(const ThreatBroadcast& broadcast);

std::unique_ptr<ReputationEngine> make_reputation_engine();
// Scores kept in the JSON file at `path` (read when made, written after each change).
std::unique_ptr<ReputationEngine> make_reputation_engine(const std::string& path);
// `reputation` must outlive the protocol. The protocol joins the colony of the current user's
// ~/.zelto/config.json when it names servers (and ZELTO_VEZIVU does not switch it off).
std::unique_ptr<GossipProtocol> make_gossip_protocol(const std::string& node_id,
                                                     ReputationEngine& reputation);
// Same, for the shield whose home folder is `home`.
std::unique_ptr<GossipProtocol> make_gossip_protocol(const std::string& node_id,
                                                     ReputationEngine& reputation,
                                                     const std::string& home);

inline constexpr int kDravelInterfaceVersion = 2;

}  // namespace zelto::components

extern "C" {
int zelto_dravel_interface_version();
zelto::components::ReputationEngine* zelto_dravel_create_reputation();
// `reputation` must outlive the returned protocol.
zelto::components::GossipProtocol* zelto_dravel_create_gossip(
    const char* node_id, zelto::components::ReputationEngine* reputation);
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_dravel_last_error();
}
