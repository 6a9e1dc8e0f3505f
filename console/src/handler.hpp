// DashboardHandler: one console request from its parsed header to its reply, driven by the one
// route table (routes.hpp).
//
// The server frame (server.cpp) parses the request header with Boost.Beast, asks `body_limit`
// whether the route will read a body and how much it may take, reads that many bytes without
// blocking other clients, and then calls `handle`, which looks the route up again in the same
// table, checks the token when the route needs it, and runs the route's handler under the
// failure mapping of its method. Nothing here touches a socket, so a request can be driven
// directly by tests.
//
// Handlers run one at a time on the server's one thread, on the context the server owns.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"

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

// One request on its way through a handler: what it asked, the context, and the reply the
// handler builds. Handlers are free functions taking a Call.
class Call {
 public:
  Call(ConsoleContext& context, HttpRequest& request, std::string path, std::string name)
      : context(context), request(request), path(std::move(path)), name(std::move(name)) {}

  ConsoleContext& context;
  HttpRequest& request;
  const std::string path;  // path component of the target
  const std::string name;  // the policy name of the two policy-name routes, percent-decoded

  // The request header `name` ("" when absent).
  std::string header(std::string_view name) const;
  // The body; zelto::ValueError "Request too large (...)" when the declared length is over
  // `max_size`.
  std::string read_body(std::uint64_t max_size);
  // The JSON body as an object: zelto::JsonParseError for text that is not JSON (an empty
  // body among it), zelto::ValueError for invalid UTF-8 or a body over 1 MiB,
  // zelto::TypeError for a value that is not an object.
  nlohmann::json read_json();

  void send_json(const nlohmann::ordered_json& data, int status = 200);
  // Sends JSON text that is already in the exact reply form.
  void send_json_text(std::string text, int status = 200);
  void send_error(int status, const std::string& message);
  void send(HttpReply reply);

  bool replied() const { return replied_; }
  HttpReply take_reply() { return std::move(reply_); }

 private:
  HttpReply reply_;
  bool replied_ = false;
};

class DashboardHandler {
 public:
  DashboardHandler(ConsoleContext& context, HttpRequest request)
      : context_(context), request_(std::move(request)) {}

  // How many body bytes the frame must read before `handle`, or nullopt when the request
  // reads no body (its route reads none, is unknown, the token is wrong, or an upload will be
  // refused from its header alone). Decided from the header only.
  static std::optional<std::uint64_t> body_limit(const ConsoleContext& context,
                                                 const HttpRequest& request);

  // Runs the request and returns its reply. Never throws.
  HttpReply handle();

  // Per-request logging is off: the console prints nothing per request.
  void log_message(std::string_view) {}

 private:
  ConsoleContext& context_;
  HttpRequest request_;
};

}  // namespace zelto::console
