// The URL and command scan endpoints.
#include "zelto/console/scans.hpp"

#include <optional>
#include <string>

#include "context.hpp"
#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

// The trimmed text of `key`, or the reply that refuses the request.
std::optional<std::string> scan_target(Call& call, const char* key, const char* missing) {
  const nlohmann::json body = call.read_json();
  std::string text = common::trim(text_field(body, key));
  if (text.empty()) {
    call.send_error(400, missing);
    return std::nullopt;
  }
  return text;
}

}  // namespace

void handle_scan_url(Call& call) {
  const auto url = scan_target(call, "url", "Missing url");
  if (!url) return;
  const ScanReport report = scan_url(call.context.scanner.get(), *url, host_policies());
  add_history(call.context, "url", *url, report.result, report.in_policies);
  call.send_json(report.to_json());
}

void handle_scan_cmd(Call& call) {
  const auto cmd = scan_target(call, "cmd", "Missing cmd");
  if (!cmd) return;
  // Quotes and blanks alone are not a command: saying such text is safe would mislead.
  if (is_empty_command(*cmd)) {
    return call.send_error(400, "Empty command: there is nothing in it a shell would run");
  }
  const ScanReport report = scan_command(call.context.scanner.get(), *cmd);
  add_history(call.context, "cmd", *cmd, report.result);
  call.send_json(report.to_json());
}

}  // namespace zelto::console
