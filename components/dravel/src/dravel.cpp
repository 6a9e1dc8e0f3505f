// Reputation scores and threat broadcasts. Broadcasts stay on this machine, in the outbox.
#include "zelto/components/dravel.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <string>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::components {

namespace {

class Reputation final : public ReputationEngine {
 public:
  double score(const std::string& node_id) const override {
    auto it = scores_.find(node_id);
    return it == scores_.end() ? kNeutralReputation : it->second;
  }

  void adjust(const std::string& node_id, double delta) override {
    if (!std::isfinite(delta)) {
      throw zelto::ValueError("reputation change for " + node_id + " is not a finite number");
    }
    scores_[node_id] = std::clamp(score(node_id) + delta, 0.0, 1.0);
  }

 private:
  std::map<std::string, double> scores_;
};

class Gossip final : public GossipProtocol {
 public:
  Gossip(std::string node_id, ReputationEngine& reputation)
      : node_id_(std::move(node_id)), reputation_(reputation) {}

  ThreatBroadcast create_threat_broadcast(const ThreatBroadcastArgs& args) override {
    if (!std::isfinite(args.severity) || args.severity < 0.0 || args.severity > 1.0) {
      throw zelto::ValueError("severity must be a number from 0 to 1");
    }
    for (double feature : args.feature_vector) {
      if (!std::isfinite(feature)) {
        throw zelto::ValueError("feature_vector holds a value that is not a finite number");
      }
    }
    ThreatBroadcast b;
    b.origin_node = node_id_;
    b.created_at = common::now_seconds();
    b.threat_hash = args.threat_hash;
    b.threat_label = args.threat_label;
    b.threat_type = args.threat_type;
    b.severity = args.severity;
    b.feature_vector = args.feature_vector;
    b.kill_reason = args.kill_reason;
    b.message_id = broadcast_message_id(b);
    outbox_.push_back(b);
    if (outbox_.size() > kOutboxCapacity) outbox_.pop_front();
    return b;
  }

  std::vector<ThreatBroadcast> outbox() const override { return {outbox_.begin(), outbox_.end()}; }

  const std::string& node_id() const override { return node_id_; }

 private:
  std::string node_id_;
  // Kept for the peer exchange to weigh incoming reports; nothing is received yet.
  [[maybe_unused]] ReputationEngine& reputation_;
  std::deque<ThreatBroadcast> outbox_;
};

nlohmann::ordered_json content_fields(const ThreatBroadcast& b) {
  nlohmann::ordered_json object;
  object["origin_node"] = b.origin_node;
  object["created_at"] = b.created_at;
  object["threat_hash"] = b.threat_hash;
  object["threat_label"] = b.threat_label;
  object["threat_type"] = b.threat_type;
  object["severity"] = b.severity;
  object["feature_vector"] = b.feature_vector;
  object["kill_reason"] = b.kill_reason;
  return object;
}

}  // namespace

nlohmann::ordered_json to_json(const ThreatBroadcast& broadcast) {
  nlohmann::ordered_json object;
  object["message_id"] = broadcast.message_id;
  const nlohmann::ordered_json fields = content_fields(broadcast);
  for (auto it = fields.begin(); it != fields.end(); ++it) object[it.key()] = it.value();
  return object;
}

std::string broadcast_message_id(const ThreatBroadcast& broadcast) {
  return common::sha256_hex(common::dump_line(content_fields(broadcast), /*sort_keys=*/true));
}

std::unique_ptr<ReputationEngine> make_reputation_engine() {
  return std::make_unique<Reputation>();
}

std::unique_ptr<GossipProtocol> make_gossip_protocol(const std::string& node_id,
                                                     ReputationEngine& reputation) {
  return std::make_unique<Gossip>(node_id, reputation);
}

}  // namespace zelto::components

namespace {
// Like errno: the reason the last factory call on this thread failed.
thread_local std::string last_factory_error;
}  // namespace

extern "C" {

const char* zelto_dravel_last_error() {
  return last_factory_error.c_str();
}

int zelto_dravel_interface_version() {
  return zelto::components::kDravelInterfaceVersion;
}

zelto::components::ReputationEngine* zelto_dravel_create_reputation() {
  last_factory_error.clear();
  try {
    return zelto::components::make_reputation_engine().release();
  } catch (const std::exception& e) {
    last_factory_error = e.what();
  } catch (...) {
    last_factory_error = "unknown failure";
  }
  return nullptr;
}

zelto::components::GossipProtocol* zelto_dravel_create_gossip(
    const char* node_id, zelto::components::ReputationEngine* reputation) {
  if (node_id == nullptr || reputation == nullptr) {
    last_factory_error = "node id and reputation engine are required";
    return nullptr;
  }
  last_factory_error.clear();
  try {
    return zelto::components::make_gossip_protocol(node_id, *reputation).release();
  } catch (const std::exception& e) {
    last_factory_error = e.what();
  } catch (...) {
    last_factory_error = "unknown failure";
  }
  return nullptr;
}
}
