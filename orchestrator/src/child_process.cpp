#include "zelto/orchestrator/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/spawn.hpp"
#include "zelto/common/text.hpp"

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

// Reads both pipes until they close and the child has ended, or until `deadline`.
// Returns false when the deadline passed first.
bool supervise(pid_t pid, Capture& out, Capture& err, Clock::time_point deadline) {
  // The pidfd turns the child's exit into a poll event; older kernels fall back to polling.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  while (!(out.eof && err.eof && ended)) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));

    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (!out.eof) fds[out_slot = n++] = {out.fd.get(), POLLIN, 0};
    if (!err.eof) fds[err_slot = n++] = {err.fd.get(), POLLIN, 0};
    if (!ended) {
      if (pidfd.get() >= 0) {
        fds[pid_slot = n++] = {pidfd.get(), POLLIN, 0};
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
    if (!ended && (pid_slot < 0 || fds[pid_slot].revents)) ended = child_ended(pid);
  }
  return true;
}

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
  if (!std::isfinite(timeout_seconds)) {
    throw ValueError("timeout must be a finite number of seconds, got " +
                     common::format_real(timeout_seconds));
  }
  if (command.empty()) return failed("Empty command: there is no program to run");
  for (std::size_t i = 0; i < command.size(); ++i) {
    // The kernel would see the text only up to the NUL: run nothing rather than a command
    // other than the one that was checked.
    if (command[i].find('\0') != std::string::npos) {
      return failed("Embedded null byte in argument " + std::to_string(i));
    }
  }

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

  auto deadline = Clock::now() +
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(std::min(timeout_seconds, kMaxTimeoutSeconds)));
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
    finished = supervise(pid, out, err, deadline);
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

  ChildRun run;
  if (!finished) {
    run.outcome = ChildOutcome::TIMED_OUT;
    return run;
  }
  run.outcome = ChildOutcome::EXITED;
  run.exit_status = status;
  run.signal = signal;
  run.output = child_text(out.kept, limits.output_chars);
  run.error = child_text(err.kept, limits.error_chars);
  return run;
}

}  // namespace zelto::orchestrator
