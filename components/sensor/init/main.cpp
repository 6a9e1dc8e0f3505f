// The enclosure's first processes. Started by the sensor with the agent's environment as its
// own, the agent's program and arguments as its arguments, standard output and error going
// where the agent's go, and the control channel on descriptor 3. It is linked statically, so
// nothing of the agent's environment (LD_PRELOAD and the like) reaches it.
//
// Two processes come from it:
//   - the outer one enters the new namespaces, forks the init, hands the sensor a pidfd of the
//     init, and waits for it: it is the init's parent, so the init's parent-death signal fires
//     when it goes;
//   - the init (PID 1 inside) finishes the enclosure, hands over the listening sockets, and
//     starts the agent at once (the sensor learns of each step as it reads, and kills the
//     enclosure if it does not like one). It then reaps every orphan, reports the agent's end,
//     answers freeze/resume/count, and exits when no process is left or the sensor's end of
//     the channel closes; the kernel then kills whatever the namespace still holds.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../src/channel.hpp"
#include "../src/guard/landlock_envelope.hpp"
#include "../src/guard/syscall_filter.hpp"
#include "processes.hpp"
#include "setup.hpp"

extern char** environ;

namespace zelto::enclosure_init {
namespace {

using nlohmann::json;
namespace channel = zelto::components::enclosure;
namespace guard = zelto::components::guard;

constexpr int kControlFd = 3;
// How long a freeze may take to confirm that nothing runs any more.
constexpr auto kFreezeDeadline = std::chrono::seconds(2);

struct Config {
  bool probe = false;
  std::string working_directory;
  std::vector<Listener> listeners;
  bool replace_resolv = false;
  std::string resolv_conf;
  std::vector<std::string> hidden_paths;
  // The agent's call filter and Landlock ruleset, installed in its process before its exec.
  bool guarded = false;
  std::vector<sock_filter> filter;
  int ruleset_fd = -1;
};

Config read_config() {
  const auto message = channel::receive_message(kControlFd);
  if (!message) _exit(0);  // the sensor went away before anything started
  const json& body = message->body;
  Config config;
  std::size_t kept = 0;
  if (body.value("ruleset", false) && !message->fds.empty())
    config.ruleset_fd = message->fds[kept++];
  for (std::size_t i = kept; i < message->fds.size(); ++i) ::close(message->fds[i]);
  if (body.contains("filter") && body["filter"].is_array()) {
    config.guarded = true;
    for (const auto& f : body["filter"]) {
      config.filter.push_back({f.at(0).get<std::uint16_t>(), f.at(1).get<std::uint8_t>(),
                               f.at(2).get<std::uint8_t>(), f.at(3).get<std::uint32_t>()});
    }
    if (config.filter.empty()) _exit(2);
  }
  config.probe = body.value("probe", false);
  config.working_directory = body.value("working_directory", "");
  for (const auto& l : body.value("listeners", json::array())) {
    config.listeners.push_back({l.value("kind", "tcp") == "tcp", l.value("address", ""),
                                l.value("port", std::uint16_t{0})});
  }
  if (body.contains("resolv_conf") && body["resolv_conf"].is_string()) {
    config.replace_resolv = true;
    config.resolv_conf = body["resolv_conf"].get<std::string>();
  }
  config.hidden_paths = body.value("hidden_paths", std::vector<std::string>{});
  return config;
}

void send(const json& body, const std::vector<int>& fds = {}) {
  try {
    channel::send_message(kControlFd, body, fds);
  } catch (...) {
    // The sensor is gone: nothing may keep running unwatched.
    _exit(0);
  }
}

[[noreturn]] void report_failure(const SetupFailure& f) {
  send({{"event", "error"}, {"step", f.step}, {"errno", f.error}, {"detail", f.detail}});
  _exit(0);
}

void quiet_standard_output() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// No capability is left in any set, none can come back through a set-user-ID file or by being
// uid 0, and no_new_privs holds across exec.
bool drop_privileges() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                             SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                             SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// In the agent's process, between vfork and exec: it shares the init's memory until the exec,
// so nothing here allocates, throws or touches the init's state beyond its own stack. Any
// failure is written as an error number to `report` (close-on-exec, so a successful exec
// closes it with nothing written).
// The agent's first message to the sensor, written before the vfork (nothing is made after
// it): plain, or with the guard's listener and whether its waits are killable.
struct AgentMessages {
  std::string plain;
  std::string guarded;
  std::string guarded_killable;
};

[[noreturn]] void become_agent(char** argv, const Config& config, int report,
                               const AgentMessages& messages) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (::setsid() < 0) error = errno;
  if (error == 0 && !config.working_directory.empty() &&
      ::chdir(config.working_directory.c_str()) != 0) {
    error = errno;
  }
  if (error == 0 && !drop_privileges()) error = errno != 0 ? errno : EPERM;
  // The envelope and then the filter, last of all: from here on the agent's program start
  // and every watched call wait for the supervisor's guard, which serves the listener sent
  // below.
  int listener = -1;
  bool killable_wait = false;
  if (error == 0 && config.guarded) {
    error = guard::LandlockEnvelope::restrict_calling_thread(config.ruleset_fd);
    if (error == 0) {
      const guard::InstalledFilter installed =
          guard::install_guard_filter(config.filter.data(), config.filter.size());
      if (installed.listener < 0) error = installed.error != 0 ? installed.error : EPERM;
      listener = installed.listener;
      killable_wait = installed.killable_wait;
    }
  }
  if (error == 0) {
    // Sent from the agent's own process, so the sensor learns its process id as the
    // supervisor sees it (the kernel translates it across the PID namespaces).
    if (config.guarded) {
      // The listener goes with the message; without the supervisor nobody would answer the
      // filter, so nothing starts.
      const std::string& text = killable_wait ? messages.guarded_killable : messages.guarded;
      iovec io{const_cast<char*>(text.data()), text.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
      if (::sendmsg(kControlFd, &msg, MSG_NOSIGNAL) < 0) error = errno != 0 ? errno : EPIPE;
      ::close(listener);
      ::close(config.ruleset_fd);
    } else {
      (void)!::send(kControlFd, messages.plain.data(), messages.plain.size(), MSG_NOSIGNAL);
    }
  }
  if (error == 0) {
    ::close(kControlFd);
    ::execvp(argv[0], argv);
    error = errno;
  }
  (void)!::write(report, &error, sizeof error);
  _exit(127);
}

// Stops every process of the namespace and checks that none runs; continues them all again if
// that cannot be confirmed in time. kill(-1) from the init reaches every process of its PID
// namespace, those that changed session or process group included.
json freeze() {
  const auto deadline = std::chrono::steady_clock::now() + kFreezeDeadline;
  ProcessCensus c;
  for (;;) {
    ::kill(-1, SIGSTOP);
    c = census();
    if (c.running == 0) return {{"reply", "freeze"}, {"ok", true}, {"processes", c.processes}};
    if (std::chrono::steady_clock::now() >= deadline) break;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(-1, SIGCONT);
  return {{"reply", "freeze"}, {"ok", false}, {"running", c.running}, {"example", c.first_running}};
}

json answer(const json& command) {
  const std::string name = command.value("command", "");
  if (name == "freeze") return freeze();
  if (name == "resume") {
    ::kill(-1, SIGCONT);
    return {{"reply", "resume"}, {"ok", true}};
  }
  if (name == "count") return {{"reply", "count"}, {"processes", census().processes}};
  return {{"reply", name}, {"ok", false}, {"error", "unknown command"}};
}

json exit_event(int status) {
  if (WIFSIGNALED(status))
    return {{"event", "main_exited"}, {"code", 0}, {"signal", WTERMSIG(status)}};
  return {{"event", "main_exited"}, {"code", WEXITSTATUS(status)}, {"signal", 0}};
}

// Reaps every child that has ended; true once the namespace holds no process but the init.
bool reap(pid_t main_pid) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) {
      if (pid == main_pid) send(exit_event(status));
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid < 0 && errno == ECHILD;
  }
}

[[noreturn]] void serve(pid_t main_pid, int signals) {
  for (;;) {
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) > 0) {
      }
      if (reap(main_pid)) _exit(0);
    }
    if (fds[0].revents != 0) {
      std::optional<channel::Message> message;
      try {
        message = channel::receive_message(kControlFd);
      } catch (...) {
        _exit(1);
      }
      if (!message) _exit(0);  // the sensor is gone: end the enclosure
      for (int fd : message->fds) ::close(fd);
      json reply = answer(message->body);
      reply["id"] = message->body.value("id", std::uint64_t{0});
      send(reply);
    }
  }
}

[[noreturn]] void run_init(char** agent_argv, const Config& config) {
  // The outer process is the parent; if it dies, so does the init, and the kernel then ends
  // every process of the namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Not dumpable: the agent (same user) can neither trace the init nor open /proc/1/fd, where
  // the control channel is.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  std::vector<int> sockets;
  json ports = json::array();
  try {
    make_private_mounts();
    if (config.replace_resolv) replace_resolv_conf(config.resolv_conf);
    hide_paths(config.hidden_paths);
    loopback_up();
    for (Listener listener : config.listeners) {
      sockets.push_back(make_listener(listener));
      ports.push_back(listener.port);
    }
  } catch (const SetupFailure& f) {
    report_failure(f);
  }
  struct stat ns {};
  ::stat("/proc/self/ns/pid", &ns);
  send({{"event", "ready"}, {"ports", ports}, {"pid_namespace", ns.st_ino}}, sockets);
  for (int fd : sockets) ::close(fd);
  if (config.probe) _exit(0);

  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  const int signals = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  int report[2];
  if (signals < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    report_failure({"start program", errno, agent_argv[0]});
  }
  // vfork: the agent's process borrows the init's memory until its exec instead of copying
  // it, which makes most of the cost of a fork followed by an exec.
  const AgentMessages agent_messages{json{{"event", "agent"}}.dump(),
                                     json{{"event", "agent"}, {"killable_wait", false}}.dump(),
                                     json{{"event", "agent"}, {"killable_wait", true}}.dump()};
  const pid_t main_pid = ::vfork();
  if (main_pid < 0) report_failure({"start program", errno, agent_argv[0]});
  if (main_pid == 0) become_agent(agent_argv, config, report[1], agent_messages);
  ::close(report[1]);
  quiet_standard_output();

  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    send({{"event", "exec_failed"}, {"errno", exec_error}});
    _exit(0);
  }
  send({{"event", "started"}, {"pid", main_pid}});
  serve(main_pid, signals);
}

int run(char** agent_argv) {
  const Config config = [] {
    try {
      return read_config();
    } catch (...) {
      _exit(2);
    }
  }();
  if (!config.probe && agent_argv[0] == nullptr) {
    report_failure({"start program", EINVAL, "no program given"});
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  try {
    enter_namespaces(uid, gid);
  } catch (const SetupFailure& f) {
    report_failure(f);
  }
  const pid_t init = ::fork();
  if (init < 0) report_failure({"start init", errno, ""});
  if (init == 0) run_init(agent_argv, config);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, init, 0));
  if (pidfd < 0) {
    ::kill(init, SIGKILL);
    report_failure({"start init", errno, "pidfd"});
  }
  send({{"event", "init"}, {"pid", init}}, {pidfd});
  ::close(pidfd);
  ::close(kControlFd);
  quiet_standard_output();
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace
}  // namespace zelto::enclosure_init

int main(int argc, char** argv) {
  if (argc < 1 || ::fcntl(3, F_GETFD) < 0) return 2;
  return zelto::enclosure_init::run(argv + 1);
}
