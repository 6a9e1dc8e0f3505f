#include "enclosure.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "channel.hpp"
#include "diagnosis.hpp"
#include "guard/landlock_envelope.hpp"
#include "guard/syscall_filter.hpp"
#include "guard/syscall_guard.hpp"
#include "zelto/common/posix.hpp"

namespace zelto::components::enclosure {

namespace {

using common::UniqueFd;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Longest a start may take before the enclosure is given up (a loaded machine is slow, a
// healthy start takes milliseconds).
constexpr auto kStartDeadline = std::chrono::seconds(20);
// Longest a freeze, resume or count may take (the init confirms a freeze within 2 s).
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Longest kill() waits for the kernel to end every process of the namespace.
constexpr auto kKillDeadline = std::chrono::seconds(5);

std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// A close-on-exec copy numbered 10 or above, so the init's dup2 onto 0 to 3 never overwrites a
// descriptor that a later dup2 still reads from.
UniqueFd high_copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) {
    throw EnclosureError("cannot pass descriptor " + std::to_string(fd) + ": " + error_text(errno),
                         "");
  }
  return UniqueFd(copy);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `in`, output and error to `out` and `err` (-1: /dev/null), the channel
  // on 3, nothing else; its own session, so no terminal signal reaches the enclosure.
  void configure(int in, int out, int err, int channel) {
    if (in < 0) {
      check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    } else {
      check(posix_spawn_file_actions_adddup2(&actions_, in, 0));
    }
    output(1, out);
    output(2, err);
    check(posix_spawn_file_actions_adddup2(&actions_, channel, 3));
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 4));
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(posix_spawnattr_setsigmask(&attr_, &empty));
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  void output(int target, int fd) {
    if (fd < 0) {
      check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0));
    } else {
      check(posix_spawn_file_actions_adddup2(&actions_, fd, target));
    }
  }
  static void check(int rc) {
    if (rc != 0) throw EnclosureError("cannot prepare the enclosure: " + error_text(rc), "");
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The outer process of the init program and the channel to it.
struct Launch {
  pid_t outer = 0;
  UniqueFd channel;
};

Launch launch(std::vector<std::string> args, std::vector<std::string> environment, int in, int out,
              int err, const json& config, const std::vector<int>& config_fds = {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw EnclosureError("cannot open the enclosure's channel: " + error_text(errno), "");
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Queued before the program starts, so it finds its configuration waiting instead of
  // waiting for this process to be scheduled again.
  try {
    send_message(ours.get(), config, config_fds);
  } catch (const std::exception& e) {
    throw EnclosureError(std::string("cannot configure the enclosure: ") + e.what(), "");
  }
  // Every message then carries its sender's process id as this process sees it.
  const int on = 1;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const UniqueFd theirs_high = high_copy(theirs.get());
  // A terminal is never handed in: whoever reads it takes the operator's keys, and its
  // ioctls reach the operator's session.
  const UniqueFd in_high = in >= 0 && ::isatty(in) == 0 ? high_copy(in) : UniqueFd();
  const UniqueFd out_high = out >= 0 ? high_copy(out) : UniqueFd();
  const UniqueFd err_high = err >= 0 ? high_copy(err) : UniqueFd();
  SpawnSetup setup;
  setup.configure(in_high.get(), out_high.get(), err_high.get(), theirs_high.get());

  const std::string program = init_program_path();
  args.insert(args.begin(), program);
  auto argv = c_strings(args);
  auto envp = c_strings(environment);
  Launch l;
  const int rc = ::posix_spawn(&l.outer, program.c_str(), setup.actions(), setup.attr(),
                               argv.data(), envp.data());
  if (rc != 0) {
    const auto support = diagnose("helper", rc, program, {});
    throw EnclosureError(support.reason, support.remedy);
  }
  l.channel = std::move(ours);
  return l;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// What the init program reported while the enclosure was built.
struct Startup {
  Launch launch;
  UniqueFd init_pidfd;
  pid_t init = 0;
  bool prepared = false;  // a warm enclosure's init waits for its run
  bool ready = false;
  unsigned long pid_namespace = 0;
  std::vector<UniqueFd> listeners;
  std::vector<std::uint16_t> ports;
  pid_t main_pid = 0;       // the agent's, inside; set once it has started
  pid_t main_host_pid = 0;  // the agent's, as this process sees it
  // The agent runs as soon as the enclosure is ready, so a short one may have ended (and
  // been reported) before the start was read to its end.
  std::optional<ProcessExit> main_exit;
  std::optional<json> failure;  // an "error" or "exec_failed" event
  bool channel_closed = false;
  // The agent's envelope and the guard serving its filter's notifications (with a judge).
  std::shared_ptr<SyscallJudge> judge;
  std::unique_ptr<guard::LandlockEnvelope> envelope;
  std::unique_ptr<guard::SyscallGuard> guard;
  std::vector<std::string> write_paths;
  // The addresses of the plan's listeners when the agent may reach only them (their ports come
  // with "ready").
  std::optional<std::vector<std::string>> network_addresses;

  // Kills whatever was started and reaps the outer process.
  void abandon() {
    if (init_pidfd.get() >= 0) pidfd_signal(init_pidfd.get(), SIGKILL);
    launch.channel.reset();  // the init ends when its channel closes, also before a pidfd came
    if (launch.outer > 0) reap(launch.outer);
    launch.outer = 0;
  }
};

// Serves the agent's filter from the listener it sent: its program start already waits for
// the guard. False (with the failure set) when there is no listener or no guard can serve it.
bool start_guard(Startup& s, std::vector<UniqueFd>& fds, bool killable_wait) {
  if (fds.size() != 1) {
    s.failure = json{{"event", "error"},
                     {"step", "guard"},
                     {"errno", EPROTO},
                     {"detail", "the agent's filter sent no listener"}};
    return false;
  }
  guard::GuardOptions options;
  options.listener = ::fcntl(fds[0].get(), F_DUPFD_CLOEXEC, 0);
  options.ruleset_fd = s.envelope ? s.envelope->fd() : -1;
  options.killable_wait = killable_wait;
  // Every process under the filter is in the enclosure's PID namespace, which ends with its
  // init: the run's end (or its abandoning) comes before the guard goes.
  options.ends_with_processes = true;
  options.write_paths = s.write_paths;
  if (s.network_addresses) {
    options.network_endpoints.emplace();
    // Paired with the ports the enclosure reported; none (everything refused) if they differ.
    if (s.network_addresses->size() == s.ports.size()) {
      for (std::size_t i = 0; i < s.ports.size(); ++i) {
        options.network_endpoints->push_back({(*s.network_addresses)[i], s.ports[i]});
      }
    }
  }
  try {
    s.guard = std::make_unique<guard::SyscallGuard>(std::move(options), *s.judge);
  } catch (const std::exception& e) {
    s.failure =
        json{{"event", "error"}, {"step", "guard"}, {"errno", EPROTO}, {"detail", e.what()}};
    return false;
  }
  return true;
}

// Reads the init program's reports until `done` holds, the channel closes, or the deadline
// passes.
template <typename Done>
void collect(Startup& s, Clock::time_point deadline, Done done) {
  while (!done() && !s.failure && !s.channel_closed) {
    if (!readable_by(s.launch.channel.get(), deadline)) {
      s.failure = json{{"event", "error"}, {"step", "start"}, {"errno", ETIMEDOUT}, {"detail", ""}};
      return;
    }
    std::optional<Message> m;
    try {
      m = receive_message(s.launch.channel.get());
    } catch (const std::exception& e) {
      s.failure =
          json{{"event", "error"}, {"step", "start"}, {"errno", EPROTO}, {"detail", e.what()}};
      return;
    }
    if (!m) {
      s.channel_closed = true;
      return;
    }
    std::vector<UniqueFd> fds;
    for (int fd : m->fds) fds.emplace_back(fd);
    const std::string event = m->body.value("event", "");
    if (event == "init" && fds.size() == 1) {
      s.init = m->body.value("pid", 0);
      s.init_pidfd = std::move(fds[0]);
    } else if (event == "prepared") {
      s.prepared = true;
    } else if (event == "ready") {
      s.ready = true;
      s.pid_namespace = m->body.value("pid_namespace", 0UL);
      s.ports = m->body.value("ports", std::vector<std::uint16_t>{});
      s.listeners = std::move(fds);
    } else if (event == "agent") {
      s.main_host_pid = m->sender_pid.value_or(0);
      // The guard's listener is taken from the agent's process, which names it (see the
      // init): its filter sends every sendmsg() to the guard, so none could carry it.
      if (fds.empty() && s.main_host_pid > 0 && m->body.contains("listener")) {
        const int number = m->body.value("listener", -1);
        const UniqueFd agent(static_cast<int>(::syscall(SYS_pidfd_open, s.main_host_pid, 0)));
        if (agent.get() >= 0 && number >= 0) {
          UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, agent.get(), number, 0)));
          if (taken.get() >= 0) fds.push_back(std::move(taken));
        }
      }
      if (s.judge && !start_guard(s, fds, m->body.value("killable_wait", false))) return;
    } else if (event == "started") {
      s.main_pid = m->body.value("pid", 0);
    } else if (event == "main_exited") {
      s.main_exit = ProcessExit{m->body.value("code", 0), m->body.value("signal", 0)};
    } else if (event == "error" || event == "exec_failed") {
      s.failure = m->body;
    }
  }
}

[[noreturn]] void throw_failure(const json& failure, const std::string& program) {
  const int error = failure.value("errno", 0);
  if (failure.value("event", "") == "exec_failed") {
    throw EnclosureError(
        "[Errno " + std::to_string(error) + "] " + error_text(error) + ": '" + program + "'", "",
        error);
  }
  const auto support = diagnose(failure.value("step", ""), error, failure.value("detail", ""),
                                read_namespace_settings());
  throw EnclosureError(support.reason, support.remedy);
}

// The run's part of the init's configuration: what it sets up for this run before it starts
// the agent. Descriptors passed beside it are named, in order, in its "fds" list.
json run_part_of(const EnclosurePlan& plan) {
  json listeners = json::array();
  for (const auto& l : plan.listeners) {
    listeners.push_back({{"kind", l.kind == SocketListener::Kind::TCP ? "tcp" : "udp"},
                         {"address", l.address},
                         {"port", l.port}});
  }
  json part = {{"working_directory", plan.working_directory},
               {"listeners", listeners},
               {"hidden_paths", plan.hidden_paths},
               {"unreadable_paths", plan.unreadable_paths},
               {"kept_paths", plan.kept_paths},
               {"fds", json::array()}};
  if (plan.resolv_conf) part["resolv_conf"] = *plan.resolv_conf;
  if (!plan.shared_memory_folder.empty()) part["shared_memory"] = plan.shared_memory_folder;
  // An agent confined to folders for writing: the rest of the file system is mounted
  // read-only inside as well, so what the envelope leaves out (modes, owners, times, extended
  // attributes) cannot be changed there either.
  const auto& writable = plan.envelope.write_paths;
  if (plan.syscall_judge && !plan.watch_connections_only && !writable.empty() &&
      std::find(writable.begin(), writable.end(), "/") == writable.end()) {
    part["writable_paths"] = writable;
  }
  return part;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

// The envelope and the filter the init installs in the agent, before anything is started: a
// plan the kernel cannot hold as asked is refused without a process made.
json prepare_guard(const EnclosurePlan& plan, Startup& s) {
  s.judge = plan.syscall_judge;
  if (plan.watch_connections_only) {
    // Other connections meet the enclosure's network alone, as without a judge.
    json filter = json::array();
    try {
      for (const sock_filter& f : guard::compile_guard_filter(true)) {
        filter.push_back({f.code, f.jt, f.jf, f.k});
      }
    } catch (const std::exception& e) {
      throw EnclosureError(std::string("cannot build the agent's call filter: ") + e.what(), "");
    }
    return filter;
  }
  try {
    s.envelope = std::make_unique<guard::LandlockEnvelope>(plan.envelope);
  } catch (const std::system_error& e) {
    throw EnclosureError(std::string("cannot build the agent's file envelope: ") + e.what(), "");
  }
  const EnvelopeReport& report = s.envelope->report();
  if (plan.require_enforcement && !report.fully_enforced()) {
    throw EnclosureError("this kernel cannot enforce: " + joined(report.not_enforced),
                         "run on a kernel with Landlock " +
                             std::string(report.abi == 0 ? "enabled" : "version 6 or later") +
                             ", or start without requiring full enforcement");
  }
  s.write_paths = plan.envelope.write_paths;
  if (plan.envelope.restrict_tcp_connect) {
    s.network_addresses.emplace();
    for (const auto& l : plan.listeners) s.network_addresses->push_back(l.address);
  }
  std::vector<sock_filter> program;
  try {
    program = guard::compile_guard_filter();
  } catch (const std::exception& e) {
    throw EnclosureError(std::string("cannot build the agent's call filter: ") + e.what(), "");
  }
  json filter = json::array();
  for (const sock_filter& f : program) filter.push_back({f.code, f.jt, f.jf, f.k});
  return filter;
}

// Reads until the enclosure is ready for its agent (its sockets made), or has failed.
void collect_ready(Startup& s, Clock::time_point deadline) {
  collect(s, deadline, [&] { return s.ready && s.init_pidfd.get() >= 0; });
  if (!s.failure && !(s.ready && s.init_pidfd.get() >= 0)) {
    s.failure = json{{"event", "error"},
                     {"step", "start"},
                     {"errno", EPROTO},
                     {"detail", "the enclosure program ended without a report"}};
  }
}

// A cold start: the configuration goes with the program, all of it at once, and the init
// builds the enclosure and starts the agent without waiting for anything else.
Startup build(const EnclosurePlan& plan, bool probe) {
  Startup s;
  json config = probe ? json{{"probe", true}} : run_part_of(plan);
  std::vector<int> fds;
  if (!probe && plan.syscall_judge) {
    config["filter"] = prepare_guard(plan, s);
    if (s.envelope && s.envelope->fd() >= 0) {
      fds.push_back(s.envelope->fd());
      config["fds"].push_back("ruleset");
    }
  }
  s.launch = launch(plan.argv, plan.environment, plan.stdin_fd, plan.stdout_fd, plan.stderr_fd,
                    config, fds);
  collect_ready(s, Clock::now() + kStartDeadline);
  return s;
}

// An enclosure made ahead: its init waits, namespaces, mounts and loopback ready, for a run.
class WarmEnclosure final : public ReadyEnclosure {
 public:
  explicit WarmEnclosure(Startup s) : s_(std::move(s)) {}
  ~WarmEnclosure() override { s_.abandon(); }
  WarmEnclosure(const WarmEnclosure&) = delete;
  WarmEnclosure& operator=(const WarmEnclosure&) = delete;
  // The init and its channel, for a start; nothing is left here to abandon.
  Startup take() {
    Startup out = std::move(s_);
    s_.launch.outer = 0;
    return out;
  }

 private:
  Startup s_;
};

// Hands `plan` to a warm enclosure's init. False when the run never reached the init (nothing
// of it has started then); a failure of the run's own setup is left in `s`.
bool start_warm(Startup& s, const EnclosurePlan& plan) {
  json part = run_part_of(plan);
  part["argv"] = plan.argv;
  part["environment"] = plan.environment;
  if (plan.working_directory.empty()) {
    // The init was started earlier: "the supervisor's own folder" is the one it has now.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) part["working_directory"] = std::string(cwd);
  }
  std::vector<int> fds;
  const auto pass = [&](int fd, const char* name) {
    fds.push_back(fd);
    part["fds"].push_back(name);
  };
  // A terminal is never handed in, as on a cold start.
  if (plan.stdin_fd >= 0 && ::isatty(plan.stdin_fd) == 0) pass(plan.stdin_fd, "stdin");
  if (plan.stdout_fd >= 0) pass(plan.stdout_fd, "stdout");
  if (plan.stderr_fd >= 0) pass(plan.stderr_fd, "stderr");
  if (plan.syscall_judge) {
    try {
      part["filter"] = prepare_guard(plan, s);
    } catch (const EnclosureError&) {
      s.abandon();
      throw;
    }
    if (s.envelope && s.envelope->fd() >= 0) pass(s.envelope->fd(), "ruleset");
  }
  const json message = {{"run", std::move(part)}};
  // An environment too large for one message goes the cold way, on the program's own exec.
  if (message.dump().size() > kMaxMessageBytes) return false;
  try {
    send_message(s.launch.channel.get(), message, fds);
  } catch (const std::exception&) {
    return false;
  }
  collect(s, Clock::now() + kStartDeadline, [&] { return s.ready; });
  // Ended without a word after the run was sent: none of it had started.
  if (!s.ready && !s.failure && s.channel_closed) return false;
  collect_ready(s, Clock::now() + kStartDeadline);
  return true;
}

class LinuxEnclosure final : public Enclosure {
 public:
  LinuxEnclosure(Startup s, std::vector<EnclosedListener> listeners)
      : channel_(std::move(s.launch.channel)),
        init_pidfd_(std::move(s.init_pidfd)),
        outer_(s.launch.outer),
        init_(s.init),
        main_(s.main_pid),
        main_host_(s.main_host_pid),
        pid_namespace_(s.pid_namespace),
        listeners_(std::move(listeners)),
        main_exit_(s.main_exit),
        judge_(std::move(s.judge)),
        envelope_(std::move(s.envelope)),
        guard_(std::move(s.guard)) {
    reader_ = std::thread([this] { read_events(); });
  }

  ~LinuxEnclosure() override {
    kill();
    // Should the kernel not have ended the namespace in time, closing the channel still makes
    // the init exit; the reader then finishes once it has.
    ::shutdown(channel_.get(), SHUT_RDWR);
    reader_.join();
    for (auto& l : listeners_) ::close(l.fd);
  }

  LinuxEnclosure(const LinuxEnclosure&) = delete;
  LinuxEnclosure& operator=(const LinuxEnclosure&) = delete;

  pid_t init_pid() const override { return init_; }
  pid_t main_pid() const override { return main_; }
  pid_t main_host_pid() const override { return main_host_; }
  unsigned long pid_namespace() const override { return pid_namespace_; }

  std::vector<EnclosedListener> take_listeners() override {
    std::lock_guard lock(listeners_mutex_);
    return std::exchange(listeners_, {});
  }

  bool freeze() override {
    const auto reply = request("freeze");
    return reply && reply->value("ok", false);
  }

  bool resume() override {
    const auto reply = request("resume");
    return reply && reply->value("ok", false);
  }

  bool kill() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return true;
    }
    pidfd_signal(init_pidfd_.get(), SIGKILL);
    return wait_ended(std::chrono::duration<double>(kKillDeadline).count());
  }

  std::optional<ProcessExit> main_exit() const override {
    std::lock_guard lock(mutex_);
    return main_exit_;
  }

  ProcessExit wait_main_exit() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return main_exit_.has_value(); });
    return *main_exit_;
  }

  bool ended() const override {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  bool wait_ended(double timeout_seconds) override {
    std::unique_lock lock(mutex_);
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeout_seconds));
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  std::size_t process_count() override {
    const auto reply = request("count");
    return reply ? reply->value("processes", std::size_t{0}) : 0;
  }

  EnvelopeReport envelope_report() const override {
    return envelope_ ? envelope_->report() : EnvelopeReport{};
  }

  bool answer_call(HoldTicket ticket, const SyscallVerdict& verdict) override {
    return guard_ && guard_->answer(ticket, verdict);
  }

 private:
  // One request at a time; the reply carries the request's number, so a reply that comes after
  // its request gave up is never taken for the next one.
  std::optional<json> request(const std::string& command) {
    std::lock_guard one_at_a_time(request_mutex_);
    std::unique_lock lock(mutex_);
    if (!channel_open_) return std::nullopt;
    const std::uint64_t id = ++last_request_;
    reply_.reset();
    lock.unlock();
    try {
      send_message(channel_.get(), {{"command", command}, {"id", id}});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    lock.lock();
    changed_.wait_for(lock, kRequestDeadline, [&] {
      return !channel_open_ || (reply_ && reply_->value("id", std::uint64_t{0}) == id);
    });
    if (reply_ && reply_->value("id", std::uint64_t{0}) == id) return std::exchange(reply_, {});
    return std::nullopt;
  }

  // The reader thread: takes the init's reports until its channel closes, then waits until the
  // namespace is empty and reaps the outer process.
  void read_events() {
    for (;;) {
      std::optional<Message> m;
      try {
        m = receive_message(channel_.get());
      } catch (const std::exception&) {
        break;
      }
      if (!m) break;
      for (int fd : m->fds) ::close(fd);
      std::lock_guard lock(mutex_);
      if (m->body.contains("reply")) {
        reply_ = std::move(m->body);
      } else if (m->body.value("event", "") == "main_exited") {
        main_exit_ = ProcessExit{m->body.value("code", 0), m->body.value("signal", 0)};
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      channel_open_ = false;
      changed_.notify_all();
    }
    // The outer process keeps its copy of the channel until it has reaped the init, so the
    // channel ends once nothing of the namespace is left. Should the outer process have gone
    // first, the init ends with it (parent-death signal): the pidfd turns readable once every
    // process of the namespace has ended, and the init is gone once its new parent reaps it.
    pollfd p{init_pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    const auto released_by = Clock::now() + kKillDeadline;
    while (pidfd_signal(init_pidfd_.get(), 0) == 0 && Clock::now() < released_by) {
      const timespec pause{0, 50'000};
      ::nanosleep(&pause, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (!main_exit_) main_exit_ = ProcessExit{0, SIGKILL};
      changed_.notify_all();
    }
    // The outer process is not of the run: it ends after the init, and is reaped before this
    // enclosure is destroyed.
    reap(outer_);
  }

  UniqueFd channel_;
  UniqueFd init_pidfd_;
  const pid_t outer_;
  const pid_t init_;
  const pid_t main_;
  const pid_t main_host_;
  const unsigned long pid_namespace_;

  std::mutex listeners_mutex_;
  std::vector<EnclosedListener> listeners_;

  std::mutex request_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t last_request_ = 0;
  std::optional<json> reply_;
  std::optional<ProcessExit> main_exit_;
  bool channel_open_ = true;
  bool ended_ = false;
  // The judge outlives the guard that calls it; the guard goes first, after kill() in the
  // destructor, so no call of the run is left waiting on it.
  const std::shared_ptr<SyscallJudge> judge_;
  const std::unique_ptr<guard::LandlockEnvelope> envelope_;
  const std::unique_ptr<guard::SyscallGuard> guard_;
  std::thread reader_;
};

void check_spec(const EnclosurePlan& plan) {
  if (plan.argv.empty() || plan.argv[0].empty()) {
    throw EnclosureError("no program to run", "", ENOENT);
  }
  for (const auto& text : plan.argv) {
    // The kernel would see a text only up to its NUL: run nothing rather than a command
    // other than the one that was asked for.
    if (text.find('\0') != std::string::npos) {
      throw EnclosureError("embedded null byte in an argument", "", EINVAL);
    }
  }
  for (const auto& text : plan.environment) {
    if (text.find('\0') != std::string::npos || text.find('=') == std::string::npos) {
      throw EnclosureError("malformed environment entry", "", EINVAL);
    }
  }
}

}  // namespace

std::string init_program_path() {
  Dl_info info{};
  std::string dir = ".";
  if (::dladdr(reinterpret_cast<void*>(&init_program_path), &info) != 0 &&
      info.dli_fname != nullptr) {
    char resolved[PATH_MAX];
    std::string file = ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) dir = file.substr(0, slash);
  }
  return dir + "/zelto-enclosure";
}

std::unique_ptr<ReadyEnclosure> prepare() {
  Startup s;
  s.launch = launch({}, {}, -1, -1, -1, json{{"warm", true}});
  collect(s, Clock::now() + kStartDeadline, [&] { return s.prepared && s.init_pidfd.get() >= 0; });
  if (!s.prepared || s.init_pidfd.get() < 0) {
    const json failure = s.failure.value_or(json{{"event", "error"},
                                                 {"step", "start"},
                                                 {"errno", EPROTO},
                                                 {"detail", "the enclosure ended unprepared"}});
    s.abandon();
    throw_failure(failure, "");
  }
  return std::make_unique<WarmEnclosure>(std::move(s));
}

std::unique_ptr<Enclosure> start(const EnclosurePlan& plan, std::unique_ptr<ReadyEnclosure> ready) {
  check_spec(plan);
  Startup s;
  bool started = false;
  if (auto* warm = dynamic_cast<WarmEnclosure*>(ready.get())) {
    s = warm->take();
    ready.reset();
    started = start_warm(s, plan);
    if (!started) {
      // Gone before it took the run: a cold start instead.
      s.abandon();
      s = Startup{};
    }
  }
  if (!started) s = build(plan, false);
  if (s.failure) {
    s.abandon();
    throw_failure(*s.failure, plan.argv[0]);
  }
  std::vector<EnclosedListener> listeners;
  if (s.listeners.size() != plan.listeners.size() || s.ports.size() != plan.listeners.size()) {
    s.abandon();
    throw EnclosureError("the enclosure handed over the wrong number of sockets", "");
  }
  for (std::size_t i = 0; i < plan.listeners.size(); ++i) {
    EnclosedListener l{plan.listeners[i], -1};
    l.listener.port = s.ports[i];
    l.fd = ::fcntl(s.listeners[i].get(), F_DUPFD_CLOEXEC, 0);
    listeners.push_back(l);
  }
  s.listeners.clear();

  collect(s, Clock::now() + kStartDeadline, [&] { return s.main_pid != 0; });
  if (s.main_pid == 0) {
    for (auto& l : listeners) ::close(l.fd);
    s.abandon();
    throw_failure(s.failure.value_or(json{{"event", "error"},
                                          {"step", "start program"},
                                          {"errno", EPROTO},
                                          {"detail", plan.argv[0]}}),
                  plan.argv[0]);
  }
  return std::make_unique<LinuxEnclosure>(std::move(s), std::move(listeners));
}

EnclosureSupport probe() {
  EnclosurePlan plan;
  try {
    Startup s = build(plan, true);
    const auto failure = s.failure;
    s.abandon();
    if (!failure) return {true, "", ""};
    return diagnose(failure->value("step", ""), failure->value("errno", 0),
                    failure->value("detail", ""), read_namespace_settings());
  } catch (const EnclosureError& e) {
    return {false, e.what(), e.remedy()};
  }
}

}  // namespace zelto::components::enclosure
