// The console's request frame, driven in process: the bytes of one request go through the
// same header parser and the same frame steps the server takes (Host check, transfer codings,
// lengths, token and route, body limit), then to the handler for the routes whose handlers
// neither start processes nor keep files. Whatever the bytes, a body is read only for a route
// that reads one, with the right token, within its limit, from a request that named the
// console once in its Host header.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>

#include "frame.hpp"
#include "fuzz_support.hpp"
#include "handler.hpp"
#include "routes.hpp"

namespace http = boost::beast::http;
namespace zc = zelto::console;

namespace {

constexpr int kPort = 8765;
const char* const kToken = "fuzz-token";

zc::ConsoleContext& context() {
  static zc::ConsoleContext c = [] {
    auto made = zc::ConsoleContext::with_scanner();
    made.session_token = kToken;
    return made;
  }();
  return c;
}

bool host_names_console(const http::fields& f) {
  if (f.count(http::field::host) != 1) return false;
  std::string host(f.find(http::field::host)->value());
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string port = std::to_string(kPort);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// Handlers that only read the request and the context: the others start processes, write
// under the home folder or talk to the colony.
bool harmless(const zc::Route* route) {
  if (route == nullptr) return true;
  const std::string_view p = route->path;
  return p == "/" || p == "/index.html" || p == "/api/history" || p == "/api/history/clear" ||
         p == "/api/scan/url" || p == "/api/scan/cmd" || p == "/api/policy/generate" ||
         p == "/api/run/status";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Anything a handler might keep lands in a private folder, never in the real home.
  const auto home =
      std::filesystem::temp_directory_path() / ("zelto-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelto::fuzz::as_text(data, size);
  zc::RequestFrame frame(context(), kPort);
  auto& parser = frame.parser();

  // As async_read_header does: feed what has arrived until the header is complete, an error,
  // or the end of the input (the client closing).
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    if (used == bytes.size()) {
      parser.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      break;
    }
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
        break;
      }
      continue;
    }
    if (ec) break;
  }

  auto step = frame.after_header(ec, bytes);
  using Kind = zc::RequestFrame::Step::Kind;
  if (step.kind == Kind::CLOSE || step.kind == Kind::REPLY) {
    zelto::fuzz::check(step.kind == Kind::CLOSE || step.reply.status >= 400,
                       "a reply from the header alone is a refusal");
    return 0;
  }

  // From here the header was accepted.
  const auto& request = frame.request();
  zelto::fuzz::check(host_names_console(parser.get().base()),
                     "only requests naming the console get past the header");
  const std::string path = zc::request_path(request.target);
  std::string name;
  const zc::Route* route = zc::find_route(request.method, path, &name);
  std::optional<std::string> body;
  if (step.kind == Kind::READ_BODY) {
    zelto::fuzz::check(route != nullptr && route->body != zc::BodyKind::NONE,
                       "a body is read only for a route that reads one");
    const auto limit = zc::DashboardHandler::body_limit(context(), request);
    zelto::fuzz::check(limit && step.body_length <= *limit, "a body is read within its limit");
    const auto sent = parser.get().find("X-Session-Token");
    zelto::fuzz::check(!route->token || (sent != parser.get().end() && sent->value() == kToken),
                       "a body is read only with the token");
    const std::string_view rest = bytes.substr(used);
    if (rest.size() < step.body_length) return 0;  // answered "incomplete" by the session
    body = std::string(rest.substr(0, step.body_length));
  }
  if (!harmless(route)) return 0;
  const zc::HttpReply reply = frame.respond(std::move(body));
  zelto::fuzz::check(reply.status >= 200 && reply.status < 600, "a reply has a status");
  if (context().scan_history.size() > 50) context().scan_history.clear();
  return 0;
}
