// The agent's only way out of its enclosure: an HTTP proxy (absolute-form requests and
// CONNECT) and a SOCKS5 proxy (host names kept as names) on one listening socket, and a DNS
// resolver (UDP and TCP), all served on sockets the enclosure made inside its network and
// handed over. Every connection and every name lookup is put to a NetworkJudge before
// anything leaves; only an allowed connection is dialled, by the proxy itself, after it
// resolved the name itself.
//
// Refused without asking the judge again: a CONNECT or SOCKS tunnel whose TLS ClientHello
// names another server than the one judged, a plain request whose Host header names another
// server than its target, and a destination in the loopback, private or link-local ranges
// (the console included) that the judge does not name explicitly. Refused without asking the
// judge at all: a lookup of a name no host can have. Each refusal is reported to the judge.
//
// Threads: the proxy runs one thread of its own. The judge is called on that thread and may
// answer from any thread, at once or later (a request without an answer in time is refused);
// the proxy must not be destroyed from inside a judge call. Destroying the proxy closes every
// connection; answers that come later are dropped.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelto::supervision {

// One connection or lookup an agent asked for.
struct NetworkRequest {
  enum class Kind { HTTP, CONNECT, SOCKS5, DNS };
  std::uint64_t id = 0;  // unique within one proxy
  Kind kind = Kind::HTTP;
  std::string host;  // canonical host or IP literal; for DNS, the name asked for
  std::uint16_t port = 0;
  std::string url;             // what is judged: the URL of the connection, or the name for DNS
  std::string method;          // HTTP only
  std::uint16_t dns_type = 0;  // DNS only
};

struct NetworkAnswer {
  bool allowed = false;
  std::string reason;  // shown to the agent on a refusal
};

class NetworkJudge {
 public:
  virtual ~NetworkJudge() = default;
  // Decides on `request`; `decide` must be called exactly once, from any thread, and within a
  // bounded time (the proxy holds the agent's connection meanwhile).
  virtual void judge(const NetworkRequest& request, std::function<void(NetworkAnswer)> decide) = 0;
  // True when the policy names `address` itself, so an allowed request may reach it although
  // it is on this machine or a local network.
  virtual bool internal_address_allowed(const NetworkRequest& request,
                                        const boost::asio::ip::address& address) = 0;
  // A request the proxy refused itself (see above), with the reason.
  virtual void refused(const NetworkRequest& request, const std::string& reason) = 0;
  // No answer came within the proxy's answer time: the request is refused.
  virtual void unanswered(const NetworkRequest& request) = 0;
  // Bytes an allowed connection relayed since its last report (sent by the agent, received by
  // it): every `traffic_report_bytes` the agent sends, and once more when it closes (`final`).
  // False cuts the connection.
  virtual bool traffic(const NetworkRequest& request, std::uint64_t egress, std::uint64_t ingress,
                       bool final) = 0;
};

using NameMap = std::map<std::string, std::vector<boost::asio::ip::address>>;

struct ProxyOptions {
  // When set, names are answered from this map only (by the resolver and by the proxy's own
  // dialling), and nothing is ever asked of the host's resolver. Keys are canonical hosts.
  std::optional<NameMap> name_map;
  // How long an agent may take to send a request or a ClientHello.
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // How long a request waits for the judge's answer before it is refused.
  std::chrono::milliseconds answer_timeout{60000};
  // How much an agent may send on one connection between two traffic reports.
  std::uint64_t traffic_report_bytes = 1 << 20;
  std::size_t max_connections = 512;
  std::uint32_t dns_ttl = 5;  // for answers from the name map
};

class JudgingProxy {
 public:
  JudgingProxy(NetworkJudge& judge, ProxyOptions options);
  ~JudgingProxy();
  JudgingProxy(const JudgingProxy&) = delete;  // owns a thread and sockets
  JudgingProxy& operator=(const JudgingProxy&) = delete;

  // Each takes ownership of a listening (TCP) or bound (UDP) socket.
  void serve_proxy(int tcp_listener);
  void serve_dns_udp(int udp_socket);
  void serve_dns_tcp(int tcp_listener);

 private:
  std::unique_ptr<struct ProxyState> state_;
};

}  // namespace zelto::supervision
