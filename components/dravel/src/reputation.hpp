// Reputation scores of colony nodes, in memory or kept in a JSON file, and the set of reports
// an operator marked false (so a verdict delivered twice costs a node only once).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "zelto/components/dravel.hpp"

namespace zelto::components::detail {

class ReputationBook final : public ReputationEngine {
 public:
  // In memory only.
  ReputationBook() = default;
  // Kept in `path`: read now (a missing file is an empty book; a malformed one is an error,
  // zelto::ValueError), written atomically after each change.
  explicit ReputationBook(std::string path);

  double score(const std::string& node_id) const override;
  void adjust(const std::string& node_id, double delta) override;

  // Records that report `message_id` (sent by `node_id`) was marked false; false when it was
  // recorded before.
  bool withdraw(const std::string& message_id, const std::string& node_id);
  bool withdrawn(const std::string& message_id) const;

 private:
  void save() const;

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, double> scores_;
  std::map<std::string, std::string> withdrawn_;  // message id -> node
};

}  // namespace zelto::components::detail
