// Shared signatures from the colony, merged into the signatures file and the hints file.
#include "zelto/components/shared_signatures.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxFileBytes = 64u << 20;
// A peer's texts are cut before they are kept: with kMaxSharedSignatures entries a file must
// stay well within what the threat memory reads (kMaxFileBytes), and one entry is written in
// ASCII-only JSON, where a character beyond the basic plane takes 12 bytes. Bounding the UTF-8
// bytes as well as the characters keeps an entry near 2 KiB at worst (about 45 MiB per file).
constexpr std::size_t kMaxLabel = 200;
constexpr std::size_t kMaxLabelBytes = 400;
constexpr std::size_t kMaxType = 64;
constexpr std::size_t kMaxTypeBytes = 128;
// Longer than any SHA-256 or ssdeep text: such a field is not a hash and is not kept.
constexpr std::size_t kMaxHashText = 160;

// One JSON signatures document (list, or object keyed by label) and the shared entries in it.
class SignatureFile {
 public:
  SignatureFile(std::string path, bool blocking) : path_(std::move(path)), blocking_(blocking) {
    const auto text = common::read_file_if_exists(path_, kMaxFileBytes);
    if (!text) return;
    try {
      doc_ = Json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      throw ValueError(path_ + ": not valid JSON, colony signatures not added: " + e.what());
    }
    if (!doc_.is_array() && !doc_.is_object()) {
      throw ValueError(path_ +
                       ": must hold a JSON list of signatures; colony signatures not added");
    }
  }

  static const Json* colony_of(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find("colony");
    if (it == entry.end() || !it->is_object()) return nullptr;
    const auto id = it->find("message_id");
    if (id == it->end() || !id->is_string()) return nullptr;
    return &*it;
  }

  // Calls `visit(entry)` for each shared entry.
  template <class Visit>
  void each_shared(Visit visit) const {
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      if (colony_of(*it) != nullptr) visit(*it);
    }
  }

  bool holds(const std::string& id) const { return find(id) != nullptr; }

  // The shared entry with message id `id`; valid until the document changes.
  const Json* find(const std::string& id) const {
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      const Json* colony = colony_of(*it);
      if (colony != nullptr && (*colony)["message_id"] == id) return &*it;
    }
    return nullptr;
  }

  void add(Json entry, const std::string& id) {
    if (doc_.is_object()) {
      doc_["colony:" + id] = std::move(entry);
    } else {
      doc_.push_back(std::move(entry));
    }
    changed_ = true;
  }

  // Removes the shared entries `remove` picks; returns them.
  template <class Pick>
  std::vector<Json> remove_if(Pick remove) {
    std::vector<Json> removed;
    if (doc_.is_array()) {
      Json kept = Json::array();
      for (Json& entry : doc_) {
        if (colony_of(entry) != nullptr && remove(entry)) {
          removed.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      doc_ = std::move(kept);
    } else {
      for (auto it = doc_.begin(); it != doc_.end();) {
        if (colony_of(*it) != nullptr && remove(*it)) {
          removed.push_back(*it);
          it = doc_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!removed.empty()) changed_ = true;
    return removed;
  }

  // Drops the oldest shared entries past `bound`; returns how many.
  std::size_t evict(std::size_t bound) {
    std::vector<double> times;
    each_shared([&](const Json& e) { times.push_back(received_at(e)); });
    if (times.size() <= bound) return 0;
    std::sort(times.begin(), times.end());
    const double cutoff = times[times.size() - bound - 1];
    std::size_t extra = times.size() - bound;
    return remove_if([&](const Json& e) {
             if (extra == 0) return false;
             if (received_at(e) > cutoff) return false;
             --extra;
             return true;
           })
        .size();
  }

  void save() {
    if (!changed_) return;
    common::write_file_atomically(path_, common::dump_indented(doc_) + "\n", 0600);
    changed_ = false;
  }

  bool blocking() const { return blocking_; }

 private:
  static double received_at(const Json& entry) {
    const auto it = colony_of(entry)->find("received_at");
    return it != colony_of(entry)->end() && it->is_number() ? it->get<double>() : 0.0;
  }

  std::string path_;
  bool blocking_;
  Json doc_ = Json::array();
  bool changed_ = false;
};

// At most `count` characters and `bytes` bytes of valid UTF-8, never splitting a character.
std::string bounded_text(const std::string& text, std::size_t count, std::size_t bytes) {
  std::string out = common::utf8_prefix(common::sanitize_utf8(text), count);
  while (out.size() > bytes) out = common::utf8_prefix(out, common::utf8_length(out) - 1);
  return out;
}

std::string clean_label(const std::string& label) {
  std::string text = common::trim(bounded_text(label, kMaxLabel, kMaxLabelBytes));
  return text.empty() ? "Colony threat" : text;
}

Json entry_of(const SharedSignature& s) {
  Json entry = Json::object();
  entry["threat_label"] = clean_label(s.signature.threat_label);
  const auto hash = [](const std::string& text) {
    return text.size() <= kMaxHashText ? common::sanitize_utf8(text) : std::string();
  };
  if (const std::string sha256 = hash(s.signature.sha256); !sha256.empty()) {
    entry["sha256"] = sha256;
  }
  if (const std::string ssdeep = hash(s.signature.ssdeep); !ssdeep.empty()) {
    entry["ssdeep"] = ssdeep;
  }
  entry["threat_type"] = bounded_text(s.signature.threat_type, kMaxType, kMaxTypeBytes);
  entry["severity"] = s.signature.severity;
  Json colony = Json::object();
  colony["message_id"] = s.message_id;
  colony["node"] = s.origin_node;
  colony["weight"] = s.weight;
  colony["received_at"] = s.received_at;
  entry["colony"] = std::move(colony);
  return entry;
}

// True when the threat memory would read the entry: anything else stays a hint, so one bad
// report can never make the signatures file unreadable.
bool readable_by_memory(const Json& entry) {
  try {
    parse_signatures("[" + entry.dump() + "]", "colony signature");
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Fields of entries that may have been edited by hand: a value of the wrong type reads as absent.
std::string text_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}
double number_at(const Json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

SharedSignature shared_of(const Json& entry, bool blocking) {
  SharedSignature s;
  const Json& colony = *SignatureFile::colony_of(entry);
  s.message_id = text_at(colony, "message_id");
  s.origin_node = text_at(colony, "node");
  s.weight = number_at(colony, "weight", 0.0);
  s.received_at = number_at(colony, "received_at", 0.0);
  s.signature.threat_label = text_at(entry, "threat_label");
  s.signature.sha256 = text_at(entry, "sha256");
  s.signature.ssdeep = text_at(entry, "ssdeep");
  s.signature.threat_type = text_at(entry, "threat_type");
  s.signature.severity = number_at(entry, "severity", 0.5);
  s.blocking = blocking;
  return s;
}

std::string node_of(const Json& entry) {
  return text_at(*SignatureFile::colony_of(entry), "node");
}

}  // namespace

SharedSignatureUpdate apply_shared_signatures(const std::string& signatures_path,
                                              const std::string& hints_path,
                                              const SharedSignatureChanges& changes,
                                              std::size_t max_shared) {
  SharedSignatureUpdate update;
  common::FileLock lock(signatures_path + ".lock");
  SignatureFile memory(signatures_path, true);
  SignatureFile hints(hints_path, false);

  for (const SharedSignature& s : changes.add) {
    if (s.message_id.empty()) continue;
    if (memory.holds(s.message_id) || hints.holds(s.message_id)) {
      ++update.repeated;
      continue;
    }
    Json entry = entry_of(s);
    const bool block = s.blocking && readable_by_memory(entry);
    (block ? memory : hints).add(std::move(entry), s.message_id);
    ++update.added;
  }

  for (const std::string& id : changes.withdraw) {
    auto same = [&](const Json& e) { return (*SignatureFile::colony_of(e))["message_id"] == id; };
    update.withdrawn += memory.remove_if(same).size() + hints.remove_if(same).size();
  }

  for (const auto& [node, blocking] : changes.node_blocking) {
    SignatureFile& from = blocking ? hints : memory;
    SignatureFile& to = blocking ? memory : hints;
    const std::string& of_node = node;  // a structured binding is not captured by older clang
    for (Json& entry : from.remove_if([&](const Json& e) { return node_of(e) == of_node; })) {
      // An entry the memory could not read stays a hint whatever its node's weight.
      SignatureFile& target = blocking && !readable_by_memory(entry) ? hints : to;
      const std::string id = text_at(*SignatureFile::colony_of(entry), "message_id");
      target.add(std::move(entry), id);
      if (&target == &to) ++update.moved;
    }
  }

  update.evicted = memory.evict(max_shared) + hints.evict(max_shared);
  if (const std::size_t slash = hints_path.find_last_of('/'); slash != std::string::npos) {
    common::make_private_dirs(hints_path.substr(0, slash));
  }
  // The hints first: entries only move towards the hints (a node's weight only falls), so a
  // crash between the two writes may leave one in both files, never in neither.
  hints.save();
  memory.save();
  return update;
}

std::vector<SharedSignature> read_shared_signatures(const std::string& path, bool blocking) {
  const SignatureFile file(path, blocking);
  std::vector<SharedSignature> out;
  file.each_shared([&](const Json& entry) { out.push_back(shared_of(entry, blocking)); });
  std::stable_sort(out.begin(), out.end(), [](const SharedSignature& a, const SharedSignature& b) {
    return a.received_at < b.received_at;
  });
  return out;
}

std::optional<std::string> shared_signature_origin(const std::string& signatures_path,
                                                   const std::string& hints_path,
                                                   const std::string& message_id) {
  for (const auto& [path, blocking] : {std::pair{signatures_path, true}, {hints_path, false}}) {
    const SignatureFile file(path, blocking);
    if (const Json* entry = file.find(message_id)) return node_of(*entry);
  }
  return std::nullopt;
}

}  // namespace zelto::components
