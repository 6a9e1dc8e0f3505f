/*
 * Builds the fixed locations under .zelto in the directory home_directory reports. Each call
 * recomputes the path and creates nothing on disk.
 */
#include "zelto/common/zelto_paths.hpp"

#include "zelto/common/posix.hpp"

namespace zelto::common {

std::filesystem::path zelto_home() {
  return std::filesystem::path(home_directory()) / ".zelto";
}
std::filesystem::path zelto_policies_dir() {
  return zelto_home() / "policies";
}
std::filesystem::path zelto_runs_dir() {
  return zelto_home() / "runs";
}
std::filesystem::path zelto_config_file() {
  return zelto_home() / "config.json";
}
std::filesystem::path zelto_threat_db() {
  return zelto_home() / "threats.json";
}
std::filesystem::path zelto_quarantine_dir() {
  return zelto_home() / "quarantine";
}
std::filesystem::path zelto_feedback_dir() {
  return zelto_home() / "feedback";
}

}  // namespace zelto::common
