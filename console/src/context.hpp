// What the console keeps between requests, owned by its server (DashboardServer) and handed to
// every handler: the session token, the scan history, the one scanner and the current
// supervised run. Only the server's one request thread touches it, so it has no lock; the
// run session guards its own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto/components/vindle.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::console {

inline constexpr std::size_t MAX_HISTORY = 500;
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 52428800;  // 50 MiB

struct ConsoleContext {
  std::string session_token;                          // empty until start-up sets it
  std::vector<nlohmann::ordered_json> scan_history;   // oldest first, at most MAX_HISTORY
  std::shared_ptr<components::InputScanner> scanner;  // one scanner for every scan and run
  // The current supervised run. A replaced run keeps itself alive until its child has ended.
  std::shared_ptr<supervision::RunSession> active_run;
  // The text of each history entry as last sent (see history_reply_text).
  std::vector<std::pair<nlohmann::ordered_json, std::string>> history_text_memo;

  // A context with a fresh scanner (none when the scanner cannot be made; scans then report
  // the failure and runs are not pre-scanned).
  static ConsoleContext with_scanner();
};

// The reply object of every scan endpoint.
nlohmann::ordered_json scan_result_to_dict(const components::ScanResult& result,
                                           const std::vector<std::string>& layers = {},
                                           const std::vector<std::string>& warnings = {});

// Appends one entry to the scan history and keeps at most MAX_HISTORY of them. A URL that no
// saved policy allows (`in_policies` false) says so in its entry ("in_policies": false), so the
// history shows the verdict the scan showed.
void add_history(ConsoleContext& context, std::string_view scan_type, std::string_view target,
                 const components::ScanResult& result,
                 std::optional<bool> in_policies = std::nullopt);

// The text of {"history": [...]}, exactly as the JSON writer writes it, reusing the text of
// entries that have not changed since the last call.
std::string history_reply_text(ConsoleContext& context);

}  // namespace zelto::console
