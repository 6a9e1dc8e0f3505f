#include "frame.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>

#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {

namespace http = boost::beast::http;

namespace {

// Bodies are read by their declared length only; a body in pieces of unknown length is
// refused rather than taken for an empty one.
HttpReply transfer_coding_refused(const std::string& value) {
  if (common::ascii_lower(common::trim(value)) == "chunked") {
    return json_error(411, "Length required: send the body with a Content-Length");
  }
  return json_error(501, "Unsupported Transfer-Encoding");
}

// The digits of a Content-Length value the HTTP parser refused, when it is a plain number
// too large for any integer type; empty otherwise.
std::string oversized_length_digits(const std::string& value) {
  const std::string text = common::trim(value);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

// The text of a field (`name` in lower case) in the raw header (the parser has it all before
// it parses; what it accepted may be consumed).
std::optional<std::string> raw_field(std::string_view raw, std::string_view name) {
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find("\r\n", start);
    const std::string_view line =
        raw.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty()) break;  // end of the header
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::ascii_lower(line.substr(0, colon)) == name) {
      return std::string(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return std::nullopt;
}

RequestFrame::Step reply_step(HttpReply reply) {
  RequestFrame::Step step;
  step.kind = RequestFrame::Step::Kind::REPLY;
  step.reply = std::move(reply);
  return step;
}

RequestFrame::Step respond_step() {
  RequestFrame::Step step;
  step.kind = RequestFrame::Step::Kind::RESPOND;
  return step;
}

}  // namespace

HttpReply json_error(int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = common::sanitize_utf8(message);
  HttpReply reply;
  reply.status = status;
  reply.body = common::dump_line(body);
  reply.headers = {{"Content-Type", "application/json"},
                   {"Content-Length", std::to_string(reply.body.size())},
                   {"Cache-Control", "no-cache, no-store"}};
  return reply;
}

RequestFrame::RequestFrame(ConsoleContext& context, int server_port)
    : context_(context), server_port_(server_port) {
  parser_.header_limit(kFrameHeaderLimit);
  // Body limits are the routes' business (decided once the header is known); the parser
  // itself never reads a body. (The largest value, not "none": this Beast compares a length
  // with an empty optional as over the limit.)
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestFrame::Step RequestFrame::after_header(boost::beast::error_code ec,
                                              std::string_view unread) {
  if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
      ec == boost::asio::error::connection_reset || ec == boost::asio::error::eof) {
    return {};
  }
  if (ec == http::error::header_limit)
    return reply_step(json_error(431, "Request header too large"));
  if (ec == http::error::bad_content_length) return refuse_content_length(unread);
  if (ec) return reply_step(json_error(400, "Bad request: " + ec.message()));

  if (auto refusal = check_host()) return reply_step(std::move(*refusal));

  const auto& header = parser_.get();
  if (auto it = header.find(http::field::transfer_encoding); it != header.end()) {
    return reply_step(transfer_coding_refused(header.count(http::field::transfer_encoding) == 1
                                                  ? std::string(it->value())
                                                  : std::string()));
  }
  request_.method = std::string(header.method_string());
  request_.target = std::string(header.target());
  request_.headers = &header.base();
  request_.content_length = parser_.content_length().value_or(0);
  if (header.method() != http::verb::get && header.method() != http::verb::post &&
      header.method() != http::verb::delete_) {
    return reply_step(json_error(501, "Unsupported method (" + request_.method + ")"));
  }

  const auto limit = DashboardHandler::body_limit(context_, request_);
  if (!limit || request_.content_length > *limit) return respond_step();
  Step step;
  step.kind = Step::Kind::READ_BODY;
  step.body_length = request_.content_length;
  return step;
}

HttpReply RequestFrame::respond(std::optional<std::string> body) {
  request_.body = std::move(body);
  DashboardHandler handler(context_, std::move(request_));
  return handler.handle();
}

// A page on another origin can reach the port through DNS rebinding; its requests carry that
// origin's host name. A request must name the console, once.
std::optional<HttpReply> RequestFrame::check_host() const {
  const auto& header = parser_.get();
  const auto it = header.find(http::field::host);
  if (it == header.end() || header.count(http::field::host) != 1) {
    return json_error(400, "Bad request: exactly one Host header is required");
  }
  const std::string host = common::ascii_lower(std::string(it->value()));
  const std::string port = std::to_string(server_port_);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    return json_error(403, "Host not allowed: " + common::sanitize_utf8(std::string(it->value())) +
                               " (open the console at http://127.0.0.1:" + port + ")");
  }
  return std::nullopt;
}

RequestFrame::Step RequestFrame::refuse_content_length(std::string_view unread) {
  // The parser stops at a Content-Length that is not one non-negative 64-bit number. The
  // request line and the fields before it are known: a wrong token still gets its 403.
  request_.method = std::string(parser_.get().method_string());
  request_.target = std::string(parser_.get().target());
  request_.headers = &parser_.get().base();
  if (auto refusal = check_host()) return reply_step(std::move(*refusal));
  if (request_.method != "GET" && request_.method != "POST" && request_.method != "DELETE") {
    return reply_step(json_error(501, "Unsupported method (" + request_.method + ")"));
  }
  if (context_.session_token.empty() || request_.method != "POST") {
    return reply_step(json_error(400, "Invalid Content-Length"));
  }
  {
    HttpRequest probe = request_;
    probe.content_length = 0;
    if (!DashboardHandler::body_limit(context_, probe)) {
      return respond_step();  // token refused or a route that reads no body: answered as usual
    }
  }
  // Beast refuses a length beside a transfer coding; the coding is what is answered.
  if (auto it = parser_.get().find(http::field::transfer_encoding); it != parser_.get().end()) {
    return reply_step(transfer_coding_refused(std::string(it->value())));
  }
  if (auto coding = raw_field(unread, "transfer-encoding")) {
    return reply_step(transfer_coding_refused(*coding));
  }
  const std::string value = common::trim(raw_field(unread, "content-length").value_or(""));
  const std::string digits = oversized_length_digits(value);
  if (!digits.empty()) {
    const auto limit = DashboardHandler::body_limit(context_, request_).value_or(MAX_UPLOAD_BYTES);
    return reply_step(json_error(
        400, "Request too large (" + digits + " bytes, max " + std::to_string(limit) + ")"));
  }
  return reply_step(json_error(400, "Invalid Content-Length: " + common::sanitize_utf8(value)));
}

}  // namespace zelto::console
