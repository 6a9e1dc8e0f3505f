// Reputation scores and threat broadcasts. Every broadcast is kept in the in-memory outbox; a
// shield that joined a colony also hands it to the exchange, which signs and sends it.
#include "zelto/components/dravel.hpp"

#include <fcntl.h>
#include <fuzzy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <string>

#include "reputation.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/exchange.hpp"

namespace zelto::components {

namespace {

// Content shorter than this has no useful ssdeep hash (too few blocks to compare).
constexpr std::size_t kMinFuzzyContent = 4096;

struct ContentHashes {
  std::string sha256;
  std::string ssdeep;
};

// Hashes of the file a threat consisted of; empty when it is not a readable regular file of
// at most kMaxContentBytes, or holds only white space (such content would match any blank
// file).
ContentHashes content_hashes(const std::string& path) {
  if (path.empty()) return {};
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxContentBytes) {
    return {};
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kMaxContentBytes) return {};
  }
  if (common::trim(content).empty()) return {};
  ContentHashes hashes;
  hashes.sha256 = common::sha256_hex(content);
  if (content.size() >= kMinFuzzyContent) {
    char fuzzy[FUZZY_MAX_RESULT] = {};
    if (fuzzy_hash_buf(reinterpret_cast<const unsigned char*>(content.data()),
                       static_cast<std::uint32_t>(content.size()), fuzzy) == 0) {
      hashes.ssdeep = fuzzy;
    }
  }
  return hashes;
}

// The shield's link to its colony, set up when the first broadcast needs it. A colony that is
// misconfigured is reported by the broadcast that needed it, never by the component's start.
class ColonyLink {
 public:
  explicit ColonyLink(std::string home) : home_(std::move(home)) {}

  // Hands the broadcast to the exchange; does nothing when the shield has not joined a colony.
  void publish(const ThreatBroadcast& broadcast) {
    if (!exchange_) {
      exchange_ =
          colony::open_publishing_exchange(colony::ColonyPaths::for_home(home_), "zelto task");
      if (!exchange_) return;  // not joined: the broadcast stays on this machine
    }
    exchange_->publish_threat(broadcast);
  }

 private:
  std::string home_;
  std::unique_ptr<colony::Exchange> exchange_;
};

class Gossip final : public GossipProtocol {
 public:
  Gossip(std::string node_id, ReputationEngine& reputation, std::string home)
      : node_id_(std::move(node_id)), reputation_(reputation), colony_(std::move(home)) {}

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
    const ContentHashes content = content_hashes(args.content_path);
    b.content_sha256 = content.sha256;
    b.content_ssdeep = content.ssdeep;
    b.message_id = broadcast_message_id(b);
    outbox_.push_back(b);
    if (outbox_.size() > kOutboxCapacity) outbox_.pop_front();
    colony_.publish(b);
    return b;
  }

  std::vector<ThreatBroadcast> outbox() const override { return {outbox_.begin(), outbox_.end()}; }

  const std::string& node_id() const override { return node_id_; }

 private:
  std::string node_id_;
  // Incoming reports are weighed by the colony agent's own reputation book; this engine is the
  // one the orchestrator made and stays available to it.
  [[maybe_unused]] ReputationEngine& reputation_;
  std::deque<ThreatBroadcast> outbox_;
  ColonyLink colony_;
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
  // Only when present, so a broadcast without content keeps the id it always had.
  if (!b.content_sha256.empty()) object["content_sha256"] = b.content_sha256;
  if (!b.content_ssdeep.empty()) object["content_ssdeep"] = b.content_ssdeep;
  return object;
}

const nlohmann::json& required(const nlohmann::json& object, const char* key,
                               bool (nlohmann::json::*is_type)() const noexcept,
                               const char* type_name) {
  const auto it = object.find(key);
  if (it == object.end()) throw zelto::ValueError(std::string("broadcast lacks \"") + key + "\"");
  if (!((*it).*is_type)()) {
    throw zelto::ValueError(std::string("broadcast field \"") + key + "\" must be " + type_name);
  }
  return *it;
}

std::string optional_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw zelto::ValueError(std::string("broadcast field \"") + key + "\" must be text");
  }
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json to_json(const ThreatBroadcast& broadcast) {
  nlohmann::ordered_json object;
  object["message_id"] = broadcast.message_id;
  const nlohmann::ordered_json fields = content_fields(broadcast);
  for (auto it = fields.begin(); it != fields.end(); ++it) object[it.key()] = it.value();
  return object;
}

ThreatBroadcast broadcast_from_json(const nlohmann::json& object) {
  if (!object.is_object()) throw zelto::ValueError("a broadcast must be a JSON object");
  using J = nlohmann::json;
  ThreatBroadcast b;
  b.message_id = required(object, "message_id", &J::is_string, "text").get<std::string>();
  b.origin_node = required(object, "origin_node", &J::is_string, "text").get<std::string>();
  b.created_at = required(object, "created_at", &J::is_number, "a number").get<double>();
  b.threat_hash = required(object, "threat_hash", &J::is_string, "text").get<std::string>();
  b.threat_label = required(object, "threat_label", &J::is_string, "text").get<std::string>();
  b.threat_type = required(object, "threat_type", &J::is_string, "text").get<std::string>();
  b.severity = required(object, "severity", &J::is_number, "a number").get<double>();
  for (const auto& value : required(object, "feature_vector", &J::is_array, "a list")) {
    if (!value.is_number()) throw zelto::ValueError("feature_vector must hold numbers");
    b.feature_vector.push_back(value.get<double>());
  }
  b.kill_reason = required(object, "kill_reason", &J::is_string, "text").get<std::string>();
  b.content_sha256 = optional_text(object, "content_sha256");
  b.content_ssdeep = optional_text(object, "content_ssdeep");
  if (!std::isfinite(b.severity) || b.severity < 0.0 || b.severity > 1.0) {
    throw zelto::ValueError("broadcast severity must be a number from 0 to 1");
  }
  if (b.message_id != broadcast_message_id(b)) {
    throw zelto::ValueError("broadcast message id does not match its content");
  }
  return b;
}

std::string broadcast_message_id(const ThreatBroadcast& broadcast) {
  return common::sha256_hex(common::dump_line(content_fields(broadcast), /*sort_keys=*/true));
}

std::unique_ptr<ReputationEngine> make_reputation_engine() {
  return std::make_unique<detail::ReputationBook>();
}

std::unique_ptr<ReputationEngine> make_reputation_engine(const std::string& path) {
  return std::make_unique<detail::ReputationBook>(path);
}

std::unique_ptr<GossipProtocol> make_gossip_protocol(const std::string& node_id,
                                                     ReputationEngine& reputation,
                                                     const std::string& home) {
  return std::make_unique<Gossip>(node_id, reputation, home);
}

std::unique_ptr<GossipProtocol> make_gossip_protocol(const std::string& node_id,
                                                     ReputationEngine& reputation) {
  return make_gossip_protocol(node_id, reputation, common::home_directory());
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
