// Routing, the token check, body access, JSON framing and the failure mapping of every
// console request.
#include "zelto/console/handler.hpp"

#include <exception>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/page.hpp"
#include "zelto/console/state.hpp"
#include "zelto/console/status.hpp"
#include "zelto/console/upload.hpp"
#if ZELTO_CONSOLE_HAVE_AUTHORING
#include "zelto/console/endpoints.hpp"
#endif

namespace zelto::console {

namespace {

using common::starts_with;

constexpr std::string_view kPolicyPrefix = "/api/policy/";
constexpr std::string_view kDetailsSuffix = "/details";
// Deeper JSON than this is refused as invalid: no request needs it, and it bounds the
// parser's and the printer's work.
constexpr int kMaxJsonDepth = 256;

bool token_matches(const HttpRequest& request) {
  const std::string& token = state().session_token;
  if (token.empty()) return false;  // before start-up nothing guarded is served
  std::string_view sent;
  if (request.headers != nullptr) {
    if (auto it = request.headers->find("X-Session-Token"); it != request.headers->end()) {
      sent = {it->value().data(), it->value().size()};
    }
  }
  return common::constant_time_equals(sent, token);
}

bool is_json_post_route(std::string_view path) {
  static constexpr std::string_view kRoutes[] = {
      "/api/scan/url",  "/api/scan/cmd",   "/api/policy/generate", "/api/policy/save",
      "/api/run/start", "/api/run/action", "/api/feedback"};
  for (std::string_view route : kRoutes) {
    if (path == route) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

nlohmann::json parse_json_object(const std::string& text) {
  nlohmann::json value;
  try {
    value =
        nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxJsonDepth) throw JsonParseError("JSON nested too deeply");
          return true;
        });
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonParseError(e.what());
  }
  if (!value.is_object()) {
    throw TypeError(std::string("JSON body must be an object, not ") + value.type_name());
  }
  return value;
}

// The text of {"history": [...]}, exactly as dump_line writes it. Writing a real number in
// its shortest form is slow, and the history changes only at its ends (appends at the back,
// trims at the front, clears), so the text of each entry is remembered and reused while
// the entry is unchanged.
std::string history_reply_text() {
  static std::vector<std::pair<nlohmann::ordered_json, std::string>> memo;
  const auto& history = state().scan_history;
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

}  // namespace

std::string request_path(std::string_view target) {
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return common::sanitize_utf8(bytes);
}

std::optional<std::uint64_t> DashboardHandler::body_limit(const HttpRequest& request) {
  if (request.method != "POST" || !token_matches(request)) return std::nullopt;
  const std::string path = request_path(request.target);
  if (is_json_post_route(path)) return MAX_JSON_BYTES;
  if (path == "/api/scan/file") {
    std::string content_type;
    if (auto it = request.headers->find(boost::beast::http::field::content_type);
        it != request.headers->end()) {
      content_type = std::string(it->value());
    }
    if (content_type.find("multipart/form-data") == std::string::npos) return std::nullopt;
    const auto boundary = multipart_boundary(content_type);
    if (!boundary || boundary->empty()) return std::nullopt;
    return MAX_UPLOAD_BYTES;
  }
  return std::nullopt;
}

HttpReply DashboardHandler::handle() {
  try {
    if (request_.method == "GET") {
      do_GET();
    } else if (request_.method == "POST") {
      do_POST();
    } else if (request_.method == "DELETE") {
      do_DELETE();
    } else {
      _send_error(501, "Unsupported method (" + request_.method + ")");
    }
  } catch (const std::exception& e) {
    // GET and DELETE branches have no guard of their own: any failure still gets a reply.
    _send_error(500, e.what());
  } catch (...) {
    _send_error(500, "Internal error");
  }
  if (!replied_) _send_error(500, "No reply");
  return std::move(reply_);
}

std::string DashboardHandler::header(std::string_view name) const {
  if (request_.headers == nullptr) return {};
  auto it = request_.headers->find(boost::beast::string_view(name.data(), name.size()));
  if (it == request_.headers->end()) return {};
  return std::string(it->value());
}

void DashboardHandler::_send_json(const nlohmann::ordered_json& data, int status) {
  send_json_text(common::dump_line(data), status);
}

void DashboardHandler::send_json_text(std::string text, int status) {
  reply_.status = status;
  reply_.body = std::move(text);
  reply_.headers = {{"Content-Type", "application/json"},
                    {"Content-Length", std::to_string(reply_.body.size())},
                    {"Cache-Control", "no-cache, no-store"}};
  replied_ = true;
}

void DashboardHandler::_send_error(int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = common::sanitize_utf8(message);
  _send_json(body, status);
}

bool DashboardHandler::_check_token() {
  if (token_matches(request_)) return true;
  _send_error(403, "Invalid session token");
  return false;
}

std::string DashboardHandler::_read_body(std::uint64_t max_size) {
  const std::uint64_t length = request_.content_length;
  if (length > max_size) {
    throw ValueError("Request too large (" + std::to_string(length) + " bytes, max " +
                     std::to_string(max_size) + ")");
  }
  if (!request_.body) {
    // The frame reads the body of every route that reads one; reaching this is a bug.
    throw Error("Request body was not received");
  }
  return std::move(*request_.body);
}

nlohmann::json DashboardHandler::_read_json() {
  const std::string raw = _read_body(MAX_JSON_BYTES);
  if (!common::is_valid_utf8(raw)) throw ValueError("Request body is not valid UTF-8");
  return parse_json_object(raw);
}

void DashboardHandler::send_page() {
  try {
    std::string page = page_with_token(state().session_token);
    reply_.status = 200;
    reply_.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Length", std::to_string(page.size())},
                      {"Cache-Control", "no-cache, no-store, must-revalidate"},
                      {"Pragma", "no-cache"},
                      {"Expires", "0"}};
    reply_.body = std::move(page);
    replied_ = true;
  } catch (const std::exception& e) {
    _send_error(500, e.what());
  }
}

void DashboardHandler::do_GET() {
  const std::string path = request_path(request_.target);
  if (path == "/" || path == "/index.html") {
    send_page();
    return;
  }
  if (!_check_token()) return;
  if (path == "/api/status") {
    _send_json(get_status_data());
    return;
  }
  if (path == "/api/history") {
    send_json_text(history_reply_text());
    return;
  }
#if ZELTO_CONSOLE_HAVE_AUTHORING
  const auto send = [this](const JsonReply& r) { _send_json(r.body, r.status); };
  if (path == "/api/policies") {
    send(handle_policies_list());
    return;
  }
  if (path == "/api/run/status") {
    send(handle_run_status());
    return;
  }
  if (starts_with(path, kPolicyPrefix) && common::ends_with(path, kDetailsSuffix)) {
    // "/api/policy/details" overlaps prefix and suffix: the name is empty.
    const std::size_t end = path.size() - kDetailsSuffix.size();
    const std::string raw = end > kPolicyPrefix.size()
                                ? path.substr(kPolicyPrefix.size(), end - kPolicyPrefix.size())
                                : std::string();
    send(handle_policy_details(percent_decode(raw)));
    return;
  }
#endif
  _send_error(404, "Not found");
}

void DashboardHandler::do_POST() {
  if (!_check_token()) return;
  const std::string path = request_path(request_.target);
  try {
    route_post(path);
  } catch (const JsonParseError&) {
    _send_error(400, "Invalid JSON");
  } catch (const ValueError& e) {
    _send_error(400, e.what());
  } catch (const std::exception& e) {
    _send_error(500, e.what());
  }
}

void DashboardHandler::route_post(const std::string& path) {
  if (path == "/api/scan/url") {
    scan_text("url", "Missing url", false);
  } else if (path == "/api/scan/cmd") {
    scan_text("cmd", "Missing cmd", true);
  } else if (path == "/api/scan/file") {
    _handle_file_upload();
  } else if (path == "/api/history/clear") {
    state().scan_history.clear();
    _send_json({{"cleared", true}});
  } else if (path == "/api/feedback") {
    handle_feedback();
  } else {
#if ZELTO_CONSOLE_HAVE_AUTHORING
    const JsonBodyReader read_json = [this] { return _read_json(); };
    const auto send = [this](const JsonReply& r) { _send_json(r.body, r.status); };
    if (path == "/api/policy/generate") return send(handle_policy_generate(read_json));
    if (path == "/api/policy/save") return send(handle_policy_save(read_json));
    if (path == "/api/run/start") return send(handle_run_start(read_json));
    if (path == "/api/run/action") return send(handle_run_action(read_json));
#endif
    _send_error(404, "Not found");
  }
}

void DashboardHandler::do_DELETE() {
  if (!_check_token()) return;
  const std::string path = request_path(request_.target);
#if ZELTO_CONSOLE_HAVE_AUTHORING
  if (starts_with(path, kPolicyPrefix)) {
    const JsonReply r = handle_policy_delete(percent_decode(path.substr(kPolicyPrefix.size())));
    _send_json(r.body, r.status);
    return;
  }
#endif
  _send_error(404, "Not found");
}

}  // namespace zelto::console
