// One agent connection to the proxy: SOCKS5 when its first byte is 5, HTTP otherwise. Each
// request is judged before anything is dialled; an allowed one is relayed with its bytes
// counted each way.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "coroutines.hpp"  // first: see there
#include "proxy_state.hpp"
#include "proxy_target.hpp"
#include "socks5.hpp"
#include "tls_client_hello.hpp"

namespace zelto::supervision {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kRelayBuffer = 256 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

auto with(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Sends what the socket takes at once, without waiting; only a rest, if any, waits through
// the reactor. A reply or a tunnel's first bytes usually fit whole, and Asio's own write would
// cost the connection a trip through the queue and, on a socket it has not used yet, a system
// call to make it non-blocking.
asio::awaitable<void> send_all(beast::tcp_stream& stream, std::string_view data, error_code& ec) {
  const int fd = stream.socket().native_handle();
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    ec.assign(errno, boost::system::system_category());
    co_return;
  }
  if (sent < data.size()) {
    co_await asio::async_write(stream, asio::buffer(data.substr(sent)), with(ec));
  }
}

// What the socket holds now, without waiting: the count read, 0 at its end, or -1 with errno
// (EAGAIN when nothing has come yet).
ssize_t receive_now(beast::tcp_stream& stream, asio::mutable_buffer into) {
  for (;;) {
    const ssize_t n =
        ::recv(stream.socket().native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Moves bytes from `from` to `to` through `pipe` until `from` ends (ec = eof) or fails.
// When `wait_first`, nothing is expected yet: the relay starts by waiting, instead of with a
// splice that would find nothing.
asio::awaitable<void> splice_relay(beast::tcp_stream& from, beast::tcp_stream& to, RelayPipe& pipe,
                                   std::uint64_t& count, const std::function<bool()>& after,
                                   bool wait_first, error_code& ec) {
  // Both sockets are non-blocking from the start (see Tunnel).
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  const int in = from.socket().native_handle();
  const int out = to.socket().native_handle();
  if (wait_first) {
    co_await from.socket().async_wait(tcp::socket::wait_read, with(ec));
    if (ec) co_return;
  }
  for (;;) {
    const ssize_t got = ::splice(in, nullptr, pipe.write_end(), nullptr, kRelayPipeBytes, kFlags);
    if (got == 0) {
      ec = asio::error::eof;
      co_return;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ec.assign(errno, boost::system::system_category());
        co_return;
      }
      co_await from.socket().async_wait(tcp::socket::wait_read, with(ec));
      if (ec) co_return;
      continue;
    }
    pipe.put(static_cast<std::size_t>(got));
    for (ssize_t left = got; left > 0;) {
      const ssize_t put =
          ::splice(pipe.read_end(), nullptr, out, nullptr, static_cast<std::size_t>(left), kFlags);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          ec.assign(errno, boost::system::system_category());
          co_return;
        }
        co_await to.socket().async_wait(tcp::socket::wait_write, with(ec));
        if (ec) co_return;
        continue;
      }
      left -= put;
      pipe.took(static_cast<std::size_t>(put));
      count += static_cast<std::uint64_t>(put);
    }
    if (!after()) {
      ec = asio::error::connection_aborted;
      co_return;
    }
  }
}

asio::awaitable<void> copy_relay(beast::tcp_stream& from, beast::tcp_stream& to,
                                 std::uint64_t& count, const std::function<bool()>& after,
                                 error_code& ec) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    const std::size_t n = co_await from.async_read_some(asio::buffer(buffer), with(ec));
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), with(ec));
    if (ec) co_return;
    count += n;
    if (!after()) {
      ec = asio::error::connection_aborted;
      co_return;
    }
  }
}

// Both directions of an allowed connection. Each direction runs as its own coroutine holding
// the tunnel; when the last one ends, the tunnel reports the bytes relayed.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ProxyState& state, NetworkRequest request, beast::tcp_stream client,
         beast::tcp_stream upstream)
      : state_(state),
        count_(state),
        request_(std::move(request)),
        client_(std::move(client)),
        upstream_(std::move(upstream)) {
    // splice() would wait on a blocking socket and stop every other connection of the proxy.
    // Both sockets are non-blocking from the start: the client's is accepted so, the
    // upstream's is made so before it is dialled.
  }

  ~Tunnel() {
    state_.judge.traffic(request_, egress_ - reported_egress_, ingress_ - reported_ingress_, true);
  }

  // Reports the bytes since the last report once the agent has sent enough; false when the
  // judge cuts the connection.
  bool report_if_due() {
    if (egress_ - reported_egress_ < state_.options.traffic_report_bytes) return true;
    const bool keep = state_.judge.traffic(request_, egress_ - reported_egress_,
                                           ingress_ - reported_ingress_, false);
    reported_egress_ = egress_;
    reported_ingress_ = ingress_;
    return keep;
  }

  const NetworkRequest& request() const { return request_; }
  beast::tcp_stream& client() { return client_; }
  beast::tcp_stream& upstream() { return upstream_; }
  void count_egress(std::uint64_t n) { egress_ += n; }
  void count_ingress(std::uint64_t n) { ingress_ += n; }

  // Relays `from` to `to` until `from` ends, then ends the writing side of `to`. A failure on
  // either side closes both.
  asio::awaitable<void> pump(bool from_client, bool wait_first, std::shared_ptr<Tunnel> self) {
    beast::tcp_stream& from = from_client ? client_ : upstream_;
    beast::tcp_stream& to = from_client ? upstream_ : client_;
    std::uint64_t& count = from_client ? egress_ : ingress_;
    error_code ec;
    const std::function<bool()> after = [this] { return report_if_due(); };
    if (std::unique_ptr<RelayPipe> pipe = state_.take_pipe()) {
      co_await splice_relay(from, to, *pipe, count, after, wait_first, ec);
      state_.give_back(std::move(pipe));
    } else {
      co_await copy_relay(from, to, count, after, ec);
    }
    error_code ignored;
    if (ec == asio::error::eof) {
      to.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      from.socket().close(ignored);
      to.socket().close(ignored);
    }
    (void)self;
  }

  // With `wait_first` when the side is not expected to have sent anything yet.
  void start(bool from_client, bool wait_first = false) {
    asio::co_spawn(state_.io, pump(from_client, wait_first, shared_from_this()), asio::detached);
  }

 private:
  ProxyState& state_;
  ConnectionCount count_;
  NetworkRequest request_;
  beast::tcp_stream client_;
  beast::tcp_stream upstream_;
  std::uint64_t egress_ = 0;
  std::uint64_t ingress_ = 0;
  std::uint64_t reported_egress_ = 0;
  std::uint64_t reported_ingress_ = 0;
};

bool same_host(const std::string& a, const std::string& b) {
  const auto ca = canonical_host(a);
  return ca && *ca == b;
}

class ProxyConnection {
 public:
  ProxyConnection(ProxyState& state, tcp::socket socket)
      : state_(state), count_(state), client_(std::move(socket)) {}

  asio::awaitable<void> run() {
    error_code ec;
    // Every read and write of the request's stage waits at most this long. Setting it costs
    // nothing: the timer runs only while one of them waits.
    client_.expires_after(state_.options.request_timeout);
    // The listener hands a connection over once its request has arrived: usually it is read
    // here at once, without a wait.
    const ssize_t now = receive_now(client_, buffer_.prepare(kMaxHeaderBytes));
    std::size_t n = 0;
    if (now > 0) {
      n = static_cast<std::size_t>(now);
    } else if (now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      n = co_await client_.async_read_some(buffer_.prepare(kMaxHeaderBytes), with(ec));
    }
    if (ec || n == 0) co_return;
    buffer_.commit(n);
    if (static_cast<unsigned char>(static_cast<const char*>(buffer_.data().data())[0]) == 5) {
      co_await socks();
    } else {
      co_await http_request();
    }
  }

 private:
  // --- HTTP ---------------------------------------------------------------------------------

  asio::awaitable<void> http_request() {
    error_code ec;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // No limit on what is relayed. Not boost::none: this Boost compares a declared
    // Content-Length against an empty limit as larger and refuses every request with a body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A header that came whole with the first read is parsed as it is; only a partial one is
    // read on, with the request time limit. What the parser used leaves the buffer even when
    // it needs more: it keeps a request line it has read.
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) {
      co_await http::async_read_header(client_, buffer_, parser, with(ec));
    }
    if (ec) {
      co_await http_reply(http::status::bad_request, "The request could not be read.");
      co_return;
    }
    auto& req = parser.get();
    if (req.method() == http::verb::connect) {
      co_await http_connect(std::string(req.target()));
    } else {
      co_await http_forward(parser);
    }
  }

  asio::awaitable<void> http_connect(const std::string& target) {
    const auto authority = parse_authority(target, 0);
    if (!authority) {
      co_await http_reply(http::status::bad_request, "CONNECT needs host:port.");
      co_return;
    }
    NetworkRequest request = make_request(NetworkRequest::Kind::CONNECT, *authority);
    request.method = "CONNECT";
    std::optional<beast::tcp_stream> upstream = co_await http_judge_and_dial(request);
    if (!upstream) co_return;
    error_code ec;
    static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await send_all(client_, established, ec);
    if (ec) co_return;
    co_await tunnel(std::move(request), std::move(*upstream));
  }

  asio::awaitable<void> http_forward(http::request_parser<http::buffer_body>& parser) {
    auto& req = parser.get();
    const auto target = parse_absolute_target(std::string(req.target()));
    if (!target) {
      co_await http_reply(http::status::bad_request,
                          "This is a proxy: requests must name an http:// URL (use CONNECT for "
                          "https).");
      co_return;
    }
    NetworkRequest request = make_request(NetworkRequest::Kind::HTTP, target->authority);
    request.method = std::string(req.method_string());
    request.url = http_url(*target);
    if (const auto host = req.find(http::field::host); host != req.end()) {
      const auto named = parse_authority(std::string(host->value()), 80);
      if (!named || named->host != target->authority.host ||
          named->port != target->authority.port) {
        const std::string why = "the Host header names another server (" +
                                std::string(host->value()) + ") than the request target";
        state_.judge.refused(request, why);
        co_await http_reply(http::status::forbidden, "Blocked by Zelto Duvero: " + why);
        co_return;
      }
    }
    std::optional<beast::tcp_stream> dialled = co_await http_judge_and_dial(request);
    if (!dialled) co_return;
    beast::tcp_stream upstream = std::move(*dialled);

    // One request per connection: the server closes after its answer, which ends the relay.
    req.target(target->path);
    req.set(http::field::host, authority_text(target->authority, 80));
    req.erase(http::field::proxy_connection);
    req.erase(http::field::proxy_authorization);
    req.erase(http::field::keep_alive);
    req.set(http::field::connection, "close");
    error_code ec;
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      req.erase(http::field::expect);
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(client_, asio::buffer(go_on), with(ec));
      if (ec) co_return;
    }
    std::ostringstream head;
    head << req.base();
    std::uint64_t egress = head.str().size();
    client_.expires_never();

    http::serializer<true, http::buffer_body> serializer{req};
    std::vector<char> chunk(kRelayBuffer);
    do {
      if (!parser.is_done()) {
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        co_await http::async_read(client_, buffer_, parser, with(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return;
        req.body().size = chunk.size() - req.body().size;
        req.body().data = chunk.data();
        req.body().more = !parser.is_done();
        egress += req.body().size;
      } else {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      co_await http::async_write(upstream, serializer, with(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return;
    } while (!parser.is_done() || !serializer.is_done());

    auto t = std::make_shared<Tunnel>(state_, std::move(request), std::move(client_),
                                      std::move(upstream));
    t->count_egress(egress);
    t->start(false);
  }

  // Puts `request` to the judge and dials it when allowed; otherwise answers the client with
  // the refusal or the failure, and there is no stream.
  asio::awaitable<std::optional<beast::tcp_stream>> http_judge_and_dial(
      const NetworkRequest& request) {
    const NetworkAnswer verdict = co_await state_.ask(request);
    if (!verdict.allowed) {
      co_await http_reply(http::status::forbidden, "Blocked by Zelto Duvero: " + verdict.reason);
      co_return std::nullopt;
    }
    Dialled d = co_await state_.dial(request);
    if (!d.stream) {
      co_await http_reply(d.refused ? http::status::forbidden : http::status::bad_gateway,
                          (d.refused ? "Blocked by Zelto Duvero: " : "") + d.failure);
    }
    co_return std::move(d.stream);
  }

  asio::awaitable<void> http_reply(http::status status, const std::string& text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = text + "\n";
    res.prepare_payload();
    error_code ec;
    client_.expires_after(state_.options.request_timeout);
    co_await http::async_write(client_, res, with(ec));
  }

  // --- SOCKS5 -------------------------------------------------------------------------------

  // Reads until `parse` says the message is complete or invalid.
  template <typename Parse>
  asio::awaitable<decltype(std::declval<Parse>()(std::string_view{}))> read_message(Parse parse) {
    error_code ec;
    for (;;) {
      const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      auto m = parse(bytes);
      if (m.parse != socks5::Parse::INCOMPLETE || buffer_.size() > 1024) co_return m;
      const std::size_t n = co_await client_.async_read_some(buffer_.prepare(1024), with(ec));
      if (ec) co_return m;
      buffer_.commit(n);
    }
  }

  asio::awaitable<void> socks() {
    error_code ec;
    const auto greeting = co_await read_message(&socks5::read_greeting);
    if (greeting.parse != socks5::Parse::COMPLETE) co_return;
    buffer_.consume(greeting.size);
    const std::string methods = socks5::method_reply(greeting.no_authentication);
    co_await send_all(client_, methods, ec);
    if (ec || !greeting.no_authentication) co_return;

    const auto r = co_await read_message(&socks5::read_request);
    if (r.parse == socks5::Parse::INCOMPLETE) co_return;
    if (r.parse == socks5::Parse::INVALID) co_return co_await socks_reply(r.error);
    buffer_.consume(r.size);
    if (r.command != 1) co_return co_await socks_reply(socks5::kCommandNotSupported);
    const auto host = canonical_host(r.host);
    if (!host) co_return co_await socks_reply(socks5::kHostUnreachable);
    NetworkRequest request = make_request(NetworkRequest::Kind::SOCKS5, {*host, r.port});
    const NetworkAnswer verdict = co_await state_.ask(request);
    if (!verdict.allowed) co_return co_await socks_reply(socks5::kNotAllowed);
    Dialled d = co_await state_.dial(request);
    if (!d.stream) {
      co_return co_await socks_reply(d.refused              ? socks5::kNotAllowed
                                     : d.no_such_host       ? socks5::kHostUnreachable
                                     : d.connection_refused ? socks5::kConnectionRefused
                                                            : socks5::kGeneralFailure);
    }
    const std::string ok = socks5::reply(socks5::kSucceeded);
    co_await send_all(client_, ok, ec);
    if (ec) co_return;
    co_await tunnel(std::move(request), std::move(*d.stream));
  }

  asio::awaitable<void> socks_reply(unsigned char code) {
    const std::string reply = socks5::reply(code);
    error_code ec;
    co_await asio::async_write(client_, asio::buffer(reply), with(ec));
  }

  // --- Tunnels ------------------------------------------------------------------------------

  // The server's bytes flow at once (some protocols speak first); the client's first bytes
  // are held until it is clear they are no TLS ClientHello for another server.
  asio::awaitable<void> tunnel(NetworkRequest request, beast::tcp_stream upstream) {
    const std::string judged_host = request.host;
    auto t = std::make_shared<Tunnel>(state_, std::move(request), std::move(client_),
                                      std::move(upstream));
    t->start(false, true);
    std::string first(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    error_code ec;
    for (;;) {
      const ClientHello hello = read_client_hello(first);
      std::string refusal;
      if (hello.status == ClientHello::Status::MALFORMED) {
        refusal = "the TLS ClientHello could not be read";
      } else if (hello.status == ClientHello::Status::COMPLETE && hello.server_name &&
                 !same_host(*hello.server_name, judged_host)) {
        refusal = "the TLS ClientHello names another server (" + *hello.server_name +
                  ") than the one allowed";
      }
      if (!refusal.empty()) {
        state_.judge.refused(t->request(), refusal);
        error_code ignored;
        t->client().socket().close(ignored);
        t->upstream().socket().close(ignored);
        co_return;
      }
      if (hello.status != ClientHello::Status::INCOMPLETE) break;
      // A ClientHello once begun must be complete in time; before its first byte the client
      // may wait as long as it likes (the server may be the one to speak first).
      if (first.empty()) {
        t->client().expires_never();
      } else {
        t->client().expires_after(state_.options.request_timeout);
      }
      std::vector<char> more(16 * 1024);
      std::size_t n = 0;
      if (first.empty()) {
        // Without a time limit, so a wait for the socket and a read of what came.
        co_await t->client().socket().async_wait(tcp::socket::wait_read, with(ec));
        if (!ec) {
          const ssize_t got = receive_now(t->client(), asio::buffer(more));
          if (got > 0) {
            n = static_cast<std::size_t>(got);
          } else if (got == 0) {
            ec = asio::error::eof;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec.assign(errno, boost::system::system_category());
          } else {
            continue;  // woken without data
          }
        }
      } else {
        n = co_await t->client().async_read_some(asio::buffer(more), with(ec));
      }
      if (ec) {
        error_code ignored;
        if (ec == asio::error::eof && first.empty()) {
          t->upstream().socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else {
          t->upstream().socket().close(ignored);
          t->client().socket().close(ignored);
        }
        co_return;
      }
      first.append(more.data(), n);
    }
    t->client().expires_never();
    co_await send_all(t->upstream(), first, ec);
    if (ec) co_return;
    t->count_egress(first.size());
    t->start(true, true);
  }

  // --- Helpers ------------------------------------------------------------------------------

  NetworkRequest make_request(NetworkRequest::Kind kind, const Authority& a) {
    NetworkRequest r;
    r.id = state_.next_id();
    r.kind = kind;
    r.host = a.host;
    r.port = a.port;
    r.url = tunnel_url(a);
    return r;
  }

  ProxyState& state_;
  ConnectionCount count_;
  beast::tcp_stream client_;
  beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<void> proxy_connection(ProxyState& state, tcp::socket socket) {
  ProxyConnection connection(state, std::move(socket));
  co_await connection.run();
}

}  // namespace zelto::supervision
