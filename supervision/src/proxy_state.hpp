// Inside the judging proxy: the state its connections share, and the steps they have in
// common (asking the judge, finding and dialling a destination). Used only on the proxy's own
// thread, except where noted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "coroutines.hpp"  // first: see there
#include "judging_proxy.hpp"

namespace zelto::supervision {

struct Dialled {
  std::optional<boost::beast::tcp_stream> stream;
  // Why not, when there is no stream: for the agent, and whether the policy refused the
  // address (then already reported to the judge).
  std::string failure;
  bool refused = false;
  bool no_such_host = false;
  bool connection_refused = false;
};

// How much a relay pipe holds.
inline constexpr std::size_t kRelayPipeBytes = 1024 * 1024;

// A pipe between two sockets, so the kernel moves a tunnel's bytes without copying them
// through the proxy (splice). Kept by the proxy between tunnels when it is handed back empty:
// making one (and sizing it) costs a tunnel several system calls.
class RelayPipe {
 public:
  RelayPipe() = default;
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
  ~RelayPipe();
  // False when no pipe can be had (out of descriptors): the relay then copies.
  bool open();
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Whether every byte put in has been taken out again.
  bool empty() const { return held_ == 0; }
  void put(std::size_t n) { held_ += n; }
  void took(std::size_t n) { held_ -= n; }

 private:
  int fds_[2] = {-1, -1};
  std::size_t held_ = 0;
};

struct ProxyState {
  ProxyState(NetworkJudge& judge, ProxyOptions options);
  ~ProxyState();

  // Puts `request` to the judge and resumes with its answer.
  boost::asio::awaitable<NetworkAnswer> ask(NetworkRequest request);
  // The addresses of an allowed request's host, the permitted ones dialled in turn.
  boost::asio::awaitable<Dialled> dial(const NetworkRequest& request);
  // Sends a DNS query to the host's resolver on a worker thread; the raw answer.
  boost::asio::awaitable<std::string> ask_host_resolver(std::string query);

  std::uint64_t next_id() { return ++last_id; }

  // An open relay pipe (a kept one when there is one); null when none can be had.
  std::unique_ptr<RelayPipe> take_pipe();
  // Keeps `pipe` for a later tunnel if it is empty and there is room.
  void give_back(std::unique_ptr<RelayPipe> pipe);

  // Ended explicitly in the destructor, while every other member is still there for the
  // connections that are destroyed with it.
  std::unique_ptr<boost::asio::io_context> io_owner = std::make_unique<boost::asio::io_context>(1);
  boost::asio::io_context& io = *io_owner;
  NetworkJudge& judge;
  const ProxyOptions options;
  std::size_t connections = 0;

 private:
  // Connects `socket` to `endpoint`, giving up at `until` (timed_out).
  boost::asio::awaitable<boost::system::error_code> connect_to(
      boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
      std::chrono::steady_clock::time_point until);
  // Waits for an answer the judge gives later, with the proxy's deadline.
  boost::asio::awaitable<NetworkAnswer> wait_for_answer(std::uint64_t ticket,
                                                        NetworkRequest request);
  void answer(std::uint64_t ticket, NetworkAnswer judgement);

  struct Liveness {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  std::uint64_t last_id = 0;
  std::uint64_t last_ticket_ = 0;
  // Where the judge's answer to one request lands; the judge may answer from any thread.
  struct AnswerSlot {
    std::mutex mutex;
    std::optional<NetworkAnswer> early;  // given before the judge call returned
    bool waiting = false;                // the request waits in waiting_ under `ticket`
    std::uint64_t ticket = 0;
  };
  struct Waiting {
    std::function<void(NetworkAnswer)> resume;
    std::shared_ptr<boost::asio::steady_timer> deadline;
  };
  std::map<std::uint64_t, Waiting> waiting_;  // by ticket
  std::vector<std::unique_ptr<RelayPipe>> spare_pipes_;
  boost::asio::thread_pool lookups_{1};
  std::thread thread_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// Counts an open connection of the proxy or the resolver while it lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(ProxyState& s) : state_(s) { ++state_.connections; }
  ~ConnectionCount() { --state_.connections; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  ProxyState& state_;
};

// The coroutines of one accepted proxy connection and of the resolver.
boost::asio::awaitable<void> proxy_connection(ProxyState& state,
                                              boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> dns_udp_loop(ProxyState& state, int fd);
boost::asio::awaitable<void> dns_tcp_connection(ProxyState& state,
                                                boost::asio::ip::tcp::socket socket);

}  // namespace zelto::supervision
