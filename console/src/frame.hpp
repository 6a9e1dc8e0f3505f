// The request frame's decisions from a parsed header, apart from the socket: the Host check,
// transfer codings and broken lengths, and whether the route will read a body. The server's
// session (server.cpp) feeds it the header Beast parsed and acts on the step it returns; tests
// and the fuzz target feed it bytes directly.
//
// One RequestFrame serves one request, on the server's one thread.
#pragma once
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "handler.hpp"

namespace zelto::console {

// Largest request header read.
inline constexpr std::uint32_t kFrameHeaderLimit = 64 * 1024;

// A reply {"error": message} with the console's JSON headers.
HttpReply json_error(int status, const std::string& message);

class RequestFrame {
 public:
  RequestFrame(ConsoleContext& context, int server_port);

  // What to do once the header has been read.
  struct Step {
    enum class Kind {
      CLOSE,      // the client went away or never sent a request: close without a reply
      REPLY,      // answer `reply` (the header alone decided it)
      READ_BODY,  // read `body_length` bytes of body, then call `respond`
      RESPOND,    // call `respond` now (no body is read)
    };
    Kind kind = Kind::CLOSE;
    HttpReply reply;
    std::uint64_t body_length = 0;
  };

  // The parser to read the header with, its limits set; it never reads a body.
  boost::beast::http::request_parser<boost::beast::http::empty_body>& parser() { return parser_; }

  // `ec` is the header read's outcome; `unread` the bytes the read left in its buffer (the
  // raw header, when the parser stopped at a field it refused).
  Step after_header(boost::beast::error_code ec, std::string_view unread);

  // The request as the handler will see it: method, target, fields and declared length.
  HttpRequest& request() { return request_; }

  // Runs the request's handler on `body` (when the step read one) and returns its reply.
  HttpReply respond(std::optional<std::string> body);

 private:
  std::optional<HttpReply> check_host() const;
  Step refuse_content_length(std::string_view unread);

  ConsoleContext& context_;
  int server_port_;
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
  HttpRequest request_;
};

}  // namespace zelto::console
