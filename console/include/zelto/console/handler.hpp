// DashboardHandler: one console request from its parsed header to its reply.
//
// The server frame (server.cpp) parses the request header with Boost.Beast, asks
// `body_limit` whether the route will read a body and how much it may take, reads that many
// bytes without blocking other clients, and then calls `handle`, which runs the route and
// returns the complete reply. Nothing here touches a socket, so a handler can be driven
// directly by tests.
//
// Handlers run one at a time on the server thread; they use the process-wide state
// (state.hpp) without locks.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto/components/vindle.hpp"

namespace zelto::console {

// A complete reply before the frame adds its status line, Server and Date headers.
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The request as the frame hands it over.
struct HttpRequest {
  std::string method;  // "GET", "POST" or "DELETE"
  std::string target;  // raw request target, query string included
  const boost::beast::http::fields* headers = nullptr;
  // The declared "Content-Length" (absent counts as 0).
  std::uint64_t content_length = 0;
  // The body bytes when the frame read them (only for routes that read a body, and only
  // when the declared length was within the route's limit).
  std::optional<std::string> body;
};

// JSON bodies are limited to 1 MiB; uploads to MAX_UPLOAD_BYTES.
inline constexpr std::uint64_t MAX_JSON_BYTES = 1048576;

// The path component of a request target: the text before any query or fragment.
std::string request_path(std::string_view target);
// %XX sequences decoded as UTF-8 (undecodable bytes become U+FFFD); a malformed escape
// is kept as written.
std::string percent_decode(std::string_view text);

class DashboardHandler {
 public:
  explicit DashboardHandler(HttpRequest request) : request_(std::move(request)) {}

  // How many body bytes the frame must read before `handle`, or nullopt when the route
  // reads no body (the token is wrong, the route is unknown, or an upload that will be
  // refused from its header alone). Decided from the header only.
  static std::optional<std::uint64_t> body_limit(const HttpRequest& request);

  // Runs the request and returns its reply. Never throws.
  HttpReply handle();

  // Per-request logging is off: the console prints nothing per request.
  void log_message(std::string_view) {}

  // The reply object of every scan endpoint.
  static nlohmann::ordered_json _scan_result_to_dict(const components::ScanResult& result,
                                                     const std::vector<std::string>& layers = {},
                                                     const std::vector<std::string>& warnings = {});
  // Appends one entry to the scan history and keeps at most MAX_HISTORY of them.
  static void _add_history(std::string_view scan_type, std::string_view target,
                           const components::ScanResult& result);

 private:
  void _send_json(const nlohmann::ordered_json& data, int status = 200);
  void _send_error(int status, const std::string& message);
  // Sends JSON text that is already in the exact reply form.
  void send_json_text(std::string text, int status = 200);
  bool _check_token();
  std::string _read_body(std::uint64_t max_size);
  nlohmann::json _read_json();
  std::string header(std::string_view name) const;

  void do_GET();
  void do_POST();
  void do_DELETE();
  void send_page();
  void route_post(const std::string& path);
  void scan_text(const char* key, const char* missing_message, bool command);
  void _handle_file_upload();
  void handle_feedback();

  HttpRequest request_;
  HttpReply reply_;
  bool replied_ = false;
};

}  // namespace zelto::console
