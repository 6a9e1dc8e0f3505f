// Quarantine: isolates a file into a private folder (~/.zelto/quarantine by default) with a
// manifest entry per file, and restores it on request. One object per thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelto::components {

struct QuarantineEntry {
  std::string id;             // unique, used to restore
  std::string original_path;  // absolute path the file came from
  std::string stored_path;    // where it is kept now
  double quarantined_at = 0;  // seconds since the epoch
  std::string sha256;
  std::string reason;
};

class QuarantineManager {
 public:
  virtual ~QuarantineManager() = default;
  // Moves the file into quarantine (unreadable to others) and records it.
  virtual QuarantineEntry quarantine_file(const std::string& path, const std::string& reason) = 0;
  // Puts the file back at its original path (or `destination` when given) and drops the entry.
  virtual std::string restore(const std::string& id, const std::string& destination = "") = 0;
  virtual std::vector<QuarantineEntry> list() = 0;
  // {"active_quarantines": n}
  virtual nlohmann::json get_stats() = 0;
};

// Uses ~/.zelto/quarantine.
std::unique_ptr<QuarantineManager> make_quarantine_manager();
// Uses `directory` (tests and callers with their own location).
std::unique_ptr<QuarantineManager> make_quarantine_manager(const std::string& directory);

inline constexpr int kQuarantineInterfaceVersion = 1;

}  // namespace zelto::components

extern "C" {
int zelto_quarantine_interface_version();
zelto::components::QuarantineManager* zelto_quarantine_create();
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_quarantine_last_error();
}
