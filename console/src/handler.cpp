// The frame around every console request: the token check, body access, JSON framing and the
// failure mapping, all driven by the route table.
#include "handler.hpp"

#include <exception>

#include "page.hpp"
#include "routes.hpp"
#include "status.hpp"
#include "upload.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {

namespace {

// Deeper JSON than this is refused as invalid: no request needs it, and it bounds the
// parser's and the printer's work.
constexpr int kMaxJsonDepth = 256;

bool token_matches(const ConsoleContext& context, const HttpRequest& request) {
  const std::string& token = context.session_token;
  if (token.empty()) return false;  // before start-up nothing guarded is served
  std::string_view sent;
  if (request.headers != nullptr) {
    if (auto it = request.headers->find("X-Session-Token"); it != request.headers->end()) {
      sent = {it->value().data(), it->value().size()};
    }
  }
  return common::constant_time_equals(sent, token);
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
  } catch (const nlohmann::json::out_of_range& e) {
    // A number no double can hold (1e999) is the sender's fault like any other bad JSON.
    throw JsonParseError(e.what());
  }
  if (!value.is_object()) {
    throw TypeError(std::string("JSON body must be an object, not ") + value.type_name());
  }
  return value;
}

bool known_method(const std::string& method) {
  return method == "GET" || method == "POST" || method == "DELETE";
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

std::string Call::header(std::string_view name) const {
  if (request.headers == nullptr) return {};
  auto it = request.headers->find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.headers->end()) return {};
  return std::string(it->value());
}

std::string Call::read_body(std::uint64_t max_size) {
  const std::uint64_t length = request.content_length;
  if (length > max_size) {
    throw ValueError("Request too large (" + std::to_string(length) + " bytes, max " +
                     std::to_string(max_size) + ")");
  }
  if (!request.body) {
    // The frame reads the body of every route whose table entry says it reads one.
    throw Error("Request body was not received");
  }
  return std::move(*request.body);
}

nlohmann::json Call::read_json() {
  const std::string raw = read_body(MAX_JSON_BYTES);
  if (!common::is_valid_utf8(raw)) throw ValueError("Request body is not valid UTF-8");
  return parse_json_object(raw);
}

void Call::send_json(const nlohmann::ordered_json& data, int status) {
  send_json_text(common::dump_line(data), status);
}

void Call::send_json_text(std::string text, int status) {
  reply_.status = status;
  reply_.body = std::move(text);
  reply_.headers = {{"Content-Type", "application/json"},
                    {"Content-Length", std::to_string(reply_.body.size())},
                    {"Cache-Control", "no-cache, no-store"}};
  replied_ = true;
}

void Call::send_error(int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = common::sanitize_utf8(message);
  send_json(body, status);
}

void Call::send(HttpReply reply) {
  reply_ = std::move(reply);
  replied_ = true;
}

std::optional<std::uint64_t> DashboardHandler::body_limit(const ConsoleContext& context,
                                                          const HttpRequest& request) {
  const std::string path = request_path(request.target);
  const Route* route = find_route(request.method, path, nullptr);
  if (route == nullptr || route->body == BodyKind::NONE) return std::nullopt;
  if (route->token && !token_matches(context, request)) return std::nullopt;
  if (route->body == BodyKind::JSON) return MAX_JSON_BYTES;
  // A multipart upload is read only when its header can lead to a scan.
  std::string content_type;
  if (request.headers != nullptr) {
    if (auto it = request.headers->find(boost::beast::http::field::content_type);
        it != request.headers->end()) {
      content_type = std::string(it->value());
    }
  }
  if (content_type.find("multipart/form-data") == std::string::npos) return std::nullopt;
  const auto boundary = multipart_boundary(content_type);
  if (!boundary || boundary->empty()) return std::nullopt;
  return MAX_UPLOAD_BYTES;
}

HttpReply DashboardHandler::handle() {
  const std::string path = request_path(request_.target);
  std::string name;
  const Route* route =
      known_method(request_.method) ? find_route(request_.method, path, &name) : nullptr;
  Call call(context_, request_, path, name);
  try {
    if (!known_method(request_.method)) {
      call.send_error(501, "Unsupported method (" + request_.method + ")");
    } else if (route != nullptr && !route->token) {
      route->handler(call);
    } else if (!token_matches(context_, request_)) {
      call.send_error(403, "Invalid session token");
    } else if (route == nullptr) {
      call.send_error(404, "Not found");
    } else if (request_.method == "POST") {
      // Body faults and bad fields are the client's (400); anything else is ours (500).
      try {
        route->handler(call);
      } catch (const JsonParseError&) {
        call.send_error(400, "Invalid JSON");
      } catch (const ValueError& e) {
        call.send_error(400, e.what());
      }
    } else {
      route->handler(call);
    }
  } catch (const std::exception& e) {
    call.send_error(500, e.what());
  } catch (...) {
    call.send_error(500, "Internal error");
  }
  if (!call.replied()) call.send_error(500, "No reply");
  return call.take_reply();
}

void handle_page(Call& call) {
  try {
    std::string page = page_with_token(call.context.session_token);
    HttpReply reply;
    reply.status = 200;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Length", std::to_string(page.size())},
                     {"Cache-Control", "no-cache, no-store, must-revalidate"},
                     {"Pragma", "no-cache"},
                     {"Expires", "0"},
                     // Any web page may frame the console (the frame's Host is the console's
                     // own), then lure the operator into clicking Allow, Kill or Delete under
                     // a decoy: the page is never shown inside another page.
                     {"X-Frame-Options", "DENY"},
                     {"Content-Security-Policy", "frame-ancestors 'none'"}};
    reply.body = std::move(page);
    call.send(std::move(reply));
  } catch (const std::exception& e) {
    call.send_error(500, e.what());
  }
}

void handle_status(Call& call) {
  call.send_json(get_status_data());
}

void handle_history(Call& call) {
  call.send_json_text(history_reply_text(call.context));
}

void handle_history_clear(Call& call) {
  call.context.scan_history.clear();
  call.send_json({{"cleared", true}});
}

}  // namespace zelto::console
