// The URL and command scan endpoints.
#include <exception>

#include "context.hpp"
#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

void scan_text(Call& call, const char* key, const char* missing_message, bool command) {
  const nlohmann::json body = call.read_json();
  const std::string text = common::trim(text_field(body, key));
  if (text.empty()) {
    call.send_error(400, missing_message);
    return;
  }
  std::vector<std::string> layers;
  std::vector<std::string> warnings;
  components::ScanResult result;
  // A failing (or missing) scanner does not fail the request: the reply says so and carries
  // the default result, which never reads as clean.
  try {
    if (!call.context.scanner) throw Error("the input scanner could not be loaded");
    auto& scanner = *call.context.scanner;
    result =
        command ? scanner.scan_command(common::split_whitespace(text)) : scanner.scan_url(text);
    layers.emplace_back("Threat Scanner");
  } catch (const std::exception& e) {
    result = components::ScanResult();
    layers.emplace_back("Threat Scanner (error)");
    warnings.push_back(std::string("Threat Scanner encountered an error: ") + e.what());
  }
  add_history(call.context, command ? "cmd" : "url", text, result);
  call.send_json(scan_result_to_dict(result, layers, warnings));
}

}  // namespace

void handle_scan_url(Call& call) {
  scan_text(call, "url", "Missing url", false);
}

void handle_scan_cmd(Call& call) {
  scan_text(call, "cmd", "Missing cmd", true);
}

}  // namespace zelto::console
