// The enclosure's first processes. Started by the sensor with the control channel on
// descriptor 3 and, for a cold start, with the agent's environment as its own, the agent's
// program and arguments as its arguments, and standard output and error going where the
// agent's go. It is linked statically, so
// nothing of the agent's environment (LD_PRELOAD and the like) reaches it.
//
// Two processes come from it:
//   - the outer one enters the new namespaces, starts the init (sharing its memory), hands the
//     sensor a pidfd of the init, and waits for it: it is the init's parent, so the init's
//     parent-death signal fires when it goes;
//   - the init (PID 1 inside) makes the part of the enclosure every run needs (mounts,
//     loopback). Started cold, its run's part came with the first message; made ahead
//     ("warm"), it reports "prepared" and waits for its one run: program, environment,
//     descriptors, sockets, hidden paths, resolver and envelope. It then finishes the
//     enclosure, hands over the listening sockets, and starts the agent at once (the sensor
//     learns of each step as it reads, and kills the enclosure if it does not like one). It
//     then reaps every orphan, reports the agent's end, answers freeze/resume/count, and exits
//     when no process is left or the sensor's end of the channel closes; the kernel then kills
//     whatever the namespace still holds.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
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

// What the whole enclosure needs, made before any run is known (for a warm one: ahead of need).
struct Base {
  bool probe = false;
  // Made ahead: after the base is ready the init waits for its run's part.
  bool warm = false;
};

// One run's part, applied when the run starts: its program, mounts, sockets and envelope.
struct RunPart {
  // Empty: the init's own arguments and environment (a cold start passes them on exec).
  std::vector<std::string> argv;
  bool has_environment = false;
  std::vector<std::string> environment;
  std::string working_directory;
  // Descriptors that go to the agent's standard input, output and error (-1: /dev/null).
  int stdio[3] = {-1, -1, -1};
  std::vector<Listener> listeners;
  bool replace_resolv = false;
  std::string resolv_conf;
  std::vector<std::string> hidden_paths;
  // Hidden as the policy asks, with the kept paths beneath them put back.
  std::vector<std::string> unreadable_paths;
  std::vector<std::string> kept_paths;
  std::string shared_memory;
  // When set, every mount but these paths (and /proc, /sys, /dev) is made read-only.
  bool hold_writes = false;
  std::vector<std::string> writable_paths;
  // The agent's call filter and Landlock ruleset, installed in its process before its exec.
  bool guarded = false;
  std::vector<sock_filter> filter;
  int ruleset_fd = -1;
};

// Reads a run's part from `body`, taking the descriptors its "fds" list names in order; any
// other descriptor is closed. Throws on a malformed part.
RunPart read_run_part(const json& body, const std::vector<int>& fds) {
  RunPart run;
  const auto names = body.value("fds", std::vector<std::string>{});
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string name = i < names.size() ? names[i] : "";
    if (name == "ruleset" && run.ruleset_fd < 0) {
      run.ruleset_fd = fds[i];
    } else if (name == "stdin" && run.stdio[0] < 0) {
      run.stdio[0] = fds[i];
    } else if (name == "stdout" && run.stdio[1] < 0) {
      run.stdio[1] = fds[i];
    } else if (name == "stderr" && run.stdio[2] < 0) {
      run.stdio[2] = fds[i];
    } else {
      ::close(fds[i]);
    }
  }
  if (body.contains("filter") && body["filter"].is_array()) {
    run.guarded = true;
    for (const auto& f : body["filter"]) {
      run.filter.push_back({f.at(0).get<std::uint16_t>(), f.at(1).get<std::uint8_t>(),
                            f.at(2).get<std::uint8_t>(), f.at(3).get<std::uint32_t>()});
    }
    if (run.filter.empty()) throw std::runtime_error("empty filter");
  }
  run.argv = body.value("argv", std::vector<std::string>{});
  if (body.contains("environment")) {
    run.has_environment = true;
    run.environment = body.at("environment").get<std::vector<std::string>>();
  }
  run.working_directory = body.value("working_directory", "");
  for (const auto& l : body.value("listeners", json::array())) {
    run.listeners.push_back({l.value("kind", "tcp") == "tcp", l.value("address", ""),
                             l.value("port", std::uint16_t{0})});
  }
  if (body.contains("resolv_conf") && body["resolv_conf"].is_string()) {
    run.replace_resolv = true;
    run.resolv_conf = body["resolv_conf"].get<std::string>();
  }
  run.hidden_paths = body.value("hidden_paths", std::vector<std::string>{});
  run.unreadable_paths = body.value("unreadable_paths", std::vector<std::string>{});
  run.kept_paths = body.value("kept_paths", std::vector<std::string>{});
  run.shared_memory = body.value("shared_memory", std::string());
  if (body.contains("writable_paths") && body["writable_paths"].is_array()) {
    run.hold_writes = true;
    run.writable_paths = body["writable_paths"].get<std::vector<std::string>>();
  }
  return run;
}

// The first message: the base, and for a cold start the run's part beside it.
struct FirstMessage {
  Base base;
  std::optional<RunPart> run;
};

FirstMessage read_first_message() {
  const auto message = channel::receive_message(kControlFd);
  if (!message) _exit(0);  // the sensor went away before anything started
  const json& body = message->body;
  FirstMessage first;
  first.base.probe = body.value("probe", false);
  first.base.warm = body.value("warm", false);
  if (first.base.warm || first.base.probe) {
    for (int fd : message->fds) ::close(fd);
  } else {
    first.run = read_run_part(body, message->fds);
  }
  return first;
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
// Empties the bounding set: no program started from here on can gain a capability, whatever
// its file says. Done by the init before any run, which keeps the capabilities it has (the
// bounding set limits only what an exec may grant) and passes the empty set on to the agent.
void drop_bounding_set() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
}

// With the bounding set already empty (drop_bounding_set).
bool drop_privileges() {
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

// `text` (a JSON object) with a "listener" member for `fd` added, written into `out` without
// allocating; its length, or 0 when it does not fit.
std::size_t with_listener(const std::string& text, int fd, char* out, std::size_t size) {
  static constexpr char kMember[] = ", \"listener\": ";
  char digits[16];
  std::size_t count = 0;
  unsigned value = fd < 0 ? 0u : static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const std::size_t body = text.size() - 1;  // without the closing brace
  const std::size_t length = body + (sizeof kMember - 1) + count + 1;
  if (text.size() < 2 || text.back() != '}' || length > size) return 0;
  std::memcpy(out, text.data(), body);
  std::memcpy(out + body, kMember, sizeof kMember - 1);
  std::size_t at = body + sizeof kMember - 1;
  while (count > 0) out[at++] = digits[--count];
  out[at++] = '}';
  return at;
}

[[noreturn]] void become_agent(char** argv, const RunPart& config, int report,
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
      // The message names the listener, and the sensor takes it from this process: it cannot
      // go with the message, since the filter sends every sendmsg() to the guard that the
      // listener is for. It stays open (close-on-exec, as the kernel made it) until the
      // program start. Without the supervisor nobody would answer the filter, so nothing
      // starts.
      const std::string& text = killable_wait ? messages.guarded_killable : messages.guarded;
      char message[128];
      const std::size_t length = with_listener(text, listener, message, sizeof message);
      if (length == 0) {
        error = EOVERFLOW;
      } else if (::send(kControlFd, message, length, MSG_NOSIGNAL) < 0) {
        error = errno != 0 ? errno : EPIPE;
      } else {
        // A call the filter sends to the guard returns only once the guard serves the
        // listener: the sensor has taken it by then, and the program start may close it. (A
        // run without a policy does not send program starts to the guard.)
        (void)::sendmsg(-1, nullptr, 0);
      }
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

// Waits for the run's part of a warm enclosure. Nothing else is asked of an enclosure before
// its run starts; a closed channel means the enclosure was not needed after all.
RunPart wait_for_run() {
  std::optional<channel::Message> message;
  try {
    message = channel::receive_message(kControlFd);
  } catch (...) {
    _exit(1);
  }
  if (!message) _exit(0);
  if (!message->body.contains("run")) {
    for (int fd : message->fds) ::close(fd);
    _exit(1);
  }
  try {
    return read_run_part(message->body.at("run"), message->fds);
  } catch (...) {
    report_failure({"start program", EPROTO, "malformed run"});
  }
}

// The agent's standard input, output and error become the init's own until the agent has
// started: the vfork'd process inherits them.
void take_standard_descriptors(RunPart& run) {
  for (int target = 0; target < 3; ++target) {
    int fd = run.stdio[target];
    if (fd < 0) fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) report_failure({"start program", errno, "/dev/null"});
    if (fd != target) {
      if (::dup2(fd, target) < 0) report_failure({"start program", errno, "standard descriptors"});
      ::close(fd);
    } else {
      ::fcntl(fd, F_SETFD, 0);  // received close-on-exec; the agent must inherit it
    }
    run.stdio[target] = -1;
  }
}

[[noreturn]] void run_init(char** exec_argv, const Base& base, std::optional<RunPart> cold_run) {
  // The outer process is the parent; if it dies, so does the init, and the kernel then ends
  // every process of the namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Not dumpable: the agent (same user) can neither trace the init nor open /proc/1/fd, where
  // the control channel is.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // The part every run needs, whatever it runs.
  try {
    make_private_mounts();
    loopback_up();
  } catch (const SetupFailure& f) {
    report_failure(f);
  }
  drop_bounding_set();
  struct stat ns {};
  ::stat("/proc/self/ns/pid", &ns);
  if (base.probe) {
    send({{"event", "ready"}, {"ports", json::array()}, {"pid_namespace", 0}});
    _exit(0);
  }
  RunPart config = cold_run ? std::move(*cold_run) : RunPart{};
  if (base.warm) {
    send({{"event", "prepared"}});
    config = wait_for_run();
    take_standard_descriptors(config);
  }

  // The run's own part.
  std::vector<int> sockets;
  json ports = json::array();
  try {
    if (config.replace_resolv) replace_resolv_conf(config.resolv_conf);
    hide_paths(config.hidden_paths);
    hide_paths(config.unreadable_paths, config.kept_paths);
    if (!config.shared_memory.empty()) own_shared_memory(config.shared_memory);
    if (config.hold_writes) hold_writes_to(config.writable_paths);
    for (Listener listener : config.listeners) {
      sockets.push_back(make_listener(listener));
      ports.push_back(listener.port);
    }
  } catch (const SetupFailure& f) {
    report_failure(f);
  }
  send({{"event", "ready"}, {"ports", ports}, {"pid_namespace", ns.st_ino}}, sockets);
  for (int fd : sockets) ::close(fd);

  // A warm enclosure's program comes with its run; its texts stay in `config` until the exec.
  std::vector<char*> run_argv;
  std::vector<char*> run_environment;
  for (auto& a : config.argv) run_argv.push_back(a.data());
  run_argv.push_back(nullptr);
  char** const agent_argv = config.argv.empty() ? exec_argv : run_argv.data();
  if (config.has_environment) {
    for (auto& e : config.environment) run_environment.push_back(e.data());
    run_environment.push_back(nullptr);
    // execvp looks the program up on the PATH of this environment.
    environ = run_environment.data();
  }
  if (agent_argv[0] == nullptr) report_failure({"start program", EINVAL, "no program given"});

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

// The init's stack; only the pages it touches are ever made.
constexpr std::size_t kInitStackBytes = std::size_t{8} << 20;

struct InitStart {
  char** exec_argv;
  FirstMessage* first;
};

int init_main(void* argument) {
  auto* start = static_cast<InitStart*>(argument);
  run_init(start->exec_argv, start->first->base, std::move(start->first->run));
}

int run(char** exec_argv) {
  FirstMessage first = [] {
    try {
      return read_first_message();
    } catch (...) {
      _exit(2);
    }
  }();
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  try {
    enter_namespaces(uid, gid);
  } catch (const SetupFailure& f) {
    report_failure(f);
  }
  // The init shares this process's memory instead of getting a copy of it: nothing is copied
  // when it starts, and one address space is torn down at the end instead of two. From the
  // clone on, this process only makes system calls on its own stack and touches nothing the
  // init may be using (no allocation, no library state).
  void* stack = ::mmap(nullptr, kInitStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) report_failure({"start init", errno, "stack"});
  InitStart start{exec_argv, &first};
  int pidfd = -1;
  const pid_t init = ::clone(init_main, static_cast<char*>(stack) + kInitStackBytes,
                             CLONE_VM | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  if (init < 0) report_failure({"start init", errno, ""});

  char text[64];
  const int length = std::snprintf(text, sizeof text, R"({"event":"init","pid":%d})", init);
  iovec io{text, static_cast<std::size_t>(length)};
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
  std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  // Without the sensor nobody would watch the init: it goes too.
  if (::sendmsg(kControlFd, &msg, MSG_NOSIGNAL) < 0) ::kill(init, SIGKILL);
  ::close(pidfd);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  siginfo_t ended;
  while (::waitid(P_PID, static_cast<id_t>(init), &ended, WEXITED) < 0 && errno == EINTR) {
  }
  // The channel reaches its end for the sensor once this copy is closed too: the init is then
  // not only ended but reaped, and nothing of the enclosure's PID namespace is left. This
  // process's own exit (its namespaces torn down) comes after that.
  ::close(kControlFd);
  ::_exit(0);
}

}  // namespace
}  // namespace zelto::enclosure_init

int main(int argc, char** argv) {
  if (argc < 1 || ::fcntl(3, F_GETFD) < 0) return 2;
  return zelto::enclosure_init::run(argv + 1);
}
