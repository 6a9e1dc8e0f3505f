/*
 * Loads node scores and the withdrawn-report map from a JSON object when the book is built. It
 * keeps only finite numbers, clamped to 0..1, and string-valued withdrawals, and silently ignores
 * other entries. Every change to either map is made under the mutex and then written back as a
 * whole document. With an empty path the book stays in memory and save does nothing.
 */
#include "reputation.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"

namespace zelto::components::detail {

namespace {
// Byte cap passed when the book file is read.
constexpr std::size_t kMaxBookBytes = 16u << 20;
// Verdicts remembered; past this some are forgotten (they only guard against a verdict counted
// twice, which needs it delivered again long after).
constexpr std::size_t kMaxWithdrawn = 100000;
}  // namespace

ReputationBook::ReputationBook(std::string path) : path_(std::move(path)) {
  const auto text = common::read_file_if_exists(path_, kMaxBookBytes);
  if (!text) return;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonParseError(path_ + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) throw ValueError(path_ + ": must hold a JSON object");
  if (const auto it = doc.find("scores"); it != doc.end() && it->is_object()) {
    for (const auto& [node, value] : it->items()) {
      if (value.is_number() && std::isfinite(value.get<double>())) {
        // Scores are clamped on load as well, so a hand-edited 1.7 reads back as 1.0 and a
        // negative value as 0.
        scores_[node] = std::clamp(value.get<double>(), 0.0, 1.0);
      }
    }
  }
  if (const auto it = doc.find("withdrawn"); it != doc.end() && it->is_object()) {
    for (const auto& [id, node] : it->items()) {
      if (node.is_string()) withdrawn_[id] = node.get<std::string>();
    }
  }
}

double ReputationBook::score(const std::string& node_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = scores_.find(node_id);
  // A node never adjusted reads as kNeutralReputation; it gets no stored entry until its first
  // adjust.
  return it == scores_.end() ? kNeutralReputation : it->second;
}

void ReputationBook::adjust(const std::string& node_id, double delta) {
  if (!std::isfinite(delta)) {
    throw ValueError("reputation change for " + node_id + " is not a finite number");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = scores_.find(node_id);
  const double current = it == scores_.end() ? kNeutralReputation : it->second;
  // An unknown node starts from the neutral value, and the sum is clamped: 0.9 + 0.3 stores 1.0.
  scores_[node_id] = std::clamp(current + delta, 0.0, 1.0);
  // Saved while the lock is held, so files are written in the order the changes were made. If the
  // write throws, the in-memory change has already happened.
  save();
}

bool ReputationBook::withdraw(const std::string& message_id, const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry as it is, so a repeated id keeps its first node, returns
  // false and causes no save.
  if (!withdrawn_.emplace(message_id, node_id).second) return false;
  // Past the limit, the entry with the smallest message id in key order is erased, not the
  // earliest one recorded.
  if (withdrawn_.size() > kMaxWithdrawn) withdrawn_.erase(withdrawn_.begin());
  save();
  return true;
}

bool ReputationBook::withdrawn(const std::string& message_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return withdrawn_.count(message_id) != 0;
}

void ReputationBook::save() const {
  if (path_.empty()) return;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["scores"] = nlohmann::ordered_json::object();
  for (const auto& [node, score] : scores_) doc["scores"][node] = score;
  doc["withdrawn"] = nlohmann::ordered_json::object();
  for (const auto& [id, node] : withdrawn_) doc["withdrawn"][id] = node;
  common::write_file_atomically(path_, common::dump_indented(doc) + "\n");
}

}  // namespace zelto::components::detail
