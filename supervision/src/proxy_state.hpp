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

  // Ended explicitly in the destructor, while every other member is still there for the
  // connections that are destroyed with it.
  std::unique_ptr<boost::asio::io_context> io_owner = std::make_unique<boost::asio::io_context>(1);
  boost::asio::io_context& io = *io_owner;
  NetworkJudge& judge;
  const ProxyOptions options;
  std::size_t connections = 0;

 private:
  void answer(std::uint64_t ticket, NetworkAnswer judgement);

  struct Liveness {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  std::uint64_t last_id = 0;
  std::uint64_t last_ticket_ = 0;
  struct Waiting {
    std::function<void(NetworkAnswer)> resume;
    std::shared_ptr<boost::asio::steady_timer> deadline;
  };
  std::map<std::uint64_t, Waiting> waiting_;  // by ticket
  boost::asio::thread_pool lookups_{1};
  std::thread thread_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// The coroutines of one accepted proxy connection and of the resolver.
boost::asio::awaitable<void> proxy_connection(ProxyState& state,
                                              boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> dns_udp_loop(ProxyState& state, int fd);
boost::asio::awaitable<void> dns_tcp_connection(ProxyState& state,
                                                boost::asio::ip::tcp::socket socket);

}  // namespace zelto::supervision
