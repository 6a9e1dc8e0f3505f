// The HTTP frame on Boost.Beast: accept, read one request under a deadline, run its handler,
// write the reply, close. Everything runs on the io_context's one thread, so handlers run
// one at a time while slow clients wait asynchronously without holding anybody up.
#include "zelto/console/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

#include "context.hpp"
#include "frame.hpp"
#include "handler.hpp"
#include "peer_check.hpp"
#include "routes.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/version.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A body is read in pieces of at most this size.
constexpr std::size_t kBodyPiece = 256 * 1024;
const std::string kServerName = std::string("ZeltoDuvero/") + common::kVersion;
// After the reply, what the client still sends is read and dropped for at most this long,
// so closing with unread input does not reset the connection before the reply arrives.
constexpr std::chrono::seconds kLingerDeadline{2};

// "Sat, 12 Dec 2026 11:30:00 GMT", formatted once per second.
const std::string& http_date() {
  static std::time_t cached_second = 0;
  static std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buffer;
    cached_second = now;
  }
  return cached;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, int server_port, ConsoleContext& context)
      : stream_(std::move(socket)), frame_(context, server_port), context_(context) {}

  void start() {
    // Who is connecting is known from the socket alone: other users and the supervised agent
    // are answered at once, before any of their bytes is read or any time is spent on them.
    if (auto refusal = check_peer()) return send(std::move(*refusal));
    stream_.expires_after(DashboardServer::kRequestDeadline);
    http::async_read_header(
        stream_, buffer_, frame_.parser(),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

 private:
  void on_header(beast::error_code ec) {
    const auto held = buffer_.data();
    auto step = frame_.after_header(
        ec, std::string_view(static_cast<const char*>(held.data()), held.size()));
    switch (step.kind) {
      case RequestFrame::Step::Kind::CLOSE:
        return close();
      case RequestFrame::Step::Kind::REPLY:
        return send(std::move(step.reply));
      case RequestFrame::Step::Kind::RESPOND:
        return send(frame_.respond(std::nullopt));
      case RequestFrame::Step::Kind::READ_BODY:
        return read_body(static_cast<std::size_t>(step.body_length));
    }
  }

  // Refuses clients that must not use the console, before anything they send is read.
  std::optional<HttpReply> check_peer() {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    const auto local = ec ? tcp::endpoint() : stream_.socket().local_endpoint(ec);
    if (ec || !remote.address().is_v4()) return json_error(403, "Cannot identify the client");
    std::optional<PeerSocket> peer;
    try {
      peer = lookup_peer_socket(remote.address().to_v4().to_uint(), remote.port(),
                                local.address().to_v4().to_uint(), local.port());
    } catch (const std::exception& e) {
      return json_error(403, std::string("Cannot verify the connecting user: ") + e.what());
    }
    // Any user of the machine can reach the loopback port; only the console's own user may
    // read the token and act through it.
    if (!peer || peer->uid != ::geteuid()) {
      return json_error(403, "Connections from other users of this machine are not allowed");
    }
    // The supervised agent runs as the same user: it must not steer its own supervision.
    if (socket_belongs_to_active_run(context_, peer->inode)) {
      return json_error(403, "Requests from the supervised agent are not allowed");
    }
    return std::nullopt;
  }

  // The body grows as its bytes arrive, never ahead of them: a client that declares a large
  // body and sends little holds only what it sent.
  void read_body(std::size_t length) {
    length_ = length;
    const auto buffered = buffer_.data();
    const std::size_t take = std::min(length, buffered.size());
    body_.append(static_cast<const char*>(buffered.data()), take);
    buffer_.consume(take);
    if (body_.size() == length) return on_body();
    // Large uploads get more time, about one second per MiB beyond the base deadline.
    stream_.expires_after(DashboardServer::kRequestDeadline + std::chrono::seconds(length >> 20));
    read_body_more();
  }

  void read_body_more() {
    const std::size_t have = body_.size();
    const std::size_t piece = std::min(length_ - have, kBodyPiece);
    body_.resize(have + piece);
    stream_.async_read_some(asio::buffer(body_.data() + have, piece),
                            [self = shared_from_this(), have](beast::error_code ec, std::size_t n) {
                              self->body_.resize(have + n);
                              if (ec) {
                                // The client hung up (or stalled) before sending what it declared:
                                // nothing is scanned or recorded.
                                return self->send(json_error(
                                    400, "Request body incomplete (" + std::to_string(have + n) +
                                             " of " + std::to_string(self->length_) + " bytes)"));
                              }
                              if (self->body_.size() == self->length_) return self->on_body();
                              self->read_body_more();
                            });
  }

  void on_body() { send(frame_.respond(std::move(body_))); }

  void send(HttpReply reply) {
    response_.version(10);
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::server, kServerName);
    response_.set(http::field::date, http_date());
    for (auto& [name, value] : reply.headers) response_.insert(name, value);
    response_.body() = std::move(reply.body);
    stream_.expires_after(DashboardServer::kRequestDeadline);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->linger(); });
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerDeadline);
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger_more();
                            });
  }

  void linger_more() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger_more();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kFrameHeaderLimit + 4096};
  RequestFrame frame_;
  std::size_t length_ = 0;  // the body's declared length
  std::string body_;
  http::response<http::string_body> response_;
  std::array<char, 4096> drain_{};
  ConsoleContext& context_;
};

}  // namespace

PortChoice choose_port(int start, int max_tries) {
  PortChoice choice;
  // Ports end at 65535: a larger number would wrap in the socket address (65536 is port 0,
  // which binds anywhere) while the banner showed the number as asked.
  const int last = std::min(start + max_tries - 1, 65535);
  for (int port = start; port <= last; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      choice.refused.push_back({port, std::strerror(errno)});
      continue;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(fd);
    if (bound) {
      choice.port = port;
      return choice;
    }
    choice.refused.push_back({port, error == EADDRINUSE
                                        ? std::string("another program is listening on it")
                                        : std::string(std::strerror(error))});
  }
  throw Error("No free port found in range " + std::to_string(start) + "-" + std::to_string(last));
}

int find_free_port(int start, int max_tries) {
  return choose_port(start, max_tries).port;
}

std::string port_note(const PortChoice& choice) {
  if (choice.refused.empty()) return {};
  const auto& first = choice.refused.front();
  std::string note = "Port " + std::to_string(first.first) + " was not free (" + first.second + ")";
  if (choice.refused.size() > 1) {
    note += ", nor " + std::to_string(choice.refused.size() - 1) + " port" +
            (choice.refused.size() == 2 ? "" : "s") + " after it";
  }
  return note + ": the console took port " + std::to_string(choice.port) + ".";
}

DashboardServer::DashboardServer(int port)
    : context_(std::make_unique<ConsoleContext>(ConsoleContext::with_scanner())),
      acceptor_(
          io_, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port))) {
  port_ = acceptor_.local_endpoint().port();
  accept_next();
}

void DashboardServer::accept_next() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or a similar passing shortage: try again shortly instead of
      // spinning on the same error.
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept_next(); });
      return;
    }
    std::make_shared<Session>(std::move(socket), port_, *context_)->start();
    accept_next();
  });
}

DashboardServer::~DashboardServer() = default;

void DashboardServer::run() {
  io_.run();
}

void DashboardServer::stop() {
  io_.stop();
}

std::string dashboard_banner(const std::string& url, const std::string& token,
                             const std::string& note) {
  const std::string rule(56, '=');
  return "\n" + rule + "\n  ZELTO RUVIVA \u2014 Dashboard\n" + rule + "\n\n  URL:    " + url +
         (note.empty() ? std::string() : "\n  Note:   " + note) +
         "\n  Token:  " + token.substr(0, 12) +
         "...\n\n  Open the URL above in your browser.\n"
         "  Press Ctrl+C to stop the server.\n\n" +
         rule + "\n\n";
}

namespace {

// Hands the URL to the desktop's opener through a shell that backgrounds it and exits at
// once, so nothing here waits on the browser; every failure is silent.
void open_in_browser(const std::string& url) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string script = "xdg-open \"$1\" >/dev/null 2>&1 &";
  std::string sh = "/bin/sh", dash_c = "-c", name = "zelto-open";
  std::string url_arg = url;
  char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(), url_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

void run_dashboard(int port, bool open_browser) {
  const PortChoice choice = choose_port(port);
  const int actual_port = choice.port;
  const std::string url = "http://127.0.0.1:" + std::to_string(actual_port);
  DashboardServer server(actual_port);
  server.context().session_token = common::base64url_nopad(common::random_bytes(32));

  // Ctrl+C is delivered through the io_context: the message is printed and the server
  // stopped on the server thread, outside any signal handler. Installed before the banner,
  // so a Ctrl+C that follows the banner can never kill the process instead.
  asio::signal_set signals(server.io_context(), SIGINT);
  signals.async_wait([&server](beast::error_code ec, int) {
    if (ec) return;
    std::cout << "\n  Shutting down dashboard..." << std::endl;
    server.stop();
  });

  // Runs started from the page find an enclosure waiting for them.
  supervision::prepare_sandbox(true);

  std::cout << dashboard_banner(url, server.context().session_token, port_note(choice))
            << std::flush;
  if (open_browser) open_in_browser(url);

  std::thread serving([&server] { server.run(); });
  serving.join();
}

}  // namespace zelto::console
