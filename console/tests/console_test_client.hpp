// A real HTTP client and a console server on a free port with a private HOME and TMPDIR, for
// the frame's API tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/components/vindle.hpp"
#include "zelto/console/server.hpp"

namespace zelto::console::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (common::ascii_lower(n) == common::ascii_lower(name)) return v;
    }
    return {};
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::string error() const { return json().value("error", std::string("<no error key>")); }
};

// Sends `bytes` as they are and reads one reply; the socket times out after 5 seconds so a
// stuck server fails the test instead of hanging it.
inline Response send_raw(int port, const std::string& bytes, bool half_close = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  timeval timeout{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  asio::write(socket, asio::buffer(bytes));
  if (half_close) socket.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // On Linux a socket call with a receive timeout fails with EINTR when the process was stopped
  // and continued (job control), even without a signal handler; the parser resumes where the
  // interrupted read left off.
  beast::error_code ec;
  do {
    ec = {};
    http::read(socket, buffer, parser, ec);
  } while (ec == asio::error::interrupted);
  if (ec) throw beast::system_error(ec);
  Response r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = parser.get().body();
  return r;
}

// A scanner whose answers the test decides; it records what it was asked.
class FakeScanner : public components::InputScanner {
 public:
  components::ScanResult result;
  std::string failure;  // non-empty: every scan throws this
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> file_names;     // base names of the scanned paths
  std::vector<std::string> file_contents;  // read while the file exists

  components::ScanResult scan_file(const std::string& path) override {
    file_names.push_back(std::filesystem::path(path).filename().string());
    std::ifstream in(path, std::ios::binary);
    file_contents.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    return answer();
  }
  components::ScanResult scan_url(const std::string& url) override {
    urls.push_back(url);
    return answer();
  }
  components::ScanResult scan_command(const std::vector<std::string>& words) override {
    commands.push_back(words);
    return answer();
  }

 private:
  components::ScanResult answer() {
    if (!failure.empty()) throw FileError(failure);
    return result;
  }
};

inline std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A console on a free port with its own HOME and TMPDIR, a known token and a fake scanner.
class ConsoleServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "test-session-token-0123456789";

  void SetUp() override {
    root_ = make_temp_dir("zelto_console_test_");
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_);
    saved_home_ = getenv_or_empty("HOME");
    saved_tmpdir_ = getenv_or_empty("TMPDIR");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("ZELTO_VEZIVU");
    scanner_ = std::make_shared<FakeScanner>();
    scanner_->result.threat_level = components::ThreatLevel::CLEAN;
    scanner_->result.scan_time_ms = 1.5;
    server_ = std::make_unique<DashboardServer>(0);
    state().scanner = scanner_;
    state().session_token = kToken;
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
    restore_env("HOME", saved_home_);
    restore_env("TMPDIR", saved_tmpdir_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The console's context (the server's own). Read it only while no request is in flight.
  ConsoleContext& state() { return server_->context(); }

  // A request with the Host header of the console and, unless `token` is null, the token.
  Response request(const std::string& method, const std::string& target,
                   const std::optional<std::string>& body = std::nullopt,
                   const char* token = kToken,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string raw = method + " " + target + " HTTP/1.0\r\nHost: " + host() + "\r\n";
    if (token != nullptr) raw += std::string("X-Session-Token: ") + token + "\r\n";
    for (const auto& [name, value] : extra) raw += name + ": " + value + "\r\n";
    if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    raw += "\r\n";
    if (body) raw += *body;
    return send_raw(port_, raw);
  }

  Response post_json(const std::string& target, const nlohmann::json& body) {
    return request("POST", target, body.dump());
  }

  // Names of leftover upload folders in the private TMPDIR.
  std::vector<std::string> leftover_scan_dirs() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (common::starts_with(name, "zelto_scan_")) names.push_back(name);
    }
    return names;
  }

  std::filesystem::path root_, home_, tmp_;
  std::shared_ptr<FakeScanner> scanner_;
  int port_ = 0;

 private:
  static std::optional<std::string> getenv_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> saved_home_, saved_tmpdir_;
  std::unique_ptr<DashboardServer> server_;
  std::thread thread_;
};

}  // namespace zelto::console::testing
