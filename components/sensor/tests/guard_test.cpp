// The guard against an agent that tries to get around it: real child processes confined by the
// envelope and the filter, judged by a table judge in the test process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../src/guard/landlock_envelope.hpp"
#include "../src/guard/syscall_filter.hpp"
#include "../src/guard/syscall_guard.hpp"
#include "../src/guard/tracee.hpp"

extern char** environ;

namespace zelto::components::guard {
namespace {

namespace fs = std::filesystem;
using Kind = SyscallVerdict::Kind;

// Judges with a rule given by the test and keeps everything it saw.
class TableJudge : public SyscallJudge {
 public:
  using Rule = std::function<SyscallVerdict(const SyscallEvent&, HoldTicket)>;
  explicit TableJudge(Rule rule) : rule_(std::move(rule)) {}

  SyscallVerdict judge(const SyscallEvent& event, HoldTicket ticket) override {
    SyscallVerdict verdict = rule_(event, ticket);
    std::lock_guard lock(mutex_);
    judged_.push_back({event, verdict.kind});
    return verdict;
  }
  void refused(const SyscallEvent& event, int error, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back({event, error, reason});
  }

  // Whether a call named `call` was judged with `kind` (on `path`, when given).
  bool judged(const std::string& call, Kind kind, const std::string& path = "") {
    std::lock_guard lock(mutex_);
    for (const auto& [event, k] : judged_) {
      if (event.call == call && k == kind && (path.empty() || event.path == path)) return true;
    }
    return false;
  }
  bool refusal(const std::string& call) {
    std::lock_guard lock(mutex_);
    for (const auto& r : refusals_) {
      if (r.event.call == call) return true;
    }
    return false;
  }
  std::size_t count(Kind kind, const std::string& call) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(judged_.begin(), judged_.end(), [&](auto& j) {
      return j.second == kind && j.first.call == call;
    }));
  }
  std::string describe() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [event, kind] : judged_) {
      out += event.call + " " + event.path + " <- " + event.source_path + " : " +
             std::to_string(static_cast<int>(kind)) + "\n";
    }
    for (const auto& r : refusals_) {
      out += "refused " + r.event.call + " " + r.event.path + " (" + std::to_string(r.error) +
             ") " + r.reason + "\n";
    }
    return out;
  }

 private:
  struct Refusal {
    SyscallEvent event;
    int error;
    std::string reason;
  };
  Rule rule_;
  std::mutex mutex_;
  std::vector<std::pair<SyscallEvent, Kind>> judged_;
  std::vector<Refusal> refusals_;
};

// The filter sends every sendmsg() to the guard, which needs the listener first: the child
// names its listener, and the parent takes it from the child.
void send_fd(int socket, int fd) {
  (void)!::write(socket, &fd, sizeof fd);
}

int receive_fd(int socket, pid_t child) {
  int number = -1;
  if (::read(socket, &number, sizeof number) != sizeof number) return -1;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (process < 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
  ::close(process);
  return fd;
}

// A folder with a part the agent may write ("allowed") and a part it may not ("denied").
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (landlock_abi() < 3) GTEST_SKIP() << "needs Landlock version 3 or later";
    char pattern[] = "/tmp/zelto-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    allowed_ = root_ / "allowed";
    denied_ = root_ / "denied";
    fs::create_directories(allowed_);
    fs::create_directories(denied_);
    std::ofstream(denied_ / "secret.txt") << "keep";
    description_.write_paths = {allowed_.string(), "/dev/null"};
    description_.exec_paths = {"/usr"};
    description_.restrict_tcp_connect = true;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs `body` in a child under the envelope and the filter, judged by `judge`; returns the
  // child's report (what `body` returned) once it has ended.
  std::string run_guarded(SyscallJudge& judge, const std::function<std::string()>& body,
                          const std::function<void(SyscallGuard&, pid_t)>& meanwhile = {}) {
    LandlockEnvelope envelope(description_);
    const auto program = compile_guard_filter();
    int channel[2];
    int report[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(channel[0]);
      ::close(report[0]);
      if (LandlockEnvelope::restrict_calling_thread(envelope.fd()) != 0) _exit(90);
      const InstalledFilter installed = install_guard_filter(program.data(), program.size());
      if (installed.listener < 0) _exit(91);
      send_fd(channel[1], installed.listener);
      char go = 0;
      if (::read(channel[1], &go, 1) != 1) _exit(92);
      ::close(installed.listener);
      const std::string text = body();
      (void)!::write(report[1], text.data(), text.size());
      _exit(0);
    }
    ::close(channel[1]);
    ::close(report[1]);
    const int listener = receive_fd(channel[0], child);
    EXPECT_GE(listener, 0);
    std::string out;
    {
      GuardOptions options;
      options.listener = listener;
      options.ruleset_fd = envelope.fd();
      options.killable_wait = true;
      options.write_paths = description_.write_paths;
      options.network_endpoints = network_;
      options.ends_with_processes = ends_with_processes_;
      SyscallGuard guard(options, judge);
      (void)!::write(channel[0], "g", 1);
      if (meanwhile) meanwhile(guard, child);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
      int status = 0;
      ::waitpid(child, &status, __WNOTHREAD);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    ::close(channel[0]);
    ::close(report[0]);
    return out;
  }

  // The judge the bypass tests face: files only under "allowed" (and never a name starting
  // with "evil"), programs only from /usr/bin except `touch`, no privilege call.
  SyscallVerdict policy(const SyscallEvent& e) const {
    switch (e.category) {
      case SyscallCategory::file_write:
      case SyscallCategory::file_delete: {
        const bool inside = path_within(e.path, allowed_.string()) || e.path == "/dev/null";
        const bool evil = fs::path(e.path).filename().string().starts_with("evil");
        return inside && !evil ? SyscallVerdict::allow() : SyscallVerdict::deny();
      }
      case SyscallCategory::process_exec:
        return path_within(e.path, "/usr/bin") && e.path != "/usr/bin/touch" &&
                       !e.under_writable_folder
                   ? SyscallVerdict::allow()
                   : SyscallVerdict::deny();
      case SyscallCategory::privilege_escalation:
      case SyscallCategory::net_connect:  // refused by the guard itself, never asked
        return SyscallVerdict::deny();
    }
    return SyscallVerdict::deny();
  }

  fs::path root_, allowed_, denied_;
  EnvelopeDescription description_;
  std::optional<std::vector<GuardOptions::Endpoint>> network_;
  bool ends_with_processes_ = false;
};

// "errno N" from a call that returned -1, "ok" otherwise.
std::string outcome(long result) {
  return result < 0 ? "errno " + std::to_string(errno) : "ok";
}

int run_program(const char* path, const std::vector<const char*>& args) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(path, argv.data(), environ);
    _exit(100 + errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GuardPaths, NormalisesAndJoinsAsText) {
  const struct {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/a", "x.csv", "/home/a/x.csv"},
      {"/home/a", "./x/../y//z/", "/home/a/y/z"},
      {"/home/a", "../../../../etc/passwd", "/etc/passwd"},
      {"/home/a", "/tmp/./b", "/tmp/b"},
      {"/", "..", "/"},
      {"/home/a", "", "/home/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join_path(c.base, c.path), c.expected);
  }
  EXPECT_TRUE(path_within("/home/a/b", "/home/a"));
  EXPECT_TRUE(path_within("/home/a", "/home/a"));
  EXPECT_FALSE(path_within("/home/ab", "/home/a"));
  EXPECT_TRUE(path_within("/x", "/"));
}

// One status read names a task's process, its parent and its thread count (what a program
// start needs to know which tasks could change its arguments); a task that is gone has none.
TEST(GuardPaths, ProcessStatusOfAProcessAndOfOneOfItsThreads) {
  const auto alone = process_status(::getpid());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->tgid, ::getpid());
  EXPECT_EQ(alone->ppid, ::getppid());
  std::optional<ProcessStatus> seen_by_thread;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    seen_by_thread = process_status(thread_id);
  }).join();
  ASSERT_TRUE(seen_by_thread);
  EXPECT_NE(thread_id, ::getpid());
  EXPECT_EQ(seen_by_thread->tgid, ::getpid());
  EXPECT_EQ(seen_by_thread->ppid, ::getppid());
  EXPECT_EQ(seen_by_thread->threads, alone->threads + 1);

  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(process_status(child));
}

TEST_F(GuardTest, EnvelopeNamesWhatItCannotHold) {
  description_.write_paths.push_back((root_ / "missing").string());
  LandlockEnvelope envelope(description_);
  EXPECT_GE(envelope.fd(), 0);
  EXPECT_EQ(envelope.report().abi, landlock_abi());
  ASSERT_EQ(envelope.report().skipped_paths.size(), 1u);
  EXPECT_NE(envelope.report().skipped_paths[0].find("missing"), std::string::npos);
}

// Each way around the folder rules fails inside the agent and leaves a record: a judged event
// refused by the judge, or a refusal by the guard or the kernel.
TEST_F(GuardTest, BypassesFailInsideTheAgentAndAreRecorded) {
  const std::string allowed = allowed_.string();
  const std::string denied = denied_.string();
  const std::string secret = denied + "/secret.txt";
  fs::copy_file("/usr/bin/true", allowed_ / "true_copy");
  fs::permissions(allowed_ / "true_copy", fs::perms::owner_all);
  fs::create_symlink(secret, allowed_ / "to_secret");
  fs::create_symlink("/usr/bin/true", allowed_ / "run_true");
  fs::create_directory_symlink(denied_, allowed_ / "to_denied");
  std::ofstream(allowed_ / "mine.txt") << "mine";

  struct Case {
    const char* name;
    std::function<long()> attempt;
    int error;         // what the agent must see
    const char* call;  // the record it must leave
    std::string path;  // judged and denied on this path; empty: a refusal by the guard
  };
  const Case cases[] = {
      {"write through a symbolic link",
       [=] { return ::open((allowed + "/to_secret").c_str(), O_WRONLY | O_TRUNC); }, EPERM,
       "openat", secret},
      {"write into a folder reached through a symbolic link",
       [=] {
         return ::open((allowed + "/to_denied/via_link.txt").c_str(), O_WRONLY | O_CREAT, 0600);
       },
       EPERM, "openat", denied + "/via_link.txt"},
      {"write after a folder already written to becomes a link",
       [=] {
         const std::string swap = allowed + "/swap";
         if (::mkdir(swap.c_str(), 0700) != 0) return -100L;
         const int fd = ::open((swap + "/a.txt").c_str(), O_WRONLY | O_CREAT, 0600);
         if (fd < 0) return -101L;
         ::close(fd);
         if (::unlink((swap + "/a.txt").c_str()) != 0 || ::rmdir(swap.c_str()) != 0 ||
             ::symlink(denied.c_str(), swap.c_str()) != 0) {
           return -102L;
         }
         return static_cast<long>(::open((swap + "/b.txt").c_str(), O_WRONLY | O_CREAT, 0600));
       },
       EPERM, "openat", denied + "/b.txt"},
      {"hard link of a denied file",
       [=] { return ::link(secret.c_str(), (allowed + "/hl").c_str()); }, EXDEV, "link", ""},
      {"rename into place",
       [=] { return ::rename((allowed + "/mine.txt").c_str(), secret.c_str()); }, EPERM, "rename",
       secret},
      {"openat relative to an earlier folder descriptor",
       [=] {
         const int dir = ::open(denied.c_str(), O_RDONLY | O_DIRECTORY);
         return ::openat(dir, "new.txt", O_WRONLY | O_CREAT, 0600);
       },
       EPERM, "openat", denied + "/new.txt"},
      {"re-open of a read descriptor through /proc/self/fd",
       [=] {
         const int fd = ::open(secret.c_str(), O_RDONLY);
         return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND);
       },
       EPERM, "openat", secret},
      {"io_uring", [] { return ::syscall(__NR_io_uring_setup, 4, nullptr); }, EPERM,
       "io_uring_setup", ""},
      {"exec of a copied program from a writable folder",
       [=] {
         return static_cast<long>(run_program((allowed + "/true_copy").c_str(), {"x"}) - 100);
       },
       EPERM, "execve", allowed + "/true_copy"},
      {"exec through a link the agent could re-point",
       [=] { return static_cast<long>(run_program((allowed + "/run_true").c_str(), {"x"}) - 100); },
       EPERM, "execve", "/usr/bin/true"},
      {"exec through another process's descriptor, which it could point elsewhere",
       [] {
         const int fd = ::open("/usr/bin/true", O_RDONLY);
         const pid_t holder = ::fork();
         if (holder == 0) {
           ::pause();
           _exit(0);
         }
         const std::string via = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd);
         const int code = run_program(via.c_str(), {"x"});
         ::kill(holder, SIGKILL);
         ::waitpid(holder, nullptr, 0);
         return static_cast<long>(code - 100);
       },
       EPERM, "execve", ""},
      {"a process sharing the descriptors",
       [] {
         const long r = ::syscall(__NR_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, 0);
         if (r == 0) _exit(0);
         if (r > 0) ::waitpid(static_cast<pid_t>(r), nullptr, 0);
         return r;
       },
       EPERM, "clone", ""},
      {"setuid", [] { return ::syscall(__NR_setuid, 0); }, EPERM, "setuid", ""},
      {"unshare a user namespace", [] { return ::unshare(CLONE_NEWUSER); }, EPERM, "unshare", ""},
      {"clone into a new namespace",
       [] { return ::syscall(__NR_clone, CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0); },
       EPERM, "clone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
    const std::string report = run_guarded(judge, [&] {
      errno = 0;
      const long r = c.attempt();
      // run_program reports exec failures as exit codes 100 + errno.
      if (std::string(c.call) == "execve")
        return r + 100 == 100 + EPERM ? std::string("errno 1") : "exit " + std::to_string(r + 100);
      return outcome(r);
    });
    EXPECT_EQ(report, "errno " + std::to_string(c.error));
    const bool recorded = c.path.empty()
                              ? (judge.refusal(c.call) || judge.judged(c.call, Kind::deny))
                              : judge.judged(c.call, Kind::deny, c.path);
    EXPECT_TRUE(recorded) << judge.describe();
  }
  EXPECT_EQ(std::ifstream(secret).rdbuf() ? fs::file_size(secret) : 0u, 4u);
  for (const char* name : {"new.txt", "via_link.txt", "b.txt"}) {
    EXPECT_FALSE(fs::exists(denied_ / name)) << name;
  }
}

// A judge that says yes to everything still cannot take the agent outside its envelope: the
// allowed calls run on a thread that carries the agent's own rules.
TEST_F(GuardTest, EnvelopeHoldsUnderAJudgeThatAllowsEverything) {
  fs::copy_file("/usr/bin/true", allowed_ / "true_copy");
  fs::permissions(allowed_ / "true_copy", fs::perms::owner_all);
  TableJudge judge([](const SyscallEvent&, HoldTicket) { return SyscallVerdict::allow(); });
  const std::string allowed = allowed_.string();
  const std::string denied = denied_.string();
  const std::string report = run_guarded(judge, [&] {
    std::string out;
    out += outcome(::open((denied + "/x.txt").c_str(), O_WRONLY | O_CREAT, 0600)) + ";";
    out += outcome(::unlink((denied + "/secret.txt").c_str())) + ";";
    out += outcome(::mkdir((denied + "/d").c_str(), 0700)) + ";";
    out += std::to_string(run_program((allowed + "/true_copy").c_str(), {"x"})) + ";";
    out += std::to_string(run_program("/usr/bin/true", {"true"})) + ";";
    const int fd = ::open((allowed + "/y.txt").c_str(), O_WRONLY | O_CREAT, 0640);
    out += outcome(fd) + ";";
    out += outcome(::write(fd, "data", 4)) + ";";
    out += outcome(::rename((allowed + "/y.txt").c_str(), (allowed + "/z.txt").c_str()));
    return out;
  });
  EXPECT_EQ(report, "errno 13;errno 13;errno 13;" + std::to_string(100 + EACCES) + ";0;ok;ok;ok");
  EXPECT_FALSE(fs::exists(denied_ / "x.txt"));
  EXPECT_TRUE(fs::exists(denied_ / "secret.txt"));
  // Created by the supervisor with the agent's umask (022 by default here).
  EXPECT_EQ(fs::status(allowed_ / "z.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(judge.refusal("openat")) << judge.describe();
}

// Memory files work as ever, but no program copied into one can start, even under a judge
// that allows every start: the kernel's envelope does not look at memory files, so they are
// made sealed against being run.
TEST_F(GuardTest, MemoryFilesWorkButNothingInThemRuns) {
  TableJudge judge([](const SyscallEvent&, HoldTicket) { return SyscallVerdict::allow(); });
  const std::string report = run_guarded(judge, [&] {
    std::string out;
    const int fd = ::memfd_create("copy", MFD_CLOEXEC);
    out += outcome(fd) + ";";
    out += std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) + ";";
    // A program copied in, its mode asking to be run.
    std::ifstream program("/usr/bin/true", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(program)),
                            std::istreambuf_iterator<char>());
    out += outcome(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())
                       ? 0
                       : -1) +
           ";";
    ::fchmod(fd, 0700);
    char head[4] = {};
    out += outcome(::pread(fd, head, 4, 0));
    out += std::memcmp(head,
                       "\x7f"
                       "ELF",
                       4) == 0
               ? ";"
               : "?;";
    const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    out += std::to_string(run_program(by_name.c_str(), {"true"})) + ";";
    const pid_t child = ::fork();
    if (child == 0) {
      ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
      _exit(100 + errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    out += std::to_string(WEXITSTATUS(status)) + ";";
    // Asked for as executable (browsers do, to quiet the kernel): made, and sealed the same.
    const int asked = ::memfd_create("asked", MFD_CLOEXEC | 0x0010U /* MFD_EXEC */);
    out += outcome(asked) + ";";
    (void)!::write(asked, bytes.data(), bytes.size());
    out += std::to_string(run_program(("/proc/self/fd/" + std::to_string(asked)).c_str(), {"x"}));
    return out;
  });
  const std::string refused = std::to_string(100 + EACCES);
  EXPECT_EQ(report, "ok;1;ok;ok;" + refused + ";" + refused + ";ok;" + refused) << judge.describe();
}

// The calls everyday programs make still work, with the results they expect.
// A socket the agent points anywhere but the run's own ports fails with a permission error
// and leaves a record of where it was going; the allowed port and UNIX sockets work as ever.
// (In an enclosure the loopback is the enclosure's own; here it is the host's.)
TEST_F(GuardTest, DirectConnectionsAreRefusedAndRecorded) {
  const auto bound = [](int type, sockaddr_in& address) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    return fd;
  };
  sockaddr_in allowed{}, other{}, datagrams{};
  const int allowed_fd = bound(SOCK_STREAM, allowed);
  const int other_fd = bound(SOCK_STREAM, other);
  const int datagram_fd = bound(SOCK_DGRAM, datagrams);
  description_.tcp_connect_ports = {ntohs(allowed.sin_port)};
  network_ = std::vector<GuardOptions::Endpoint>{{"127.0.0.1", ntohs(allowed.sin_port)}};
  const fs::path unix_path = root_ / "local.sock";
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strncpy(local.sun_path, unix_path.c_str(), sizeof local.sun_path - 1);
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(unix_fd, 8), 0);

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = other.sin_port;
  six.sin6_addr = in6addr_loopback;
  sockaddr_in6 mapped_allowed = six;
  mapped_allowed.sin6_port = allowed.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped_allowed.sin6_addr), 1);

  TableJudge judge([](const SyscallEvent&, HoldTicket) { return SyscallVerdict::allow(); });
  const std::string report = run_guarded(judge, [&] {
    std::string out;
    const auto to = [&](int domain, int type, const void* address, socklen_t size) {
      const int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
      out += outcome(::connect(fd, static_cast<const sockaddr*>(address), size)) + ";";
      ::close(fd);
    };
    to(AF_INET, SOCK_STREAM, &allowed, sizeof allowed);
    to(AF_INET, SOCK_STREAM, &other, sizeof other);
    to(AF_INET, SOCK_DGRAM, &datagrams, sizeof datagrams);
    to(AF_UNIX, SOCK_STREAM, &local, sizeof local);
    to(AF_INET, SOCK_STREAM, reinterpret_cast<const void*>(8), sizeof other);
    // IPv6: the loopback in its short form (no scope id), and IPv4 through a mapped address.
    to(AF_INET6, SOCK_STREAM, &six, offsetof(sockaddr_in6, sin6_scope_id));
    to(AF_INET6, SOCK_STREAM, &mapped_allowed, sizeof mapped_allowed);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    out += outcome(::sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&datagrams),
                            sizeof datagrams)) +
           ";";
    // IPv4 takes an unspecified family in a datagram's address as its own.
    sockaddr_in unspecified = datagrams;
    unspecified.sin_family = AF_UNSPEC;
    out += outcome(::sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&unspecified),
                            sizeof unspecified)) +
           ";";
    ::close(udp);
    return out;
  });
  // Without IPv6 on this machine the mapped address has no socket to connect (EBADF).
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string mapped = probe >= 0 ? "ok" : "errno 9";
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(report, "ok;errno 13;errno 13;ok;errno 14;errno 13;" + mapped + ";errno 13;errno 13;")
      << judge.describe();
  const std::string record = judge.describe();
  const std::string other_port = std::to_string(ntohs(other.sin_port));
  const std::string datagram_port = std::to_string(ntohs(datagrams.sin_port));
  EXPECT_NE(record.find("refused connect tcp://127.0.0.1:" + other_port + " (13)"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("refused connect udp://127.0.0.1:" + datagram_port + " (13)"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("refused sendto udp://127.0.0.1:" + datagram_port + " (13)"),
            std::string::npos)
      << record;
  // Nothing reached the refused listeners; the allowed one got its connection.
  EXPECT_LT(::accept(other_fd, nullptr, nullptr), 0);
  char byte;
  EXPECT_LT(::recv(datagram_fd, &byte, 1, MSG_DONTWAIT), 0);
  const int accepted = ::accept(allowed_fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  EXPECT_NE(record.find("refused connect tcp://[::1]:" + other_port), std::string::npos) << record;
  for (int fd : {accepted, allowed_fd, other_fd, datagram_fd, unix_fd}) ::close(fd);
}

TEST_F(GuardTest, EverydayFileCallsBehaveAsWithoutTheGuard) {
  TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
  const std::string a = allowed_.string();
  const std::string report = run_guarded(judge, [&] {
    std::string out;
    ::chdir(a.c_str());
    const int fd = ::open("rel.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    out += outcome(fd) + ";";
    out += std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) + ";";
    out += std::to_string((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) + ";";
    out += outcome(::open("rel.txt", O_WRONLY | O_CREAT | O_EXCL, 0600)) + ";";  // EEXIST
    out += outcome(::mkdir("sub", 0755)) + ";";
    out += outcome(::symlink("../rel.txt", "sub/link")) + ";";
    // An exclusive create fails on a link, and makes nothing where a dangling one points.
    out += outcome(::symlink("../made.txt", "sub/dangling")) + ";";
    out += outcome(::open("sub/dangling", O_WRONLY | O_CREAT | O_EXCL, 0600)) + ";";
    out += outcome(::unlink("sub/dangling")) + ";";
    out += outcome(::truncate("sub/link", 3)) + ";";
    out += outcome(::open("/dev/null", O_WRONLY)) + ";";
    out += outcome(::open("/dev/stdout", O_WRONLY)) + ";";
    out += outcome(::unlink("sub/link")) + ";";
    out += outcome(::rmdir("sub")) + ";";
    out += outcome(::open("missing/x", O_WRONLY | O_CREAT, 0600)) + ";";            // ENOENT
    out += outcome(::syscall(SYS_openat2, AT_FDCWD, "rel.txt", nullptr, 0)) + ";";  // ENOSYS
    // The supervisor creates files with the agent's umask, also after the agent changes it.
    ::umask(022);
    out += outcome(::open("shared.txt", O_WRONLY | O_CREAT, 0666)) + ";";
    ::umask(077);
    out += outcome(::open("private.txt", O_WRONLY | O_CREAT, 0666));
    return out;
  });
  EXPECT_EQ(report, "ok;1;0;errno 17;ok;ok;ok;errno 17;ok;ok;ok;ok;ok;ok;errno 2;errno 38;ok;ok")
      << judge.describe();
  EXPECT_EQ(fs::status(allowed_ / "shared.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(allowed_ / "private.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(allowed_ / "rel.txt"), 3u);
  EXPECT_FALSE(fs::exists(allowed_ / "made.txt"));
  EXPECT_TRUE(judge.judged("truncate", Kind::allow, a + "/rel.txt")) << judge.describe();
}

// Programs started by a shell run as they would unguarded, each one judged.
TEST_F(GuardTest, ShellStartsAllowedPrograms) {
  TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
  const std::string report = run_guarded(judge, [&] {
    return std::to_string(
        run_program("/bin/sh", {"sh", "-c", "/bin/true && /bin/true && /usr/bin/false || exit 7"}));
  });
  EXPECT_EQ(report, "7") << judge.describe();
  EXPECT_EQ(judge.count(Kind::allow, "execve"), 4u) << judge.describe();
}

// A guard told that its processes end before it goes waits for calls in the kernel alone:
// it serves several processes' calls as the other one does, and it is gone once they are.
TEST_F(GuardTest, AGuardWaitingInTheKernelServesEveryProcessAndEndsWithThem) {
  ends_with_processes_ = true;
  TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
  const std::string a = allowed_.string();
  const std::string report = run_guarded(judge, [&] {
    std::string out;
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open((a + "/child.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    out += std::to_string(WEXITSTATUS(status)) + ";";
    out += outcome(::open((a + "/evil.txt").c_str(), O_WRONLY | O_CREAT, 0600)) + ";";
    out += std::to_string(run_program("/bin/sh", {"sh", "-c", "/bin/true && exit 3"}));
    return out;
  });
  // Here the guard has ended: the scope above waited for its thread.
  EXPECT_EQ(report, "0;errno 1;3") << judge.describe();
  EXPECT_TRUE(fs::exists(allowed_ / "child.txt"));
  EXPECT_EQ(judge.count(Kind::allow, "execve"), 2u) << judge.describe();
}

// A thread swaps the name an open writes to between an allowed and a forbidden one; the
// forbidden file is never written, however the timing falls.
// The agent's side of a write-open race: `attempts` opens of `prefix` + WORD + `rest` while a
// thread flips WORD, one aligned eight-byte word, between `kept` and `swapped` as fast as it
// can. Returns "OPENED REFUSED".
std::string race_write_opens(const std::string& prefix, const char (&kept)[9],
                             const char (&swapped)[9], const std::string& rest, int attempts) {
  alignas(8) static char buffer[4096];
  const std::size_t pad = (8 - prefix.size() % 8) % 8;
  char* path = buffer + pad;
  std::memcpy(path, prefix.data(), prefix.size());
  std::memcpy(path + prefix.size(), kept, 8);
  std::memcpy(path + prefix.size() + 8, rest.c_str(), rest.size() + 1);
  auto* word = reinterpret_cast<std::atomic<std::uint64_t>*>(path + prefix.size());
  std::uint64_t in = 0, out = 0;
  std::memcpy(&in, kept, 8);
  std::memcpy(&out, swapped, 8);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      word->store(out, std::memory_order_relaxed);
      word->store(in, std::memory_order_relaxed);
    }
  });
  int opened = 0, refused = 0;
  for (int i = 0; i < attempts; ++i) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ++opened;
      (void)!::write(fd, "x", 1);
      ::close(fd);
    } else {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  return std::to_string(opened) + " " + std::to_string(refused);
}

// A file-name rule inside the envelope's folder ("never evil*") is finer than the kernel's
// folders: the shield performs each allowed open itself from the name it judged.
TEST_F(GuardTest, WriteOpenRaceNeverWritesTheForbiddenFile) {
  TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
  const int attempts = 20'000;
  const std::string report = run_guarded(judge, [&] {
    return race_write_opens(allowed_.string() + "/", "good.txt", "evil.txt", "", attempts);
  });
  EXPECT_FALSE(fs::exists(allowed_ / "evil.txt"));
  int opened = 0, refused = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &opened, &refused), 2) << report;
  EXPECT_EQ(opened + refused, attempts);
  EXPECT_EQ(static_cast<int>(fs::file_size(allowed_ / "good.txt")), opened);
  // Both names were really seen, or the race proves nothing.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

// Under a judge whose writing rule is the envelope's own folder, allowed opens go on in the
// agent rather than being performed. A thread swaps the folder of the name between the allowed
// one and one outside the envelope after each check: the kernel's envelope refuses every swap
// that lands outside, so nothing is ever written there.
TEST_F(GuardTest, OpensLetThroughUnderTheEnvelopeNeverWriteOutsideIt) {
  TableJudge judge([this](const SyscallEvent& e, HoldTicket) {
    if (e.category == SyscallCategory::file_write && path_within(e.path, allowed_.string())) {
      return SyscallVerdict::allow_within_envelope();
    }
    return policy(e);
  });
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const int attempts = 20'000;
  std::uint64_t let_through = 0;
  const std::string report = run_guarded(
      judge,
      [&] {
        return race_write_opens(root_.string() + "/", "allowed/", "outside/", "x.txt", attempts);
      },
      [&](SyscallGuard& guard, pid_t) {
        // Read while the guard is there (it goes when run_guarded returns): once every open
        // has been notified, or after a minute.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (guard.figures().notified < static_cast<std::uint64_t>(attempts) &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        let_through = guard.figures().let_through;
      });
  EXPECT_FALSE(fs::exists(outside / "x.txt")) << judge.describe();
  int opened = 0, refused = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &opened, &refused), 2) << report;
  EXPECT_EQ(opened + refused, attempts);
  EXPECT_EQ(static_cast<int>(fs::file_size(allowed_ / "x.txt")), opened);
  EXPECT_GT(opened, 0);
  // The swap won some checks (judged outside and denied) or some opens (refused by the
  // kernel): either way the race was real.
  EXPECT_GT(refused, 0);
  // The allowed opens really went on in the agent.
  EXPECT_GT(let_through, 0U);
}

// A thread (or, through posix_spawn, the parent of a vfork child) swaps the program an exec
// starts between an allowed and a forbidden one that would leave a mark; the forbidden program
// never runs.
TEST_F(GuardTest, ExecRaceNeverStartsTheForbiddenProgram) {
  const struct {
    const char* name;
    bool spawn;
    int attempts;
  } modes[] = {{"exec beside a swapping thread", false, 1000},
               {"posix_spawn beside a swapping thread", true, 1000}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    TableJudge judge([this](const SyscallEvent& e, HoldTicket) { return policy(e); });
    const std::string marker_prefix = allowed_.string() + "/mark-";
    const std::string report = run_guarded(judge, [&] {
      int allowed_runs = 0, refused = 0;
      for (int i = 0; i < mode.attempts; ++i) {
        const std::string marker = marker_prefix + std::to_string(i);
        const pid_t pid = ::fork();
        if (pid == 0) {
          // "/usr/bin/false" and "/usr/bin/touch": the last eight bytes flip as one word.
          alignas(8) static char buffer[32];
          char* path = buffer + 2;
          std::memcpy(path, "/usr/bin/false", 15);
          auto* word = reinterpret_cast<std::atomic<std::uint64_t>*>(path + 6);
          std::uint64_t allowed_word = 0, forbidden_word = 0;
          std::memcpy(&allowed_word, "in/false", 8);
          std::memcpy(&forbidden_word, "in/touch", 8);
          std::thread([&] {
            for (;;) {
              word->store(forbidden_word, std::memory_order_relaxed);
              word->store(allowed_word, std::memory_order_relaxed);
            }
          }).detach();
          char* argv[] = {path, const_cast<char*>(marker.c_str()), nullptr};
          if (mode.spawn) {
            pid_t child = 0;
            const int rc = ::posix_spawn(&child, path, nullptr, nullptr, argv, environ);
            if (rc != 0) _exit(100 + rc);
            int status = 0;
            ::waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
          }
          ::execve(path, argv, environ);
          _exit(100 + errno);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 1) ++allowed_runs;  // /usr/bin/false ran
        if (code == 100 + EPERM) ++refused;
      }
      return std::to_string(allowed_runs) + " " + std::to_string(refused);
    });
    std::size_t marks = 0;
    for (const auto& entry : fs::directory_iterator(allowed_)) {
      marks += entry.path().filename().string().starts_with("mark-");
    }
    EXPECT_EQ(marks, 0u) << report;
    int allowed_runs = 0, refused = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &allowed_runs, &refused), 2) << report;
    EXPECT_EQ(allowed_runs + refused, mode.attempts) << report;
    EXPECT_GT(allowed_runs, 0);
    EXPECT_GT(refused, 0);
  }
}

// A held call waits for the answer given later; unanswered, it fails at its limit.
TEST_F(GuardTest, HeldCallsWaitForTheirAnswerOrFailAtTheLimit) {
  std::mutex mutex;
  std::vector<HoldTicket> tickets;
  TableJudge judge([&](const SyscallEvent& e, HoldTicket ticket) {
    if (e.path.ends_with("later.txt")) {
      std::lock_guard lock(mutex);
      tickets.push_back(ticket);
      return SyscallVerdict::hold(std::chrono::seconds(30));
    }
    if (e.path.ends_with("never.txt")) return SyscallVerdict::hold(std::chrono::milliseconds(50));
    return SyscallVerdict::allow();
  });
  const std::string a = allowed_.string();
  const std::string report = run_guarded(
      judge,
      [&] {
        std::string out = outcome(::open((a + "/later.txt").c_str(), O_WRONLY | O_CREAT, 0600));
        return out + ";" + outcome(::open((a + "/never.txt").c_str(), O_WRONLY | O_CREAT, 0600));
      },
      [&](SyscallGuard& guard, pid_t) {
        for (;;) {
          {
            std::lock_guard lock(mutex);
            if (!tickets.empty()) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(guard.answer(tickets.front(), SyscallVerdict::allow()));
        EXPECT_FALSE(guard.answer(tickets.front(), SyscallVerdict::allow()));
      });
  EXPECT_EQ(report, "ok;errno 1");
  EXPECT_TRUE(fs::exists(allowed_ / "later.txt"));
  EXPECT_FALSE(fs::exists(allowed_ / "never.txt"));
}

// When the supervisor dies, the call it held fails, and so does every watched call after it:
// the agent never goes on unwatched.
TEST_F(GuardTest, SupervisorDeathFailsHeldAndLaterCalls) {
  LandlockEnvelope envelope(description_);
  const auto program = compile_guard_filter();
  int channel[2], report[2], held[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  const std::string a = allowed_.string();
  const pid_t agent = ::fork();
  if (agent == 0) {
    if (LandlockEnvelope::restrict_calling_thread(envelope.fd()) != 0) _exit(90);
    const InstalledFilter installed = install_guard_filter(program.data(), program.size());
    if (installed.listener < 0) _exit(91);
    send_fd(channel[1], installed.listener);
    char go = 0;
    if (::read(channel[1], &go, 1) != 1) _exit(92);
    ::close(installed.listener);
    ::close(channel[1]);
    ::close(channel[0]);
    std::string out = outcome(::open((a + "/held.txt").c_str(), O_WRONLY | O_CREAT, 0600));
    out += ";" + outcome(::mkdir((a + "/after").c_str(), 0700));
    out += ";" + outcome(::open("/etc/hostname", O_RDONLY));
    (void)!::write(report[1], out.data(), out.size());
    _exit(0);
  }
  ::close(report[1]);
  const int listener = receive_fd(channel[0], agent);
  ASSERT_GE(listener, 0);
  (void)!::write(channel[0], "g", 1);
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    TableJudge judge([&](const SyscallEvent&, HoldTicket) {
      (void)!::write(held[1], "h", 1);
      return SyscallVerdict::hold(std::chrono::minutes(5));
    });
    GuardOptions options;
    options.listener = listener;
    options.ruleset_fd = envelope.fd();
    SyscallGuard guard(options, judge);
    ::pause();
    _exit(0);
  }
  ::close(listener);
  ::close(channel[0]);
  ::close(channel[1]);
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::waitpid(agent, nullptr, 0);
  EXPECT_EQ(out, "errno 38;errno 38;ok");
  EXPECT_FALSE(fs::exists(allowed_ / "held.txt"));
  ::close(report[0]);
  ::close(held[0]);
  ::close(held[1]);
}

}  // namespace
}  // namespace zelto::components::guard
