/*
 * Builds the console's shared state and the replies drawn from it: a context with its one scanner,
 * a scan's reply object, the capped scan history and the history reply text. add_history and
 * history_reply_text share scan_history and history_text_memo. The memo pairs each entry with its
 * written text and is realigned on each call by finding the current oldest entry in it, so front
 * trims and back appends reuse earlier text.
 */
#include "context.hpp"

#include <algorithm>

#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::console {
namespace {

// A history entry's target is sanitized and then cut to this length with utf8_prefix, so long URLs
// or paths do not swell the history.
constexpr std::size_t kHistoryTargetChars = 200;
// Each entry keeps at most this many threats; the scan's own reply still lists them all.
constexpr std::size_t kHistoryThreats = 10;

}  // namespace

ConsoleContext ConsoleContext::with_scanner() {
  ConsoleContext context;
  try {
    context.scanner = components::make_input_scanner();
  } catch (const std::exception&) {
    // Scans answer with the scanner's failure; runs say they were not pre-scanned.
  }
  return context;
}

nlohmann::ordered_json scan_result_to_dict(const components::ScanResult& result,
                                           const std::vector<std::string>& layers,
                                           const std::vector<std::string>& warnings) {
  nlohmann::ordered_json reply;
  reply["threat_level"] = std::string(components::to_string(result.threat_level));
  reply["threats"] = result.threats;
  reply["scan_time_ms"] = result.scan_time_ms;
  if (!layers.empty()) reply["layers"] = layers;
  // Zero or empty values are left out, so a result whose entropy is exactly 0.0 has no entropy
  // field.
  if (result.entropy != 0.0) reply["entropy"] = result.entropy;
  if (!result.sha256.empty()) reply["sha256"] = result.sha256;
  if (result.file_size != 0) reply["file_size"] = result.file_size;
  if (!warnings.empty()) reply["warnings"] = warnings;
  return reply;
}

void add_history(ConsoleContext& context, std::string_view scan_type, std::string_view target,
                 const components::ScanResult& result, std::optional<bool> in_policies) {
  nlohmann::ordered_json entry;
  entry["timestamp"] = common::now_seconds();
  entry["type"] = std::string(scan_type);
  entry["target"] = common::utf8_prefix(common::sanitize_utf8(target), kHistoryTargetChars);
  entry["threat_level"] = std::string(components::to_string(result.threat_level));
  // For example, a result with 14 threats stores its first 10, and one with 3 stores all 3.
  const std::size_t kept = std::min(result.threats.size(), kHistoryThreats);
  entry["threats"] = std::vector<std::string>(result.threats.begin(),
                                              result.threats.begin() + static_cast<long>(kept));
  entry["scan_time_ms"] = result.scan_time_ms;
  // Only an optional holding false adds the field; nullopt and true both leave the entry without
  // it.
  if (in_policies == false) entry["in_policies"] = false;
  auto& history = context.scan_history;
  history.push_back(std::move(entry));
  // Trimming drops the oldest entries from the front: at 501 entries the first is erased, leaving
  // the newest 500.
  if (history.size() > MAX_HISTORY) {
    history.erase(history.begin(), history.end() - static_cast<long>(MAX_HISTORY));
  }
}

// Writing a real number in its shortest form is slow, and the history changes only at its
// ends (appends at the back, trims at the front, clears), so the text of each entry is
// remembered and reused while the entry is unchanged.
std::string history_reply_text(ConsoleContext& context) {
  auto& memo = context.history_text_memo;
  const auto& history = context.scan_history;
  std::size_t offset = 0;
  if (!history.empty()) {
    while (offset < memo.size() && memo[offset].first != history.front()) ++offset;
  }
  std::vector<std::pair<nlohmann::ordered_json, std::string>> next;
  next.reserve(history.size());
  std::string text = "{\"history\": [";
  for (std::size_t i = 0; i < history.size(); ++i) {
    const std::size_t m = offset + i;
    if (m < memo.size() && memo[m].first == history[i]) {
      next.push_back(std::move(memo[m]));
    } else {
      next.emplace_back(history[i], common::dump_line(history[i]));
    }
    if (i > 0) text += ", ";
    text += next.back().second;
  }
  text += "]}";
  memo = std::move(next);
  return text;
}

}  // namespace zelto::console
