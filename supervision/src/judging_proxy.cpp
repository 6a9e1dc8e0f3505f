#include "judging_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "address_scope.hpp"
#include "coroutines.hpp"  // first: see there
#include "dns_message.hpp"
#include "proxy_state.hpp"
#include "proxy_target.hpp"

namespace zelto::supervision {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// The family of a socket handed over, for Asio's assign().
int family_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return AF_INET;
  return s.ss_family;
}

// Asks the host's resolver, with the C library's settings, on the calling (worker) thread.
std::string host_resolver_answer(const std::string& query) {
  thread_local struct __res_state state {};
  thread_local bool ready = res_ninit(&state) == 0;
  if (!ready) return dns::error_reply(query, dns::kServerFailure);
  std::string answer(65536, '\0');
  const int n = res_nsend(
      &state, reinterpret_cast<const unsigned char*>(query.data()), static_cast<int>(query.size()),
      reinterpret_cast<unsigned char*>(answer.data()), static_cast<int>(answer.size()));
  if (n <= 0) return dns::error_reply(query, dns::kServerFailure);
  answer.resize(static_cast<std::size_t>(n));
  return answer;
}

// Accepts with accept4() rather than Asio's accept, so an accepted socket is non-blocking from
// the start: the proxy reads and answers it with plain non-blocking calls where it can, and
// Asio would otherwise spend a system call on each socket switching it over.
asio::awaitable<void> accept_loop(ProxyState& state, tcp::acceptor acceptor, bool dns) {
  const tcp protocol = family_of(acceptor.native_handle()) == AF_INET6 ? tcp::v6() : tcp::v4();
  const int listener = acceptor.native_handle();
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    boost::system::error_code ec;
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Out of descriptors or similar: wait a little instead of spinning.
      asio::steady_timer pause(state.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (state.connections >= state.options.max_connections) {
      ::close(fd);
      continue;
    }
    tcp::socket socket(state.io);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (dns) {
      asio::co_spawn(state.io, dns_tcp_connection(state, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(state.io, proxy_connection(state, std::move(socket)), asio::detached);
    }
    // Connections come one at a time: waiting again at once saves an accept4() that would
    // find nothing, and the wait reports a connection already queued just the same.
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

tcp::acceptor adopt_listener(ProxyState& state, int fd) {
  tcp::acceptor acceptor(state.io);
  acceptor.assign(family_of(fd) == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  // Accepted connections inherit it, so small answers (a tunnel's first bytes, an echo) go out
  // at once instead of waiting for the acknowledgement of what was sent before; set here once
  // instead of on every connection.
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  // accept4() must not wait for the next connection (the socket may come blocking).
  acceptor.non_blocking(true);
  // Every client of the proxy and of the resolver speaks first: a connection is handed over
  // only once its request has arrived, so the proxy wakes once for it (not for the handshake
  // and again for the request) and finds the request there when it accepts. A client that
  // never sends is handed over after about this long and then meets the request time limit.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(state.options.request_timeout);
  const int defer = static_cast<int>(std::max<std::chrono::seconds::rep>(1, seconds.count()));
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  return acceptor;
}

}  // namespace

ProxyState::ProxyState(NetworkJudge& judge_, ProxyOptions options_)
    : judge(judge_), options(std::move(options_)), work_(asio::make_work_guard(io)) {
  thread_ = std::thread([this] { io.run(); });
}

ProxyState::~ProxyState() {
  {
    std::lock_guard lock(liveness_->mutex);
    liveness_->alive = false;
  }
  work_.reset();
  io.stop();
  thread_.join();
  lookups_.stop();
  lookups_.join();
  waiting_.clear();
  io_owner.reset();
}

RelayPipe::~RelayPipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

bool RelayPipe::open() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Larger than the default, so one splice moves more; refused (the default then holds) once
  // this user's pipes take more than the system lets them.
  ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kRelayPipeBytes));
  return true;
}

std::unique_ptr<RelayPipe> ProxyState::take_pipe() {
  if (!spare_pipes_.empty()) {
    std::unique_ptr<RelayPipe> pipe = std::move(spare_pipes_.back());
    spare_pipes_.pop_back();
    return pipe;
  }
  auto pipe = std::make_unique<RelayPipe>();
  if (!pipe->open()) return nullptr;
  return pipe;
}

void ProxyState::give_back(std::unique_ptr<RelayPipe> pipe) {
  // Few are kept: an idle pipe still counts against its user's share of pipe memory.
  constexpr std::size_t kSparePipes = 8;
  if (pipe && pipe->empty() && spare_pipes_.size() < kSparePipes) {
    spare_pipes_.push_back(std::move(pipe));
  }
}

asio::awaitable<NetworkAnswer> ProxyState::ask(NetworkRequest request) {
  // Most answers are given inside the judge call itself: those are taken as they are, without
  // a deadline or a trip through the queue, which each cost the connection system calls.
  auto slot = std::make_shared<AnswerSlot>();
  slot->ticket = ++last_ticket_;
  auto liveness = liveness_;
  judge.judge(request, [this, liveness, slot](NetworkAnswer a) {
    std::lock_guard lock(liveness->mutex);
    if (!liveness->alive) return;
    {
      std::lock_guard taken(slot->mutex);
      if (!slot->waiting) {
        if (!slot->early) slot->early = std::move(a);  // the first answer stands
        return;
      }
    }
    asio::post(io, [this, ticket = slot->ticket, a = std::move(a)]() mutable {
      answer(ticket, std::move(a));
    });
  });
  {
    std::lock_guard taken(slot->mutex);
    if (slot->early) {
      const NetworkAnswer early = std::move(*slot->early);
      co_return early;
    }
    slot->waiting = true;
  }
  // A later answer is posted to this thread, so it cannot arrive before the wait is registered.
  const NetworkAnswer late = co_await wait_for_answer(slot->ticket, std::move(request));
  co_return late;
}

asio::awaitable<NetworkAnswer> ProxyState::wait_for_answer(std::uint64_t ticket,
                                                           NetworkRequest request) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(NetworkAnswer)>(
      [this, ticket, request = std::move(request)](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Waiting& w = waiting_[ticket];
        w.resume = [shared](NetworkAnswer a) { (*shared)(std::move(a)); };
        // Without an answer in time the request is refused, and the judge is told so.
        w.deadline = std::make_shared<asio::steady_timer>(io, options.answer_timeout);
        w.deadline->async_wait([this, ticket, request](boost::system::error_code ec) {
          if (ec || waiting_.count(ticket) == 0) return;
          judge.unanswered(request);
          answer(ticket, {false, "no answer in time"});
        });
      },
      asio::use_awaitable);
}

void ProxyState::answer(std::uint64_t ticket, NetworkAnswer a) {
  const auto it = waiting_.find(ticket);
  if (it == waiting_.end()) return;  // answered already (or too late): the first answer stands
  Waiting w = std::move(it->second);
  waiting_.erase(it);
  w.deadline->cancel();
  w.resume(std::move(a));
}

asio::awaitable<std::string> ProxyState::ask_host_resolver(std::string query) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [this, query = std::move(query)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(lookups_, [this, shared, query = std::move(query)] {
          std::string reply = host_resolver_answer(query);
          asio::post(io,
                     [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<Dialled> ProxyState::dial(const NetworkRequest& request) {
  Dialled result;
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(request.host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else if (options.name_map) {
    if (const auto it = options.name_map->find(request.host); it != options.name_map->end()) {
      addresses = it->second;
    }
  } else {
    tcp::resolver resolver(io);
    const auto found = co_await resolver.async_resolve(
        request.host, std::to_string(request.port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
    }
  }
  if (addresses.empty()) {
    result.failure = "no address found for " + request.host;
    result.no_such_host = true;
    co_return result;
  }

  std::vector<tcp::endpoint> endpoints;
  std::string internal;
  for (const auto& a : addresses) {
    const AddressScope scope = scope_of(a);
    if (scope != AddressScope::PUBLIC && !judge.internal_address_allowed(request, a)) {
      if (internal.empty()) {
        internal = "destination " + a.to_string() + " is a " + std::string(to_string(scope)) +
                   " address the policy does not name";
      }
      continue;
    }
    endpoints.emplace_back(a, request.port);
  }
  if (endpoints.empty()) {
    judge.refused(request, internal);
    result.failure = internal;
    result.refused = true;
    co_return result;
  }
  const auto until = std::chrono::steady_clock::now() + options.connect_timeout;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket socket(io);
    ec = co_await connect_to(socket, endpoint, until);
    if (!ec) {
      result.stream.emplace(std::move(socket));
      co_return result;
    }
    if (ec == asio::error::timed_out) break;  // no time left for the other addresses
  }
  result.failure = "cannot connect to " + request.host + ": " + ec.message();
  result.connection_refused = ec == asio::error::connection_refused;
  co_return result;
}

asio::awaitable<boost::system::error_code> ProxyState::connect_to(
    tcp::socket& socket, const tcp::endpoint& endpoint,
    std::chrono::steady_clock::time_point until) {
  using boost::system::error_code;
  const auto failed = [] { return error_code(errno, boost::system::system_category()); };
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_TCP);
  if (fd < 0) co_return failed();
  // Before the handshake, so the first bytes relayed (a request, a ClientHello) go at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  // On this machine and nearby the handshake is usually over before connect() returns; a
  // second connect() says so (EISCONN), and the wait through the reactor is saved.
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return failed();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
      errno == EISCONN) {
    co_return ec;
  }
  if (errno != EALREADY && errno != EINPROGRESS) co_return failed();

  // Still under way: wait until the socket can be written, or the deadline shuts it.
  struct Watch {
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer deadline(io, until);
  deadline.async_wait([watch, fd](error_code e) {
    if (e || watch->done) return;  // the wait ended first: `fd` may belong to a tunnel now
    watch->expired = true;
    ::shutdown(fd, SHUT_RDWR);  // ends the wait below
  });
  co_await socket.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  deadline.cancel();
  if (watch->expired) co_return asio::error::timed_out;
  if (ec) co_return ec;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return failed();
  co_return error_code(error, boost::system::system_category());
}

JudgingProxy::JudgingProxy(NetworkJudge& judge, ProxyOptions options)
    : state_(std::make_unique<ProxyState>(judge, std::move(options))) {}

JudgingProxy::~JudgingProxy() = default;

namespace {

// Starts serving a socket handed over; a socket Asio cannot take is closed.
template <typename Start>
void adopt(ProxyState& s, int fd, Start start) {
  asio::post(s.io, [&s, fd, start] {
    try {
      start(s, fd);
    } catch (const std::exception&) {
      ::close(fd);
    }
  });
}

}  // namespace

void JudgingProxy::serve_proxy(int tcp_listener) {
  adopt(*state_, tcp_listener, [](ProxyState& s, int fd) {
    asio::co_spawn(s.io, accept_loop(s, adopt_listener(s, fd), false), asio::detached);
  });
}

void JudgingProxy::serve_dns_tcp(int tcp_listener) {
  adopt(*state_, tcp_listener, [](ProxyState& s, int fd) {
    asio::co_spawn(s.io, accept_loop(s, adopt_listener(s, fd), true), asio::detached);
  });
}

void JudgingProxy::serve_dns_udp(int udp_socket) {
  adopt(*state_, udp_socket,
        [](ProxyState& s, int fd) { asio::co_spawn(s.io, dns_udp_loop(s, fd), asio::detached); });
}

}  // namespace zelto::supervision
