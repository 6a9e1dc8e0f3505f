// The enclosure's resolver: every query is judged as a lookup of its name; an allowed name is
// answered from the name map or by the host's resolver, every other name gets NXDOMAIN.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "coroutines.hpp"  // first: see there
#include "dns_message.hpp"
#include "proxy_state.hpp"
#include "proxy_target.hpp"

namespace zelto::supervision {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

auto with(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// The answer to one query message.
asio::awaitable<std::string> answer(ProxyState& state, std::string message) {
  const auto query = dns::read_query(message);
  if (!query) co_return dns::error_reply(message, dns::kFormatError);
  NetworkRequest request;
  request.id = state.next_id();
  request.kind = NetworkRequest::Kind::DNS;
  const auto canonical = canonical_host(query->name);
  request.host = canonical.value_or(query->name);
  request.url = request.host;
  request.port = 53;
  request.dns_type = query->type;
  if (!canonical) {
    // A name no host can have ("github.com/.evil.example", bytes written escaped): refused
    // without asking. The policy reads a host from the front of such a text up to its first
    // "/", "?", "#" or "\", so it could allow a name the host's resolver would then look up
    // under another domain, carrying whatever the labels hold.
    state.judge.refused(request, "the name holds characters no host name can hold");
    co_return dns::error_reply(message, dns::kNameError);
  }
  const NetworkAnswer verdict = co_await state.ask(request);
  if (!verdict.allowed) co_return dns::error_reply(message, dns::kNameError);
  if (state.options.name_map) {
    const auto it = state.options.name_map->find(*canonical);
    if (it == state.options.name_map->end()) co_return dns::error_reply(message, dns::kNameError);
    co_return dns::address_reply(message, it->second, state.options.dns_ttl);
  }
  co_return co_await state.ask_host_resolver(std::move(message));
}

asio::awaitable<void> answer_datagram(ProxyState& state, udp::socket& socket, udp::endpoint from,
                                      std::string message) {
  const std::string reply = co_await answer(state, std::move(message));
  error_code ec;
  co_await socket.async_send_to(asio::buffer(reply), from, with(ec));
}

}  // namespace

asio::awaitable<void> dns_udp_loop(ProxyState& state, int fd) {
  udp::socket socket(state.io);
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  socket.assign(s.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd);
  std::vector<char> buffer(65536);
  for (;;) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from, with(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Each query is answered on its own, so one that waits for the operator holds up no other.
    asio::co_spawn(state.io, answer_datagram(state, socket, from, std::string(buffer.data(), n)),
                   asio::detached);
  }
}

asio::awaitable<void> dns_tcp_connection(ProxyState& state, tcp::socket socket) {
  // Counted with the proxy's connections, and each query (and the wait for it) must come in
  // the request time: connections that stay silent would otherwise pile up without end and
  // take every descriptor of the shield's process.
  const ConnectionCount count(state);
  boost::beast::tcp_stream stream(std::move(socket));
  // Queries on one connection are answered in order, each framed by its two-byte length.
  for (;;) {
    error_code ec;
    unsigned char length[2];
    stream.expires_after(state.options.request_timeout);
    co_await asio::async_read(stream, asio::buffer(length), with(ec));
    if (ec) co_return;
    std::string message((length[0] << 8) | length[1], '\0');
    co_await asio::async_read(stream, asio::buffer(message), with(ec));
    if (ec) co_return;
    stream.expires_never();  // the judge may take its time
    const std::string reply = co_await answer(state, std::move(message));
    const unsigned char reply_length[2] = {static_cast<unsigned char>(reply.size() >> 8),
                                           static_cast<unsigned char>(reply.size() & 0xff)};
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(reply_length),
                                                     asio::buffer(reply)};
    stream.expires_after(state.options.request_timeout);
    co_await asio::async_write(stream, parts, with(ec));
    if (ec) co_return;
  }
}

}  // namespace zelto::supervision
