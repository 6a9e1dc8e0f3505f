// The dashboard as users start it: `zelto dashboard` in its own process with a private HOME,
// its banner, the port fallback, Ctrl+C; and connections from another user of the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "console_test_client.hpp"

extern char** environ;

namespace zelto::console::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A listening socket holding a loopback port; -1 when the port is not free.
int hold_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port counts as held only when both bind and listen succeed; on either failure the socket is
  // closed and -1 tells the caller to move on.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `count` consecutive free ports, held open; the first of them is returned. They are looked
// for below the kernel's range for outgoing connections (from 32768), which a busy test beside
// this one can fill with connections closing down.
int hold_port_block(int count, std::vector<int>& fds) {
  // Up to 400 tries. Each start lies in 20000..31999, so even a block of 20 ends below 32768. For
  // example, pid 1234 gives 1234 % 200 = 34 and 34 * 60 = 2040, so try 0 starts at 22040 and try 1
  // at 22137. The pid term keeps parallel test processes apart.
  for (int i = 0; i < 400; ++i) {
    const int start = 20000 + ((::getpid() % 200) * 60 + i * 97) % 12000;
    for (int p = start; p < start + count; ++p) {
      const int fd = hold_port(p);
      // One taken port spoils the block: the ports held so far are closed below and the next start
      // is tried.
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == count) return start;
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  throw std::runtime_error("no block of free ports");
}

// Runs the real zelto binary as a child with stdout and stderr on pipes. The destructor kills and
// reaps it unless finish() already reaped it and set pid_ to -1.
class DashboardProcess {
 public:
  DashboardProcess(int port, const std::filesystem::path& home) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const std::string program = std::string(ZELTO_BIN_DIR) + "/zelto";
    std::vector<std::string> args{program, "dashboard", "--no-browser", "--port",
                                  std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's whole environment is this HOME and PATH, so nothing from the test's own
    // environment, such as TMPDIR, reaches it.
    std::vector<std::string> env_text{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    // The parent then closes its copies of the write ends; otherwise reads would never see end of
    // file after the child exits and would only stop at the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~DashboardProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it contains `needle` or the output ends; 10 s at most.
  bool read_until(const std::string& needle) {
    // One deadline covers all reads, so the 10 seconds bound the whole wait, not each read.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (out_text.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads both outputs to their end and reaps the process; returns its exit status.
  int finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_some(deadline)) {
    }
    // Stderr is drained with blocking reads, which end once the exited child's write end is
    // closed.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_, buffer, sizeof buffer)) > 0) err_text.append(buffer, n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    // Expecting 0 after SIGINT therefore means the dashboard must catch Ctrl+C and exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void interrupt() { ::kill(pid_, SIGINT); }

  std::string out_text, err_text;

 private:
  // Returns false when the deadline has passed, when poll times out or fails, or when read hits
  // end of file or an error. Callers treat every one of these as the end of output.
  bool read_some(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The ports listed in held_ stay taken for the whole test and are released only in TearDown.
class DashboardProcessApi : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir("zelto_dashboard_home_"); }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::vector<int> held_;
};

TEST_F(DashboardProcessApi, BannerFallbackPortPageAndCtrlC) {
  // The first two ports stay busy and the third is freed, so a dashboard asked for `first` should
  // fall back past one busy port to first + 2.
  const int first = hold_port_block(3, held_);
  ::close(held_.back());  // the third port is the one left free
  held_.pop_back();
  const int expected = first + 2;

  DashboardProcess dashboard(first, home_);
  const std::string rule(56, '=');
  ASSERT_TRUE(dashboard.read_until("Press Ctrl+C to stop the server.\n\n" + rule + "\n\n"))
      << dashboard.out_text;
  std::smatch m;
  // regex_match has to cover the whole output, so the banner must be all that was printed before
  // Ctrl+C, and only the first 12 characters of the token are shown.
  const std::regex banner(
      "^\n" + rule + "\n  ZELTO RUVIVA \xe2\x80\x94 Dashboard\n" + rule +
      "\n\n  URL:    http://127\\.0\\.0\\.1:([0-9]+)\n"
      "  Note:   Port ([0-9]+) was not free \\(another program is listening on it\\), nor 1 port "
      "after it: the console took port ([0-9]+)\\.\n"
      "  Token:  ([A-Za-z0-9_-]{12})"
      "\\.\\.\\.\n\n  Open the URL above in your browser\\.\n  Press Ctrl\\+C "
      "to stop the server\\.\n\n" +
      rule + "\n\n$");
  ASSERT_TRUE(std::regex_match(dashboard.out_text, m, banner)) << dashboard.out_text;
  EXPECT_EQ(std::stoi(m[1].str()), expected);
  EXPECT_EQ(std::stoi(m[2].str()), first);  // the banner says which port was asked for
  EXPECT_EQ(std::stoi(m[3].str()), expected);

  const Response page = send_raw(
      expected, "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(expected) + "\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  std::smatch t;
  ASSERT_TRUE(std::regex_search(page.body, t,
                                std::regex("<meta name=\"session-token\" content=\"([^\"]*)\">")));
  const std::string token = t[1];
  // The page carries the whole token. The banner's 12 characters must be its prefix, and the whole
  // token must never appear in the output.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.substr(0, 12), m[4].str());
  EXPECT_EQ(dashboard.out_text.find(token), std::string::npos);  // never printed whole

  dashboard.interrupt();
  EXPECT_EQ(dashboard.finish(), 0) << dashboard.err_text;
  const std::string stop = "\n  Shutting down dashboard...\n";
  const std::size_t at = dashboard.out_text.find(stop);
  ASSERT_NE(at, std::string::npos) << dashboard.out_text;
  // A second search starting after the first hit must fail, so the shutdown line was printed once.
  EXPECT_EQ(dashboard.out_text.find(stop, at + 1), std::string::npos);
}

TEST_F(DashboardProcessApi, NoFreePortPrintsNoBanner) {
  // With 20 consecutive ports busy, the test expects the dashboard to try first..first+19, exit
  // with 1 and print nothing on stdout.
  const int first = hold_port_block(20, held_);
  DashboardProcess dashboard(first, home_);
  EXPECT_EQ(dashboard.finish(), 1);
  EXPECT_EQ(dashboard.out_text, "");
  EXPECT_NE(dashboard.err_text.find("No free port found in range " + std::to_string(first) + "-" +
                                    std::to_string(first + 19)),
            std::string::npos)
      << dashboard.err_text;
}

// Uses the in-process console of ConsoleServerFixture, not a child process.
class PeerApi : public ConsoleServerFixture {};

TEST_F(PeerApi, OtherUsersOfTheMachineAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs setpriv and curl";
  }
  // curl runs as uid and gid 65534. -w appends a newline and the HTTP status after the body, -m 5
  // limits the wait and 2>&1 keeps curl's errors in the same output.
  const std::string command =
      "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/curl -s -m 5 -w "
      "'\\n%{http_code}' http://127.0.0.1:" +
      std::to_string(port_) + "/ 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  EXPECT_TRUE(common::ends_with(output, "\n403")) << output;
  EXPECT_NE(output.find("other users of this machine"), std::string::npos) << output;
  // The refusal page must not reveal the session token.
  EXPECT_EQ(output.find(kToken), std::string::npos);
  // The console's own user is still served.
  EXPECT_EQ(request("GET", "/", std::nullopt, nullptr).status, 200);
}

}  // namespace
}  // namespace zelto::console::testing
