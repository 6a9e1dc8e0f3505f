#include "zelto/orchestrator/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/spawn.hpp"
#include "zelto/common/text.hpp"

extern char** environ;

namespace zelto::orchestrator {
namespace {

using Clock = std::chrono::steady_clock;

// Longest limit honoured; beyond it the deadline arithmetic could overflow.
constexpr double kMaxTimeoutSeconds = 1e9;
// Without a pidfd, how often the child's exit is checked while its pipes stay open.
constexpr int kExitPollMillis = 5;

std::string errno_text(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);
}

using Fd = zelto::common::UniqueFd;

// A close-on-exec descriptor numbered 3 or above, so that the child's dup2 onto 0, 1 or 2
// never meets one of the pipe's own numbers (possible when this process runs with a standard
// descriptor closed).
Fd above_standard(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw Error("cannot move pipe descriptor: " + errno_text(err));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("cannot create pipe: " + errno_text(errno));
  Pipe p;
  p.read = above_standard(fds[0]);
  p.write = above_standard(fds[1]);
  return p;
}

// Keeps the first `cap` bytes of a stream and counts the rest as dropped.
struct Capture {
  Fd fd;
  std::size_t cap = 0;
  std::string kept;
  bool eof = false;

  void read_some() {
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = cap - kept.size();
      kept.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
      fd.reset();
    }
  }
};

ChildRun failed(std::string text) {
  ChildRun run;
  run.outcome = ChildOutcome::FAILED;
  run.failure = std::move(text);
  return run;
}

// True once the child has ended; the child is left unreaped so its process group id cannot be
// reused before the group is killed.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// The shell's view of the child's end: its exit code, or 128 + the signal that ended it (also
// stored in `signal`).
int reap(pid_t pid, int& signal) {
  int status = 0;
  signal = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
    return 128 + signal;
  }
  return -1;
}

// Reads both pipes until they close and the child has ended, or until `deadline`. `end_fd`
// turns readable when the child may have ended (-1: none, `ended` is then polled); `ended` says
// whether it has, and `on_end` runs once when it first has. Returns false when the deadline
// passed first.
template <typename Ended, typename OnEnd>
bool supervise(int end_fd, Ended ended_now, OnEnd on_end, Capture& out, Capture& err,
               Clock::time_point deadline) {
  bool ended = false;
  while (!(out.eof && err.eof && ended)) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));

    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, end_slot = -1;
    if (!out.eof) fds[out_slot = n++] = {out.fd.get(), POLLIN, 0};
    if (!err.eof) fds[err_slot = n++] = {err.fd.get(), POLLIN, 0};
    if (!ended) {
      if (end_fd >= 0) {
        fds[end_slot = n++] = {end_fd, POLLIN, 0};
      } else {
        wait_ms = std::min(wait_ms, kExitPollMillis);
      }
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot watch child process: " + errno_text(errno));
    }
    if (out_slot >= 0 && fds[out_slot].revents) out.read_some();
    if (err_slot >= 0 && fds[err_slot].revents) err.read_some();
    if (!ended && (end_slot < 0 || fds[end_slot].revents) && ended_now()) {
      ended = true;
      on_end();
    }
  }
  return true;
}

void check_timeout(double timeout_seconds) {
  if (!std::isfinite(timeout_seconds)) {
    throw ValueError("timeout must be a finite number of seconds, got " +
                     common::format_real(timeout_seconds));
  }
}

// Why `command` cannot be started at all, before anything is made for it.
std::optional<std::string> unstartable(const std::vector<std::string>& command) {
  if (command.empty()) return "Empty command: there is no program to run";
  for (std::size_t i = 0; i < command.size(); ++i) {
    // The kernel would see the text only up to the NUL: run nothing rather than a command
    // other than the one that was checked.
    if (command[i].find('\0') != std::string::npos) {
      return "Embedded null byte in argument " + std::to_string(i);
    }
  }
  return std::nullopt;
}

Clock::time_point deadline_after(double timeout_seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            std::min(timeout_seconds, kMaxTimeoutSeconds)));
}

ChildRun exited(int status, int signal, const Capture& out, const Capture& err,
                const ChildLimits& limits) {
  ChildRun run;
  run.outcome = ChildOutcome::EXITED;
  run.exit_status = status;
  run.signal = signal;
  run.output = child_text(out.kept, limits.output_chars);
  run.error = child_text(err.kept, limits.error_chars);
  return run;
}

ChildRun timed_out() {
  ChildRun run;
  run.outcome = ChildOutcome::TIMED_OUT;
  return run;
}

// Wakes a poll once the enclosed command's own process has ended: the enclosure reports that
// end on its own thread, which is waited for here.
class MainExitSignal {
 public:
  explicit MainExitSignal(components::Enclosure& enclosure)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) throw Error("cannot watch child process: " + errno_text(errno));
    waiter_ = std::thread([this, &enclosure] {
      enclosure.wait_main_exit();
      const std::uint64_t one = 1;
      (void)!::write(fd_.get(), &one, sizeof one);
    });
  }
  // The enclosure must have been killed (or its command have ended) before this runs.
  ~MainExitSignal() { waiter_.join(); }
  MainExitSignal(const MainExitSignal&) = delete;
  MainExitSignal& operator=(const MainExitSignal&) = delete;

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::thread waiter_;
};

// A task's files and programs are its user's; only its connections to sockets of this
// machine by their paths are watched, and the guard refuses those by itself (they lead out of
// the enclosure, whose network holds everything else).
class ConnectionsOnly final : public components::SyscallJudge {
 public:
  components::SyscallVerdict judge(const components::SyscallEvent&,
                                   components::HoldTicket) override {
    return components::SyscallVerdict::allow();
  }
  void refused(const components::SyscallEvent&, int, const std::string&) override {}
};

}  // namespace

std::string child_text(std::string_view raw, std::size_t max_chars) {
  std::string text = common::sanitize_utf8(raw);
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  return common::utf8_prefix(normalised, max_chars);
}

ChildRun run_child(const std::vector<std::string>& command, double timeout_seconds,
                   const std::string& working_directory, ChildLimits limits) {
  check_timeout(timeout_seconds);
  if (auto why = unstartable(command)) return failed(std::move(*why));

  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  common::SpawnRequest request;
  request.argv = command;
  request.search_path = true;
  request.working_directory = working_directory;
  request.stdin_null = true;
  request.stdout_fd = out_pipe.write.get();
  request.stderr_fd = err_pipe.write.get();
  request.new_process_group = true;

  const auto deadline = deadline_after(timeout_seconds);
  pid_t pid = -1;
  try {
    pid = common::spawn_process(request);
  } catch (const FileError& e) {
    return failed(e.what());
  }
  out_pipe.write.reset();
  err_pipe.write.reset();

  Capture out{std::move(out_pipe.read), kept_bytes_for(limits.output_chars), {}, false};
  Capture err{std::move(err_pipe.read), kept_bytes_for(limits.error_chars), {}, false};
  bool finished = false;
  try {
    // The pidfd turns the child's exit into a poll event; older kernels fall back to polling.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    finished = supervise(
        pidfd.get(), [pid] { return child_ended(pid); }, [] {}, out, err, deadline);
  } catch (...) {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    reap(pid, ignored);
    throw;
  }
  // Whether the child ended or ran out of time, nothing it started in its group outlives the
  // task. The child is still unreaped here, so its group id is still its own.
  ::kill(-pid, SIGKILL);
  int signal = 0;
  int status = reap(pid, signal);
  if (!finished) return timed_out();
  return exited(status, signal, out, err, limits);
}

ChildRun run_child_enclosed(components::ZeltoSensorV2& sensor,
                            const std::vector<std::string>& command, double timeout_seconds,
                            const std::string& working_directory, ChildLimits limits) {
  check_timeout(timeout_seconds);
  if (auto why = unstartable(command)) return failed(std::move(*why));

  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  components::EnclosurePlan plan;
  plan.argv = command;
  for (char** e = environ; *e != nullptr; ++e) plan.environment.emplace_back(*e);
  plan.working_directory = working_directory;
  plan.stdout_fd = out_pipe.write.get();
  plan.stderr_fd = err_pipe.write.get();
  plan.hidden_paths = sensor.standard_hidden_paths(plan.environment);
  plan.syscall_judge = std::make_shared<ConnectionsOnly>();
  plan.watch_connections_only = true;

  const auto deadline = deadline_after(timeout_seconds);
  std::unique_ptr<components::Enclosure> enclosure;
  try {
    enclosure = sensor.enclose(plan);
  } catch (const components::EnclosureError& e) {
    if (e.exec_errno() != 0) return failed(e.what());
    ChildRun run;
    run.outcome = ChildOutcome::REFUSED;
    run.failure = e.what();
    run.remedy = e.remedy();
    return run;
  }
  out_pipe.write.reset();
  err_pipe.write.reset();

  Capture out{std::move(out_pipe.read), kept_bytes_for(limits.output_chars), {}, false};
  Capture err{std::move(err_pipe.read), kept_bytes_for(limits.error_chars), {}, false};
  bool finished = false;
  {
    MainExitSignal main_exit(*enclosure);
    try {
      // Once the command's own process has ended, what it left behind is killed, so its
      // pipes close and the call returns.
      finished = supervise(
          main_exit.fd(), [&] { return enclosure->main_exit().has_value(); },
          [&] { enclosure->kill(); }, out, err, deadline);
    } catch (...) {
      enclosure->kill();
      throw;
    }
    enclosure->kill();
  }
  if (!finished) return timed_out();
  const components::ProcessExit end = enclosure->main_exit().value_or(components::ProcessExit{});
  return exited(end.signal != 0 ? 128 + end.signal : end.code, end.signal, out, err, limits);
}

}  // namespace zelto::orchestrator
