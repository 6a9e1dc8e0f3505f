// Process-wide console state and constants.
//
// The paths are derived from the current user's home directory each time they are asked
// for (so a test can point HOME at a private folder). The state is touched only by the single
// server thread, except the active run session, which guards its own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zelto/components/vindle.hpp"

namespace zelto::console {

class RunSession;

inline constexpr const char* VERSION = "0.1.3";
inline constexpr std::size_t MAX_HISTORY = 500;
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 52428800;  // 50 MiB

std::filesystem::path ZELTO_HOME();          // ~/.zelto
std::filesystem::path ZELTO_POLICIES_DIR();  // ~/.zelto/policies
std::filesystem::path ZELTO_CONFIG();        // ~/.zelto/config.json
std::filesystem::path ZELTO_THREAT_DB();     // ~/.zelto/threats.json
std::filesystem::path ZELTO_FEEDBACK_DIR();  // ~/.zelto/feedback

struct ConsoleState {
  std::string session_token;                    // empty until run_dashboard sets it
  std::vector<nlohmann::ordered_json> scan_history;  // oldest first, at most MAX_HISTORY
  std::shared_ptr<components::InputScanner> scanner;  // one scanner for every scan and run
  std::shared_ptr<RunSession> active_run;        // the current supervised run, if any
};

// The one console state of this process (scanner created on first use).
ConsoleState& state();

}  // namespace zelto::console
