// The console's HTTP server and its entry operation.
//
//   zelto::console::run_dashboard(8080, /*open_browser=*/true);  // returns after Ctrl+C
//
// One io_context thread accepts connections and runs every request handler, one at a
// time; each connection carries one HTTP/1.0 request and is read asynchronously under a
// deadline, so a slow or idle client never holds up the others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelto::console {

struct ConsoleContext;

// The first port from `start` to start + max_tries - 1 (never past 65535) that can be bound on
// 127.0.0.1, and why each port before it could not be (in order); throws zelto::Error "No free
// port found in range START-END" when none can.
struct PortChoice {
  int port = 0;
  std::vector<std::pair<int, std::string>> refused;
};
PortChoice choose_port(int start = 8080, int max_tries = 20);
// choose_port(...).port.
int find_free_port(int start = 8080, int max_tries = 20);
// One sentence for the banner when the asked port was not the one taken ("" when it was):
// "Port 8080 was not free (another program is listening on it): the console took port 8081."
std::string port_note(const PortChoice& choice);

// The console server on 127.0.0.1. The constructor binds and listens (throws on failure);
// `run` serves on the calling thread until `stop`, which any thread may call.
class DashboardServer {
 public:
  // Port 0 lets the system choose (tests).
  explicit DashboardServer(int port);
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  ~DashboardServer();

  int port() const { return port_; }
  boost::asio::io_context& io_context() { return io_; }
  // What the console keeps between requests (token, history, scanner, current run). Touch it
  // only before run() or from the server's thread.
  ConsoleContext& context() { return *context_; }
  void run();
  void stop();

  // How long one connection may take to deliver its request.
  static constexpr std::chrono::seconds kRequestDeadline{10};

 private:
  void accept_next();

  std::unique_ptr<ConsoleContext> context_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
};

// The banner printed when the console starts, for this URL and token; a non-empty `note`
// (port_note) gets a line of its own under the URL.
std::string dashboard_banner(const std::string& url, const std::string& token,
                             const std::string& note = "");

// Starts the console: a fresh session token, the first free port from `port`, the banner,
// the browser (when `open_browser` and a desktop is present), then serves until SIGINT.
// Returns after the server has stopped. Throws when no port is free or binding fails.
void run_dashboard(int port = 8080, bool open_browser = true);

}  // namespace zelto::console
