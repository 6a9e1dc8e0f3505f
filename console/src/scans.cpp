// The URL and command scan endpoints, the scan reply object and the scan history.
#include <exception>

#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/console/handler.hpp"
#include "zelto/console/state.hpp"

namespace zelto::console {

namespace {

constexpr std::size_t kHistoryTargetChars = 200;
constexpr std::size_t kHistoryThreats = 10;

// The trimmed text under `key`; absent counts as empty, any other type is a fault.
std::string text_field(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return {};
  if (!it->is_string()) {
    throw TypeError(std::string("'") + key + "' must be a text, not " + it->type_name());
  }
  return common::trim(it->get_ref<const std::string&>());
}

}  // namespace

nlohmann::ordered_json DashboardHandler::_scan_result_to_dict(
    const components::ScanResult& result, const std::vector<std::string>& layers,
    const std::vector<std::string>& warnings) {
  nlohmann::ordered_json reply;
  reply["threat_level"] = std::string(components::to_string(result.threat_level));
  reply["threats"] = result.threats;
  reply["scan_time_ms"] = result.scan_time_ms;
  if (!layers.empty()) reply["layers"] = layers;
  if (result.entropy != 0.0) reply["entropy"] = result.entropy;
  if (!result.sha256.empty()) reply["sha256"] = result.sha256;
  if (result.file_size != 0) reply["file_size"] = result.file_size;
  if (!warnings.empty()) reply["warnings"] = warnings;
  return reply;
}

void DashboardHandler::_add_history(std::string_view scan_type, std::string_view target,
                                    const components::ScanResult& result) {
  nlohmann::ordered_json entry;
  entry["timestamp"] = common::now_seconds();
  entry["type"] = std::string(scan_type);
  entry["target"] = common::utf8_prefix(common::sanitize_utf8(target), kHistoryTargetChars);
  entry["threat_level"] = std::string(components::to_string(result.threat_level));
  const std::size_t kept = std::min(result.threats.size(), kHistoryThreats);
  entry["threats"] = std::vector<std::string>(result.threats.begin(),
                                              result.threats.begin() + static_cast<long>(kept));
  entry["scan_time_ms"] = result.scan_time_ms;
  auto& history = state().scan_history;
  history.push_back(std::move(entry));
  if (history.size() > MAX_HISTORY) {
    history.erase(history.begin(), history.end() - static_cast<long>(MAX_HISTORY));
  }
}

void DashboardHandler::scan_text(const char* key, const char* missing_message, bool command) {
  const nlohmann::json body = _read_json();
  const std::string text = text_field(body, key);
  if (text.empty()) {
    _send_error(400, missing_message);
    return;
  }
  std::vector<std::string> layers;
  std::vector<std::string> warnings;
  components::ScanResult result;
  // A failing scanner does not fail the request: the reply says so and carries the
  // default result, which never reads as clean.
  try {
    auto& scanner = *state().scanner;
    result =
        command ? scanner.scan_command(common::split_whitespace(text)) : scanner.scan_url(text);
    layers.emplace_back("Threat Scanner");
  } catch (const std::exception& e) {
    result = components::ScanResult();
    layers.emplace_back("Threat Scanner (error)");
    warnings.push_back(std::string("Threat Scanner encountered an error: ") + e.what());
  }
  _add_history(command ? "cmd" : "url", text, result);
  _send_json(_scan_result_to_dict(result, layers, warnings));
}

}  // namespace zelto::console
