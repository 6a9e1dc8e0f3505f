// The console frame against a real server: routing, the token, Host and body checks, the
// page, broken clients.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "console_test_client.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console::testing {
namespace {

// The fixture runs a real server on port_. request() with no token argument is accepted on guarded
// routes (see the history clear check below), so it must send the valid kToken.
class FrameApi : public ConsoleServerFixture {};

// The token is checked before the route: favicon.ico is 403 without a token and 404 with one. A
// query or fragment doesn't affect matching, but a trailing slash does, giving 404. PUT passes the
// token check and then gets 501.
TEST_F(FrameApi, RoutesWithAndWithoutToken) {
  struct Case {
    const char* method;
    const char* target;
    const char* token;  // nullptr: no header
    int status;
    const char* error;  // expected "error" text, or nullptr
  } cases[] = {
      {"GET", "/favicon.ico", nullptr, 403, "Invalid session token"},
      {"GET", "/favicon.ico", kToken, 404, "Not found"},
      {"GET", "/api/status", "wrong", 403, "Invalid session token"},
      {"GET", "/api/status", "", 403, "Invalid session token"},
      {"GET", "/api/status?x=1", kToken, 200, nullptr},
      {"GET", "/api/status/", kToken, 404, "Not found"},
      {"GET", "/api/history", nullptr, 403, "Invalid session token"},
      {"GET", "/api/history#top", kToken, 200, nullptr},
      {"GET", "/api/policies", nullptr, 403, "Invalid session token"},
      {"GET", "/api/run/status", nullptr, 403, "Invalid session token"},
      {"GET", "/api/policy/x/details", nullptr, 403, "Invalid session token"},
      {"POST", "/api/history/clear", nullptr, 403, "Invalid session token"},
      {"POST", "/api/history/clear", kToken, 200, nullptr},
      {"POST", "/api/nothing", kToken, 404, "Not found"},
      {"POST", "/api/scan/url/", kToken, 404, "Not found"},
      {"POST", "/api/feedback", "wrong", 403, "Invalid session token"},
      {"POST", "/api/run/start", nullptr, 403, "Invalid session token"},
      {"DELETE", "/api/policy/x", nullptr, 403, "Invalid session token"},
      {"DELETE", "/api/other", kToken, 404, "Not found"},
      {"PUT", "/api/status", kToken, 501, "Unsupported method (PUT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Every reply, errors included, must be JSON with no-cache headers, a Content-Length equal to
    // the body size, and Server and Date headers.
    const Response r = request(c.method, c.target, std::nullopt, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.header("Server").empty());
    EXPECT_FALSE(r.header("Date").empty());
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The raw body text is compared, which pins the serializer's exact spacing as well as the
  // content.
  EXPECT_EQ(request("POST", "/api/history/clear").body, R"({"cleared": true})");
}

TEST_F(FrameApi, PolicyAndRunRoutesAnswerJsonBehindTheToken) {
  // Their bodies belong to the authoring code; the frame must route them behind the token
  // and always frame a JSON reply.
  const struct {
    const char* method;
    const char* target;
  } routes[] = {{"GET", "/api/policies"},
                {"GET", "/api/run/status"},
                {"GET", "/api/policy/missing%20one/details"},
                {"DELETE", "/api/policy/missing%20one"}};
  // A missing policy name with an escaped space must still get a JSON object through the token
  // check. Only "not 403" is pinned, not a particular status.
  for (const auto& route : routes) {
    SCOPED_TRACE(route.target);
    const Response r = request(route.method, route.target);
    EXPECT_NE(r.status, 403);
    EXPECT_TRUE(r.json().is_object());
  }
}

// The page is served without a token, even when the URL carries a token parameter. It must embed
// the session token exactly once.
TEST_F(FrameApi, PageCarriesExactlyOneTokenMeta) {
  for (const char* target : {"/", "/index.html", "/?token=zzz"}) {
    SCOPED_TRACE(target);
    const Response r = request("GET", target, std::nullopt, nullptr);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
    // Never inside another site's frame, where a decoy could steer the operator's clicks.
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const std::string meta =
        std::string("<meta name=\"session-token\" content=\"") + kToken + "\">";
    // The second search starts one past the first match, so it can only find a second copy of the
    // meta tag.
    const std::size_t at = r.body.find(meta);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.body.find("<meta name=\"session-token\"", at + 1), std::string::npos);
  }
  // Reply order: status line, then the frame's Server and Date, then the page's headers.
  const Response r = request("GET", "/", std::nullopt, nullptr);
  ASSERT_GE(r.headers.size(), 7u);
  EXPECT_EQ(r.headers[0].first, "Server");
  EXPECT_EQ(r.headers[1].first, "Date");
  EXPECT_EQ(r.headers[2].first, "Content-Type");
}

// An empty stored token must not match an empty or missing header. Guarded routes refuse both, the
// scanner is never called, and only the page is still served.
TEST_F(FrameApi, EmptySessionTokenRefusesEverythingGuarded) {
  state().session_token.clear();
  EXPECT_EQ(request("GET", "/api/status", std::nullopt, "").status, 403);
  EXPECT_EQ(request("GET", "/api/status", std::nullopt, nullptr).status, 403);
  EXPECT_EQ(request("POST", "/api/scan/url", std::string(R"({"url": "x"})"), "").status, 403);
  EXPECT_TRUE(scanner_->urls.empty());
  EXPECT_EQ(request("GET", "/", std::nullopt, nullptr).status, 200);
}

TEST_F(FrameApi, HostHeaderMustBeTheConsoleItself) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> hosts;  // one Host header each
    int status;
  } cases[] = {{{"127.0.0.1:" + port}, 200},
               {{"localhost:" + port}, 200},
               {{"LOCALHOST:" + port}, 200},
               {{}, 400},
               {{"127.0.0.1:" + port, "evil.example:" + port}, 400},
               {{"127.0.0.1:" + port, "127.0.0.1:" + port}, 400},
               {{"evil.example:" + port}, 403},
               {{"127.0.0.1"}, 403},
               {{"127.0.0.1:1" + port}, 403},
               {{"localhost.evil.example:" + port}, 403}};
  for (const auto& c : cases) {
    // The request is built as raw HTTP/1.0 so each case decides exactly how many Host headers are
    // sent.
    std::string raw = "GET / HTTP/1.0\r\n";
    for (const auto& host : c.hosts) raw += "Host: " + host + "\r\n";
    SCOPED_TRACE(raw);
    const Response r = send_raw(port_, raw + "\r\n");
    EXPECT_EQ(r.status, c.status);
    // No refused reply may carry the session token.
    if (c.status != 200) {
      EXPECT_EQ(r.body.find(kToken), std::string::npos);
    }
    if (c.status == 403) {
      EXPECT_NE(r.error().find("Host not allowed"), std::string::npos) << r.error();
    }
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "Bad request: exactly one Host header is required");
    }
  }
}

// JSON routes cap bodies at 1048576 bytes (1 MiB) and multipart uploads at 52428800 (50 MiB). The
// declared number is echoed even beyond 64 bits. Token and route are checked before the length.
// Chunked bodies get 411 and other codings get 501.
TEST_F(FrameApi, BodyLimitsAndContentLengths) {
  const std::string t = kToken;
  // This builds only the head, with a declared length and no body, so each case exercises checks
  // made on the headers alone.
  auto head = [&](const std::string& target, const std::string& length, const std::string& token,
                  const std::string& extra = "") {
    return "POST " + target + " HTTP/1.0\r\nHost: " + host() + "\r\nX-Session-Token: " + token +
           "\r\n" + extra + "Content-Length: " + length + "\r\n\r\n";
  };
  const std::string multipart = "Content-Type: multipart/form-data; boundary=B\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;
  } cases[] = {
      {"json over 1 MiB", head("/api/scan/url", "1048577", t), 400,
       "Request too large (1048577 bytes, max 1048576)"},
      {"upload over 50 MiB", head("/api/scan/file", "52428801", t, multipart), 400,
       "Request too large (52428801 bytes, max 52428800)"},
      {"largest 64-bit length", head("/api/feedback", "18446744073709551615", t), 400,
       "Request too large (18446744073709551615 bytes, max 1048576)"},
      {"beyond any integer", head("/api/scan/url", "99999999999999999999999", t), 400,
       "Request too large (99999999999999999999999 bytes, max 1048576)"},
      {"beyond any integer, upload",
       head("/api/scan/file", "99999999999999999999999", t, multipart), 400,
       "Request too large (99999999999999999999999 bytes, max 52428800)"},
      {"negative", head("/api/scan/url", "-5", t), 400, "Invalid Content-Length: -5"},
      {"not a number", head("/api/scan/url", "12abc", t), 400, "Invalid Content-Length: 12abc"},
      {"wrong token is refused before the length", head("/api/scan/url", "99999999", "bad"), 403,
       "Invalid session token"},
      {"wrong token before a bad length", head("/api/scan/url", "-1", "bad"), 403,
       "Invalid session token"},
      {"unknown route does not look at the body", head("/api/else", "99999999", t), 404,
       "Not found"},
      {"body in chunks", head("/api/scan/url", "5", t, "Transfer-Encoding: chunked\r\n"), 411,
       "Length required: send the body with a Content-Length"},
      {"chunked without a length",
       "POST /api/scan/url HTTP/1.0\r\nHost: " + host() + "\r\nX-Session-Token: " + t +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
       411, "Length required: send the body with a Content-Length"},
      {"other transfer coding", head("/api/scan/url", "5", t, "Transfer-Encoding: gzip\r\n"), 501,
       "Unsupported Transfer-Encoding"},
      {"no body at all",
       "POST /api/scan/url HTTP/1.0\r\nHost: " + host() + "\r\nX-Session-Token: " + t + "\r\n\r\n",
       400, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = send_raw(port_, c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refused requests reached the scanner or the scan history.
  EXPECT_TRUE(scanner_->urls.empty());
  EXPECT_TRUE(state().scan_history.empty());
}

// Peak resident memory of this process (the server runs in it), in bytes; reset_peak() starts
// a new peak from the current size.
std::size_t peak_rss() {
  // The test reads the VmHWM line, which is in kB after its six-character label, and multiplies by
  // 1024. stoul skips the leading spaces and stops at " kB", so "VmHWM:  12345 kB" gives 12641280.
  // It returns 0 if the line is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak() {
  // Writing "5" to this Linux file resets the peak resident size to the current one, so the next
  // reading measures only what follows.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A body is held as it arrives, not as declared: uploads that announce 50 MiB and send three
// bytes cost three bytes each.
TEST_F(FrameApi, DeclaredBodyLengthReservesNothing) {
  // The head declares exactly the 52428800-byte upload cap, so it passes the length check, but
  // then sends only "--B".
  const std::string head = "POST /api/scan/file HTTP/1.0\r\nHost: " + host() +
                           "\r\nX-Session-Token: " + kToken +
                           "\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                           "Content-Length: 52428800\r\n\r\n--B";
  reset_peak();
  const std::size_t before = peak_rss();
  asio::io_context io;
  std::vector<tcp::socket> clients;
  // Ten such clients are left open at once. If each declared length were reserved up front, the
  // server would need about 500 MiB.
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back(io);
    clients.back().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
    asio::write(clients.back(), asio::buffer(head));
  }
  // They hold up nobody; once they hang up, each is told its body is incomplete.
  EXPECT_EQ(request("GET", "/api/status").status, 200);
  // Closing the send side ends each body early, and the server answers each with 400 for an
  // incomplete body.
  for (auto& c : clients) c.shutdown(tcp::socket::shutdown_send);
  for (auto& c : clients) {
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    beast::error_code ec;
    http::read(c, buffer, reply, ec);
    EXPECT_EQ(reply.result_int(), 400u);
  }
  // Peak growth must stay under 20 MiB (20 << 20 = 20971520 bytes), far below ten full
  // reservations.
  EXPECT_LT(peak_rss() - before, std::size_t{20} << 20);
  EXPECT_TRUE(scanner_->file_names.empty());
}

// Another user of the machine is refused as soon as it connects, before it sends a byte, so
// it cannot hold connections open against the owner's requests.
TEST_F(FrameApi, OtherUserIsRefusedBeforeSendingAnything) {
  // Only root can switch the child to uid and gid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    // The group is dropped before the user, because once the uid is no longer root the process
    // can't change its gid.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
        // The 5-second receive timeout makes a server that never answers fail the read, so the
        // child exits with code 3 instead of hanging.
        timeval timeout{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        beast::flat_buffer buffer;
        http::response<http::string_body> reply;
        http::read(socket, buffer, reply);
        // The exit codes are 0 for the expected refusal, 1 when the ids couldn't be dropped, 2 for
        // a wrong reply and 3 for any exception.
        code = reply.result_int() == 403 &&
                       reply.body().find("other users of this machine") != std::string::npos
                   ? 0
                   : 2;
      } catch (...) {
        code = 3;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The owner's own requests are still served after the refusal.
  EXPECT_EQ(request("GET", "/api/status").status, 200);
}

// Every body goes to /api/scan/url. Parse failures, including 100000 levels of nesting and numbers
// beyond a double, give "Invalid JSON". A top-level array parses but gives 500. After that, the
// url field is type-checked and then checked for blanks.
TEST_F(FrameApi, JsonBodies) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: only the status is checked
  } cases[] = {
      {"empty", "", 400, "Invalid JSON"},
      {"broken", "{\"url\": ", 400, "Invalid JSON"},
      {"array", "[1]", 500, ""},
      {"invalid UTF-8", "{\"url\": \"\xff\"}", 400, ""},
      {"nested too deeply", std::string(100000, '[') + std::string(100000, ']'), 400,
       "Invalid JSON"},
      {"number beyond any double", R"({"url": "x", "n": 1e999})", 400, "Invalid JSON"},
      {"integer beyond any double", "{\"n\": " + std::string(400, '9') + "}", 400, "Invalid JSON"},
      {"url not a text", R"({"url": 5})", 400, "Field 'url' must be a text, not number"},
      {"url null", R"({"url": null})", 400, "Field 'url' must be a text, not null"},
      {"blank url", R"({"url": "  "})", 400, "Missing url"},
      {"no url", R"({"other": 1})", 400, "Missing url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = request("POST", "/api/scan/url", c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    // Every reply, including the 500, must still be an object with an error key.
    EXPECT_TRUE(r.json().contains("error"));
  }
  EXPECT_TRUE(scanner_->urls.empty());
  EXPECT_TRUE(state().scan_history.empty());
}

TEST_F(FrameApi, BrokenClientsNeverStopTheServer) {
  const std::string guarded_head =
      "POST /api/scan/url HTTP/1.0\r\nHost: " + host() + "\r\nX-Session-Token: " + kToken + "\r\n";
  // Garbage and oversized headers are answered with an error.
  EXPECT_EQ(send_raw(port_, "\x16\x03\x01 garbage\r\n\r\n").status, 400);
  EXPECT_EQ(
      send_raw(port_, "GET / HTTP/1.0\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n").status,
      431);
  // A client that hangs up in the middle of its body: nothing is scanned or recorded.
  {
    // The client declares 100 bytes, sends fewer and hangs up, and must be told its body is
    // incomplete.
    const Response r =
        send_raw(port_, guarded_head + "Content-Length: 100\r\n\r\n{\"url\": \"x", true);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.error().find("Request body incomplete"), std::string::npos);
  }
  // A client that connects and says nothing does not hold up the next one (the next reply
  // arrives well within the idle client's deadline).
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
  tcp::socket half(io);
  half.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
  asio::write(half, asio::buffer(guarded_head + "Content-Length: 50\r\n\r\n{"));
  // A client that closes without sending anything at all.
  {
    tcp::socket gone(io);
    // The socket is closed when it leaves this scope, without ever sending a byte.
    gone.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
  }
  const Response r =
      request("POST", "/api/scan/url", std::string(R"({"url": "https://a.example"})"));
  EXPECT_EQ(r.status, 200);
  // Only the complete request reached the scanner, and history holds exactly that one scan.
  EXPECT_EQ(scanner_->urls, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(state().scan_history.size(), 1u);
}

}  // namespace
}  // namespace zelto::console::testing
