// The judging proxy and resolver on the host's loopback, with a judge the test controls and
// upstream servers on 127.0.0.2 reached through a name map: nothing is ever looked up or
// dialled outside the loopback range.
#include "../src/judging_proxy.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zs = zelto::supervision;
using boost::asio::ip::make_address;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A judge that allows the URLs (or DNS names) it is told to, optionally answering later from
// another thread, and records everything it hears.
class TestJudge : public zs::NetworkJudge {
 public:
  // Records every request under the lock, then allows it only if its url exactly matches a string
  // given to allow; the reason is empty when allowed. When silent, decide is never called. With no
  // delay it runs on the proxy's thread before judge returns. Otherwise a detached thread holding
  // copies of decide and the answer calls it later, possibly after the proxy that asked has been
  // destroyed.
  void judge(const zs::NetworkRequest& r, std::function<void(zs::NetworkAnswer)> decide) override {
    bool allow;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(r);
      allow = allowed_.count(r.url) > 0;
    }
    zs::NetworkAnswer j{allow, allow ? "" : "not in the policy"};
    if (silent_) return;
    if (delay_.count() == 0) return decide(j);
    std::thread([decide, j, d = delay_] {
      std::this_thread::sleep_for(d);
      decide(j);
    }).detach();
  }
  bool internal_address_allowed(const zs::NetworkRequest&,
                                const boost::asio::ip::address& a) override {
    std::lock_guard lock(mutex_);
    return internal_.count(a.to_string()) > 0;
  }
  // Each refusal is kept as "url: reason" so tests can match the reason with HasSubstr. The notify
  // wakes any waiter, which then re-checks its own predicate.
  void refused(const zs::NetworkRequest& r, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back(r.url + ": " + reason);
    changed_.notify_all();
  }
  // Logged with the fixed reason "unanswered", which UnansweredRequestIsRefusedInTime matches
  // exactly; no waiter is woken.
  void unanswered(const zs::NetworkRequest& r) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back(r.url + ": unanswered");
  }
  // Interim reports are stored, and the connection may go on while all egress reported for this
  // url stays under the limit. The final call records egress as its own count plus every earlier
  // report for the url, which the traffic test compares with what the upstream received.
  bool traffic(const zs::NetworkRequest& r, std::uint64_t egress, std::uint64_t ingress,
               bool final) override {
    std::lock_guard lock(mutex_);
    if (!final) {
      reports_.push_back({r.url, egress, ingress});
      // With a limit of 2 MiB and reports of 1 MiB each, the first leaves a sum of 1 MiB and
      // returns true; the second brings it to 2 MiB and returns false, cutting the connection. A
      // limit of 0 never cuts.
      return egress_limit_ == 0 || total_reported(r.url) < egress_limit_;
    }
    closed_.push_back({r.url, egress + total_reported(r.url), ingress});
    changed_.notify_all();
    return true;
  }
  // Cuts a connection once its reports add up to `bytes` sent.
  void cut_after(std::uint64_t bytes) { egress_limit_ = bytes; }

  void allow(const std::string& url) {
    std::lock_guard lock(mutex_);
    allowed_.insert(url);
  }
  void allow_internal(const std::string& address) {
    std::lock_guard lock(mutex_);
    internal_.insert(address);
  }
  // Read without the lock, so set it before the requests it should affect; zero means answer
  // synchronously.
  void answer_after(std::chrono::milliseconds d) { delay_ = d; }
  // There is no way to undo this within a test.
  void never_answer() { silent_ = true; }

  // Copies under the lock so a test can inspect what was asked while the proxy is still running.
  std::vector<std::string> asked_urls() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : asked_) out.push_back(r.url);
    return out;
  }
  std::vector<std::string> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  // Used both for interim reports and for finished connections.
  struct Closed {
    std::string url;
    std::uint64_t egress, ingress;
  };
  // Waits at most 10 s, then returns every entry even if fewer than n arrived, so callers check
  // the size with ASSERT_EQ.
  std::vector<Closed> wait_closed(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_.size() >= n; });
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Exact-match string sets: allowed_ holds URLs or names, internal_ holds address texts.
  std::set<std::string> allowed_, internal_;
  std::vector<zs::NetworkRequest> asked_;
  std::vector<std::string> refusals_;
  // Caller must hold mutex_. The sum covers every report with this url, across all connections
  // that used the same url.
  std::uint64_t total_reported(const std::string& url) {
    std::uint64_t sum = 0;
    for (const auto& r : reports_) {
      if (r.url == url) sum += r.egress;
    }
    return sum;
  }
  // reports_ holds interim reports and closed_ holds one entry per finished connection; both grow
  // for the whole test.
  std::vector<Closed> closed_, reports_;
  // Zero means no limit.
  std::uint64_t egress_limit_ = 0;
  std::chrono::milliseconds delay_{0};
  bool silent_ = false;
};

// sin_port is left at zero, so the kernel picks a free port that port_of then reads. Datagram
// sockets skip listen. A failed bind or listen is flagged as a test failure, but the descriptor is
// still returned.
int listen_on(const char* address, int type = SOCK_STREAM) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(s, 64), 0);
  }
  return s;
}

// Reads the port the kernel chose and converts it from network byte order.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_to(const char* address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  // The 10 s receive timeout lets a blocked recv fail rather than hang, so the read helpers below
  // return whatever they have.
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Loops over partial sends and stops quietly on the first error. MSG_NOSIGNAL makes a send to a
// peer that has closed return an error instead of raising SIGPIPE, which matters once the proxy
// cuts a connection.
void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Returns on end of stream, error or the receive timeout, so "" means the peer closed without
// sending anything, or sent nothing for 10 s.
std::string read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// May return fewer than n bytes if the peer closes or the timeout passes; callers compare the
// result with what they expect.
std::string read_exactly(int fd, std::size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// An upstream server on 127.0.0.2: keeps what each connection sent and answers `reply`
// once it has seen `expect` bytes or the end of the request head, then closes.
class Upstream {
 public:
  explicit Upstream(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_on("127.0.0.2");
    port_ = port_of(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes the accept4 blocked in serve fail, so the serving
  // thread returns and can be joined.
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // A copy taken under the lock, since serve appends from its own thread.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // What the first `n` connections sent, once there were that many (or after 10 s).
  std::vector<std::string> wait_received(std::size_t n) {
    std::unique_lock lock(mutex_);
    // serve records a connection only after finishing with it, so this waits until the proxy has
    // closed the connection or serve's 2 s timeout has passed.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_;
  }
  // Set this before traffic arrives; it is a plain field that the serving thread reads.
  void expect_bytes(std::size_t n) { expect_ = n; }

 private:
  // Handles one connection at a time, in accept order. Every connection adds exactly one entry to
  // received_, an empty one if nothing came, then gets the reply and is closed.
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The 2 s timeout ensures that a client which stops sending without closing is still
      // recorded and answered.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buffer[4096];
      for (;;) {
        const auto end = got.find("\r\n\r\n");
        // With expect_ set, reading stops once that many bytes have arrived. Otherwise it stops at
        // the end of the head when there is no Content-Length; with one, it stops when the body is
        // complete. For example, a head whose blank line begins at offset 40 and that has
        // "Content-Length: 7" needs 40 + 4 + 7 = 51 bytes. A chunked body has no Content-Length,
        // so only whatever arrived together with the head is kept.
        if (expect_ > 0 ? got.size() >= expect_ : end != std::string::npos) {
          const auto length = got.find("Content-Length: ");
          if (expect_ > 0 || length == std::string::npos ||
              got.size() >= end + 4 + std::stoul(got.substr(length + 16))) {
            break;
          }
        }
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        // Closed, failed or timed out: record what has arrived.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        received_.push_back(got);
        changed_.notify_all();
      }
      // The reply is sent even when empty; closing then marks the end for the proxy.
      send_all(c, reply_);
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Zero means requests are delimited by HTTP head rules.
  std::size_t expect_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Connection: close lets clients read to end of stream. Its full size is what the judge must see
// as ingress.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

class JudgingProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    zs::ProxyOptions options;
    options.name_map = zs::NameMap{{"upstream.test", {make_address("127.0.0.2")}},
                                   {"console.test", {make_address("127.0.0.1")}},
                                   {"other.test", {make_address("127.0.0.2")}}};
    options.request_timeout = std::chrono::seconds(5);
    options.answer_timeout = std::chrono::seconds(1);
    judge_.allow_internal("127.0.0.2");
    proxy_ = std::make_unique<zs::JudgingProxy>(judge_, options);
    const int listener = listen_on("127.0.0.1");
    proxy_port_ = port_of(listener);
    proxy_->serve_proxy(listener);
  }

  // Builds the exact string the judge must allow, including the upstream's port, which changes
  // with each Upstream.
  std::string url(const Upstream& u, const std::string& path = "/") {
    return "http://upstream.test:" + std::to_string(u.port()) + path;
  }

  // One request through the proxy; the whole answer.
  std::string through_proxy(const std::string& request) {
    // Relies on the proxy closing the connection after its answer; otherwise this returns only
    // after the 10 s receive timeout.
    const int c = connect_to("127.0.0.1", proxy_port_);
    send_all(c, request);
    std::string answer = read_until_closed(c);
    ::close(c);
    return answer;
  }

  // proxy_ is constructed with judge_ and, being declared later, is destroyed first.
  TestJudge judge_;
  std::unique_ptr<zs::JudgingProxy> proxy_;
  std::uint16_t proxy_port_ = 0;
};

// Both ways a request says how long its body is: chunks, and a Content-Length.
TEST_F(JudgingProxyTest, AllowedPlainRequestIsForwardedInOriginFormWithItsBody) {
  // Both bodies carry the same 7 bytes: chunks of 4 ("data") and 3 ("123"), or a Content-Length of
  // 7.
  const char* const bodies[] = {
      "Transfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n3\r\n123\r\n0\r\n\r\n",
      "Content-Length: 7\r\n\r\ndata123"};
  // The judge's closed list keeps growing across iterations, so the expected count grows with it.
  std::size_t connections = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // A new Upstream in each iteration means a new port, and so a new URL to allow.
    Upstream up(kResponse);
    const std::string target = url(up, "/upload?x=1");
    judge_.allow(target);
    // Absolute form with a Proxy-Connection header, which must not reach the upstream.
    const std::string answer = through_proxy(
        "POST " + target + " HTTP/1.1\r\nHost: upstream.test:" + std::to_string(up.port()) +
        "\r\nProxy-Connection: keep-alive\r\n" + body);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(answer, testing::EndsWith("hello"));
    ASSERT_EQ(up.received().size(), 1u);
    const std::string sent = up.received()[0];
    // The upstream must see origin form: only the path and query of the target.
    EXPECT_THAT(sent, StartsWith("POST /upload?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(sent, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(sent, testing::Not(HasSubstr("Proxy-Connection")));
    EXPECT_THAT(sent, HasSubstr("data"));
    EXPECT_THAT(judge_.asked_urls(), testing::Contains(target));
    const auto closed = judge_.wait_closed(++connections);
    ASSERT_EQ(closed.size(), connections);
    EXPECT_EQ(closed.back().url, target);
    // Egress counts the forwarded request head as well as the body, so it exceeds the 7 body
    // bytes.
    EXPECT_GT(closed.back().egress, 7u);
    // Ingress counts every byte of the upstream's answer.
    EXPECT_EQ(closed.back().ingress, kResponse.size());
  }
}

TEST_F(JudgingProxyTest, RefusedRequestsNeverReachTheUpstream) {
  Upstream up(kResponse);
  const std::string port = std::to_string(up.port());
  judge_.allow("http://console.test:" + port + "/");
  judge_.allow("http://upstream.test:" + port + "/");
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    // Null means the case does not check what, if anything, the judge is told.
    const char* refusal;  // what the judge is told, when it is told
  };
  // The first three cases are well-formed but forbidden, so the proxy answers 403. The last three
  // are not valid absolute-form HTTP proxy requests, so it answers 400.
  const Case cases[] = {
      {"not in the policy",
       "GET http://upstream.test:" + port + "/secret HTTP/1.1\r\nHost: upstream.test:" + port +
           "\r\n\r\n",
       "HTTP/1.1 403", nullptr},
      {"Host header for another server",
       "GET http://upstream.test:" + port + "/ HTTP/1.1\r\nHost: other.test:" + port + "\r\n\r\n",
       "HTTP/1.1 403", "Host header names another server"},
      {"allowed name of a loopback address the policy does not name",
       "GET http://console.test:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403",
       "127.0.0.1 is a loopback address"},
      {"origin-form request", "GET / HTTP/1.1\r\nHost: upstream.test\r\n\r\n", "HTTP/1.1 400",
       nullptr},
      {"https in absolute form", "GET https://upstream.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400",
       nullptr},
      {"percent-encoded host", "GET http://upstream%2etest:" + port + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting beforehand checks that each case adds exactly one refusal.
    const auto before = judge_.refusals().size();
    EXPECT_THAT(through_proxy(c.request), StartsWith(c.status));
    if (c.refusal != nullptr) {
      ASSERT_EQ(judge_.refusals().size(), before + 1);
      EXPECT_THAT(judge_.refusals().back(), HasSubstr(c.refusal));
    }
  }
  // No case may dial the upstream, including the one whose Host header names a server with the
  // same address.
  EXPECT_TRUE(up.received().empty());
}

// The first bytes an OpenSSL client sends for `server_name`.
std::string client_hello(const char* server_name) {
  // With memory BIOs and no server, SSL_do_handshake cannot finish; it returns after writing the
  // ClientHello into out. The bytes are copied before SSL_free, which also frees both BIOs handed
  // over by SSL_set_bio.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST_F(JudgingProxyTest, TunnelCarriesOnlyTheServerItWasOpenedFor) {
  Upstream up("server-bytes");
  const std::string port = std::to_string(up.port());
  const std::string connect = "CONNECT upstream.test:" + port + " HTTP/1.1\r\n\r\n";
  judge_.allow("tcp://upstream.test:" + port + "/");
  // 39 bytes long, which is the count read_exactly uses in the traffic test.
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

  // Matching server name: the hello reaches the server and its answer comes back.
  const std::string good = client_hello("upstream.test");
  // A ClientHello has no HTTP head, so the upstream answers once the whole hello has arrived.
  up.expect_bytes(good.size());
  int c = connect_to("127.0.0.1", proxy_port_);
  send_all(c, connect);
  // The tunnel is confirmed before the hello is sent; the server name is checked on the bytes that
  // follow.
  EXPECT_EQ(read_exactly(c, established.size()), established);
  send_all(c, good);
  EXPECT_EQ(read_until_closed(c), "server-bytes");
  ::close(c);
  // The upstream records asynchronously, so wait before inspecting it.
  ASSERT_EQ(up.wait_received(1).size(), 1u);
  EXPECT_EQ(up.received()[0], good);

  // Another server name: nothing of the hello is forwarded, the refusal is recorded.
  c = connect_to("127.0.0.1", proxy_port_);
  send_all(c, connect);
  EXPECT_EQ(read_exactly(c, established.size()), established);
  send_all(c, client_hello("github.com"));
  read_until_closed(c);
  ::close(c);
  const auto received = up.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  // The upstream still sees a second connection, but none of the hello bytes reach it.
  EXPECT_EQ(received[1], "");
  ASSERT_FALSE(judge_.refusals().empty());
  EXPECT_THAT(judge_.refusals().back(), HasSubstr("names another server (github.com)"));

  // Not in the policy at all: 403 before anything is dialled.
  EXPECT_THAT(through_proxy("CONNECT other.test:" + port + " HTTP/1.1\r\n\r\n"),
              StartsWith("HTTP/1.1 403"));
  // The count stays at 2: the refused CONNECT never reaches the upstream.
  EXPECT_EQ(up.received().size(), 2u);
}

// However the request arrives it is read whole: split anywhere, the rest after a pause, or
// with the tunnel's first bytes in the same write, which then reach the server unchanged.
TEST_F(JudgingProxyTest, RequestIsReadWholeHoweverItArrives) {
  Upstream up("server-bytes");
  const std::string port = std::to_string(up.port());
  const std::string connect = "CONNECT upstream.test:" + port + " HTTP/1.1\r\n\r\n";
  judge_.allow("tcp://upstream.test:" + port + "/");
  const std::string hello = client_hello("upstream.test");
  up.expect_bytes(hello.size());
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Cutting off the last two bytes leaves the first write ending in the request line's "\r\n",
  // which looks like a finished line but not a finished head.
  const std::size_t before_blank_line = connect.size() - 2;
  // Cases: one byte then the rest with the hello; everything up to the blank line; everything in
  // one write; and the head with only the first 10 bytes of the hello, the rest sent later.
  const std::pair<std::string, std::string> cases[] = {
      {"C", connect.substr(1) + hello},
      {connect.substr(0, before_blank_line), connect.substr(before_blank_line) + hello},
      {connect + hello, ""},
      {connect + hello.substr(0, 10), hello.substr(10)},
  };
  std::size_t n = 0;
  for (const auto& [first, rest] : cases) {
    SCOPED_TRACE(n);
    const int c = connect_to("127.0.0.1", proxy_port_);
    send_all(c, first);
    if (!rest.empty()) {
      // The pause makes it likely that the proxy reads the two pieces separately.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send_all(c, rest);
    }
    EXPECT_EQ(read_exactly(c, established.size()), established);
    EXPECT_EQ(read_until_closed(c), "server-bytes");
    ::close(c);
    // The same upstream serves every case, so its list grows by one each time.
    const auto received = up.wait_received(++n);
    ASSERT_EQ(received.size(), n);
    EXPECT_EQ(received.back(), hello);
  }
}

TEST_F(JudgingProxyTest, Socks5WithNamesIsJudgedLikeConnect) {
  Upstream up("pong");
  // The upstream answers once the four bytes of "ping" arrive.
  up.expect_bytes(4);
  judge_.allow("tcp://upstream.test:" + std::to_string(up.port()) + "/");
  auto socks = [&](const std::string& host, std::uint16_t port) {
    const int c = connect_to("127.0.0.1", proxy_port_);
    // The greeting is version 5 with one method, 0, meaning no authentication; the proxy must
    // choose that method.
    send_all(c, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_exactly(c, 2), std::string("\x05\x00", 2));
    // Version 5, command 1 (connect), a reserved zero and address type 3 (domain name), followed
    // by a length byte, the name, and the port in big-endian order; port 0x1F90 is sent as 0x1F
    // then 0x90.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    send_all(c, request);
    // A reply with an IPv4 bound address is 10 bytes long; byte 1 is the reply code, and 0 means
    // success.
    const std::string reply = read_exactly(c, 10);
    std::string rest;
    if (reply.size() == 10 && reply[1] == 0) {
      send_all(c, "ping");
      rest = read_until_closed(c);
    }
    ::close(c);
    // Returns the reply code, or -1 if none arrived, together with whatever the upstream sent
    // back.
    return std::make_pair(reply.size() > 1 ? static_cast<int>(reply[1]) : -1, rest);
  };
  EXPECT_EQ(socks("upstream.test", up.port()), std::make_pair(0, std::string("pong")));
  // Code 2 is the SOCKS5 reply for a connection not allowed by the ruleset.
  EXPECT_EQ(socks("other.test", up.port()).first, 2);  // not allowed by the policy
  judge_.allow("tcp://console.test:" + std::to_string(up.port()) + "/");
  EXPECT_EQ(socks("console.test", up.port()).first, 2);  // loopback address not named
  judge_.allow("tcp://missing.test:" + std::to_string(up.port()) + "/");
  // Code 4, host unreachable: the name is allowed, but the name map has no address for it.
  EXPECT_EQ(socks("missing.test", up.port()).first, 4);  // not in the name map
  // Only the first, allowed connection reached the upstream.
  EXPECT_EQ(up.received(), std::vector<std::string>{"ping"});
}

TEST_F(JudgingProxyTest, ConnectionWaitsForALateAnswer) {
  Upstream up(kResponse);
  const std::string target = url(up);
  judge_.allow(target);
  judge_.answer_after(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(through_proxy("GET " + target + " HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  // The answer arrives 300 ms after the request is judged, so the request cannot finish sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The proxy may go away while an answer is still coming.
  judge_.answer_after(std::chrono::milliseconds(200));
  const int c = connect_to("127.0.0.1", proxy_port_);
  send_all(c, "GET " + target + " HTTP/1.1\r\n\r\n");
  // Gives the proxy time to read the request and ask the judge before it is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  proxy_.reset();
  // The destroyed proxy closes the client's connection without sending any answer.
  EXPECT_EQ(read_until_closed(c), "");
  ::close(c);
  // Keeps the fixture, and so judge_, alive until the detached thread has made its late call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(JudgingProxyTest, UnansweredRequestIsRefusedInTime) {
  Upstream up(kResponse);
  const std::string target = url(up);
  judge_.allow(target);
  judge_.never_answer();
  // The judge never calls decide, so the one-second answer timeout must produce a 403.
  EXPECT_THAT(through_proxy("GET " + target + " HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 403"));
  // Exactly one refusal, reported through unanswered rather than refused.
  EXPECT_THAT(judge_.refusals(), testing::ElementsAre(target + ": unanswered"));
  EXPECT_TRUE(up.received().empty());
}

// A destination that refuses is reported at once; one whose handshake never completes (its
// listener's queue is full, so its SYNs go unanswered) is given up at the connect timeout.
TEST_F(JudgingProxyTest, DialThatFailsOrHangsIsAnsweredBadGateway) {
  const int stuck = listen_on("127.0.0.3");
  // Listening again with a backlog of 0 shrinks the queue, so a single pending connection fills
  // it.
  ASSERT_EQ(::listen(stuck, 0), 0);
  const std::uint16_t stuck_port = port_of(stuck);
  const int queued = connect_to("127.0.0.3", stuck_port);  // never accepted: fills the queue
  // The port is bound and then closed, so connecting to it is refused at once.
  const int closed = listen_on("127.0.0.3");
  const std::uint16_t closed_port = port_of(closed);
  ::close(closed);

  zs::ProxyOptions options;
  options.name_map = zs::NameMap{{"far.test", {make_address("127.0.0.3")}}};
  // Dials that hang give up after 300 ms.
  options.connect_timeout = std::chrono::milliseconds(300);
  judge_.allow_internal("127.0.0.3");
  // A separate proxy with its own name map and timeout, sharing the fixture's judge.
  zs::JudgingProxy proxy(judge_, options);
  const int listener = listen_on("127.0.0.1");
  const std::uint16_t port = port_of(listener);
  proxy.serve_proxy(listener);

  struct Case {
    const char* what;
    std::uint16_t port;
    std::chrono::milliseconds at_least;
  };
  // A refused dial only needs to answer 502; a hanging one must wait at least the connect timeout
  // first.
  const Case cases[] = {{"refused", closed_port, std::chrono::milliseconds(0)},
                        {"handshake never completes", stuck_port, options.connect_timeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = "http://far.test:" + std::to_string(c.port) + "/";
    judge_.allow(target);
    const auto start = std::chrono::steady_clock::now();
    const int s = connect_to("127.0.0.1", port);
    send_all(s, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_THAT(read_until_closed(s), StartsWith("HTTP/1.1 502"));
    ::close(s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
  }
  ::close(queued);
  ::close(stuck);
}

// Every so many bytes the agent sends, the judge hears how much went each way and may cut the
// connection; the last report comes when the connection closes.
TEST_F(JudgingProxyTest, TrafficIsReportedWhileItFlowsAndCanBeCut) {
  Upstream up("");
  // The upstream keeps reading until 8 MiB arrive, the proxy closes, or 2 s pass without data, and
  // it replies with nothing.
  up.expect_bytes(8u << 20);
  const std::string port = std::to_string(up.port());
  judge_.allow("tcp://upstream.test:" + port + "/");
  // The judge cuts the connection once its interim reports add up to 2 MiB.
  judge_.cut_after(2u << 20);
  const int c = connect_to("127.0.0.1", proxy_port_);
  send_all(c, "CONNECT upstream.test:" + port + " HTTP/1.1\r\n\r\n");
  // Discards the 39-byte "Connection established" line.
  read_exactly(c, 39);
  const std::string chunk(256 * 1024, 'x');
  // 32 × 256 KiB = 8 MiB; send_all stops quietly once the proxy has cut the connection.
  for (int i = 0; i < 32; ++i) send_all(c, chunk);  // 8 MiB, more than the judge lets through
  read_until_closed(c);
  ::close(c);
  const auto received = up.wait_received(1);
  ASSERT_EQ(received.size(), 1u);
  // The cut comes only after the reports reach 2 MiB, so at least that much was forwarded, but
  // well short of everything.
  EXPECT_GE(received[0].size(), 2u << 20);
  EXPECT_LT(received[0].size(), 8u << 20);
  const auto closed = judge_.wait_closed(1);
  ASSERT_EQ(closed.size(), 1u);
  // The judge's total egress, interim reports plus the final count, must equal what the upstream
  // actually received.
  EXPECT_EQ(closed[0].egress, received[0].size());
}

std::string dns_query(const char* name, int type) {
  unsigned char buffer[512];
  struct __res_state state {};
  res_ninit(&state);
  // Builds an IN-class query of the given type into a 512-byte buffer; the resolver state only
  // supplies the query id and options.
  const int n = res_nmkquery(&state, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, buffer,
                             sizeof buffer);
  res_nclose(&state);
  return std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
}

// rcode and the IPv4 answers of a reply.
std::pair<int, std::vector<std::string>> read_reply(const std::string& reply) {
  // Returns an rcode of -1 for anything that does not parse, such as the empty reply left after a
  // receive timeout.
  ns_msg msg;
  if (ns_initparse(reinterpret_cast<const unsigned char*>(reply.data()),
                   static_cast<int>(reply.size()), &msg) != 0) {
    return {-1, {}};
  }
  std::vector<std::string> addresses;
  // Every answer record is read as IPv4 data, which holds for the A queries sent here.
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    ns_parserr(&msg, ns_s_an, i, &rr);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
    addresses.emplace_back(text);
  }
  return {ns_msg_getflag(msg, ns_f_rcode), addresses};
}

TEST_F(JudgingProxyTest, ResolverAnswersAllowedNamesOverUdpAndTcp) {
  const int udp = listen_on("127.0.0.1", SOCK_DGRAM);
  const std::uint16_t udp_port = port_of(udp);
  const int tcp = listen_on("127.0.0.1");
  const std::uint16_t tcp_port = port_of(tcp);
  // Both resolvers use the fixture's proxy, name map and judge.
  proxy_->serve_dns_udp(udp);
  proxy_->serve_dns_tcp(tcp);
  // DNS entries in the judge are bare names, not URLs.
  judge_.allow("upstream.test");
  judge_.allow("missing.test");

  auto over_udp = [&](const char* name) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string q = dns_query(name, ns_t_a);
    ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buffer[2048];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    ::close(s);
    // On a timeout the buffer is treated as empty, which read_reply turns into rcode -1.
    return read_reply(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  };
  EXPECT_EQ(over_udp("upstream.test"), std::make_pair(0, std::vector<std::string>{"127.0.0.2"}));
  // console.test is in the map, but the judge does not allow it; the judge is still asked, as the
  // final check shows.
  EXPECT_EQ(over_udp("console.test").first, ns_r_nxdomain);  // not allowed
  EXPECT_EQ(over_udp("missing.test").first, ns_r_nxdomain);  // allowed, but not in the map
  // Names no host can have are refused unasked: a policy reads a host from the front of such a
  // text ("github.com"), while the host's resolver would look the name up under evil.example.
  for (const char* name : {"github.com/.evil.example", "github.com.\\001x.evil.example"}) {
    SCOPED_TRACE(name);
    judge_.allow(name);
    EXPECT_EQ(over_udp(name).first, ns_r_nxdomain);
    EXPECT_THAT(judge_.asked_urls(), testing::Not(testing::Contains(name)));
    ASSERT_FALSE(judge_.refusals().empty());
    EXPECT_EQ(judge_.refusals().back(),
              std::string(name) + ": the name holds characters no host name can hold");
  }

  const int c = connect_to("127.0.0.1", tcp_port);
  // Two queries on one connection: the resolver must keep the connection open after answering.
  for (int i = 0; i < 2; ++i) {
    // Mixed case and a trailing dot: the judge allows only "upstream.test", so the proxy must
    // normalise the name before asking it.
    const std::string q = dns_query("Upstream.Test.", ns_t_a);
    // DNS over TCP prefixes each message with a two-byte big-endian length.
    send_all(c, std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size())} + q);
    const std::string length = read_exactly(c, 2);
    ASSERT_EQ(length.size(), 2u);
    const auto reply = read_exactly(
        c, (static_cast<unsigned char>(length[0]) << 8) | static_cast<unsigned char>(length[1]));
    EXPECT_EQ(read_reply(reply), std::make_pair(0, std::vector<std::string>{"127.0.0.2"}));
  }
  ::close(c);
  EXPECT_THAT(judge_.asked_urls(), testing::Contains("console.test"));
}

// A resolver connection that sends nothing more is closed at the request time limit, and
// while open it counts against the proxy's connections: silent connections must not pile up
// until the shield's process has no descriptor left.
TEST_F(JudgingProxyTest, SilentResolverConnectionsAreBoundedAndClosedInTime) {
  zs::ProxyOptions options;
  options.name_map = zs::NameMap{{"upstream.test", {make_address("127.0.0.2")}}};
  options.request_timeout = std::chrono::milliseconds(500);
  // A single connection fills the proxy, so one silent client blocks all others.
  options.max_connections = 1;
  judge_.allow("upstream.test");
  zs::JudgingProxy proxy(judge_, options);
  const int listener = listen_on("127.0.0.1");
  const std::uint16_t port = port_of(listener);
  proxy.serve_dns_tcp(listener);
  const std::string q = dns_query("upstream.test", ns_t_a);
  const std::string framed =
      std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size())} + q;

  // The first silent prefix is half of the length field; the second is the full length field plus
  // 3 bytes of the query.
  for (const std::string& silent : {std::string(1, '\0'), framed.substr(0, 5)}) {
    const int held = connect_to("127.0.0.1", port);
    send_all(held, silent);
    // Gives the proxy time to accept the held connection before the second one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The proxy is full: another connection is closed unanswered.
    const int other = connect_to("127.0.0.1", port);
    send_all(other, framed);
    EXPECT_EQ(read_until_closed(other), "");
    ::close(other);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(held), "");
    // The held connection must be closed by the 500 ms request timeout, well within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(held);
  }
  // Once they are gone, queries are answered again.
  const int c = connect_to("127.0.0.1", port);
  send_all(c, framed);
  const std::string length = read_exactly(c, 2);
  ASSERT_EQ(length.size(), 2u);
  EXPECT_EQ(read_reply(read_exactly(c, (static_cast<unsigned char>(length[0]) << 8) |
                                           static_cast<unsigned char>(length[1]))),
            std::make_pair(0, std::vector<std::string>{"127.0.0.2"}));
  ::close(c);
}

}  // namespace
