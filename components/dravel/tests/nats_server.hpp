// A real nats-server with JetStream for tests and benchmarks: listens on 127.0.0.1 only, keeps
// its store in a folder the caller owns, and can be stopped and started again on the same port
// with the same store (what a server restart looks like to the shields).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef ZELTO_NATS_SERVER
#define ZELTO_NATS_SERVER "/usr/sbin/nats-server"
#endif

namespace zelto::testing {

class NatsServer {
 public:
  static bool available() { return ::access(ZELTO_NATS_SERVER, X_OK) == 0; }

  // `folder` holds the store, the log and the ports file; the first start picks a free port.
  explicit NatsServer(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "store");
    start();
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void start() {
    if (pid_ > 0) return;
    const std::string store = (folder_ / "store").string();
    const std::string log = (folder_ / "server.log").string();
    const std::string ports = (folder_ / "ports").string();
    std::filesystem::create_directories(ports);
    const std::string port_arg = port_ == 0 ? "-1" : std::to_string(port_);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(ZELTO_NATS_SERVER, "nats-server", "-js", "-sd", store.c_str(), "-a", "127.0.0.1",
              "-p", port_arg.c_str(), "--ports_file_dir", ports.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    if (port_ == 0) port_ = read_port(ports, pid);
    wait_listening();
  }

  // Stops the server (SIGTERM) and waits for it; clients see the connection drop.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // The server writes nats-server_<pid>.ports holding {"client": ["nats://127.0.0.1:PORT"]}.
  int read_port(const std::string& ports, pid_t pid) {
    const auto file =
        std::filesystem::path(ports) / ("nats-server_" + std::to_string(pid) + ".ports");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const std::regex pattern(R"(127\.0\.0\.1:(\d+))");
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch m;
      if (std::regex_search(text, m, pattern)) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nats-server wrote no ports file; see " +
                             (folder_ / "server.log").string());
  }

  void wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nats-server did not listen; see " +
                             (folder_ / "server.log").string());
  }

  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zelto::testing
