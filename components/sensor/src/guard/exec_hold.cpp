#include "exec_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tracee.hpp"

namespace zelto::components::guard {
namespace {

using Clock = std::chrono::steady_clock;

// How long the tasks sharing the caller's memory may take to stop, and the exec to finish.
constexpr auto kStopDeadline = std::chrono::seconds(2);
constexpr auto kExecDeadline = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::microseconds(20);
// A vfork chain deeper than this is not followed (and the exec refused).
constexpr int kMaxChain = 16;

std::vector<pid_t> tasks_of(pid_t tgid) {
  std::vector<pid_t> out;
  const std::string path = "/proc/" + std::to_string(tgid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      out.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
  }
  ::closedir(dir);
  return out;
}

// The scheduler state letter of a task ('R', 'S', 'D', 'T', 't', 'Z', ...); 0 when gone.
char task_state(pid_t tid) {
  const std::string path = "/proc/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  const char* close_paren = std::strrchr(buffer, ')');
  return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : 0;
}

bool shares_memory(pid_t a, pid_t b) {
  const long r = ::syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0);
  // Without kcmp the parent is assumed to share: stopping it costs a little, missing it could
  // let a path change.
  return r == 0 || (r < 0 && errno == ENOSYS);
}

bool send_reply(int listener, std::uint64_t id, bool go_on) {
  seccomp_notif_resp resp{};
  resp.id = id;
  if (go_on) {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    resp.error = -EPERM;
  }
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
}

// Every task that shares the caller's memory: its other threads, and the vfork parents up the
// chain with all their threads. `caller` is what the caller's status said. A process with one
// thread, waiting in the kernel (the caller on its answer, a vfork parent on its child), cannot
// gain another: only its own threads make threads. So its tasks are listed only when it has
// more than one.
bool memory_sharers(pid_t tid, const ProcessStatus& caller, std::vector<pid_t>& out) {
  out.clear();
  if (caller.threads != 1 || caller.tgid != tid) {
    for (pid_t t : tasks_of(caller.tgid)) {
      if (t != tid) out.push_back(t);
    }
  }
  pid_t child = caller.tgid;
  pid_t parent = caller.ppid;
  for (int depth = 0; depth < kMaxChain; ++depth) {
    if (parent <= 1 || !shares_memory(child, parent)) return true;
    // A process that shares memory with its child made it with vfork (the filter refuses any
    // other way), and the thread that did is blocked until the child has left that memory:
    // killable only, it runs no code before then. A parent with that one thread is left
    // alone, since it could not be stopped (nor let go again) before the child goes on after
    // a failed exec; the other threads of a larger one are stopped, the waiting one with them.
    const auto above = process_status(parent);
    if (!above) return true;  // gone: it writes nothing any more
    if (above->threads != 1) {
      for (pid_t t : tasks_of(parent)) out.push_back(t);
    }
    child = parent;
    parent = above->ppid;
  }
  return false;
}

// The tasks this thread traces for one exec, and what it has seen of them.
class Hold {
 public:
  ~Hold() { release(); }

  // Traces and interrupts `t`; false on a failure other than the task being gone.
  bool seize(pid_t t, unsigned long options) {
    if (std::find(traced_.begin(), traced_.end(), t) != traced_.end()) return true;
    if (::ptrace(PTRACE_SEIZE, t, nullptr, options) != 0) return errno == ESRCH;
    traced_.push_back(t);
    ::ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
    return true;
  }

  // Collects what happened to `t` without blocking (a stop, or its end, which must be reaped:
  // an exec waits for the threads it ends until their tracer has seen them go).
  void poll(pid_t t) {
    if (gone_.count(t) != 0) return;
    int status = 0;
    const pid_t r = ::waitpid(t, &status, WNOHANG | __WALL);
    if (r == t) {
      if (WIFSTOPPED(status)) {
        stopped_.insert(t);
        last_status_[t] = status;
      } else {
        gone_.insert(t);
        stopped_.erase(t);
      }
    } else if (r < 0 && errno == ECHILD) {
      gone_.insert(t);
      stopped_.erase(t);
    }
  }

  // True once `t` is stopped or gone.
  bool settled(pid_t t) {
    poll(t);
    return stopped_.count(t) != 0 || gone_.count(t) != 0;
  }

  // `t` runs no code of its own now and cannot before it stops: stopped, gone, or blocked
  // without a wake-up by ordinary signals (a vfork parent waiting), with the interrupt pending.
  bool still(pid_t t) {
    if (settled(t)) return true;
    const char state = task_state(t);
    return state == 'D' || state == 0 || state == 'Z' || state == 'X';
  }

  bool stopped(pid_t t) const { return stopped_.count(t) != 0; }
  bool gone(pid_t t) const { return gone_.count(t) != 0; }
  int status(pid_t t) const {
    const auto it = last_status_.find(t);
    return it == last_status_.end() ? 0 : it->second;
  }
  const std::vector<pid_t>& traced() const { return traced_; }

  // Lets every traced task go on: each one is first seen stopped (or gone), since a running
  // tracee cannot be detached and would otherwise stop later with nobody to continue it. A task
  // killed while stopped (its process ended) is reaped: it waits for its tracer to see it go.
  //
  // The caller is traced last and let go first: a vfork parent stays blocked until its child
  // has left the shared memory (a failed exec returns to the child, which must run on and
  // exit first), so it can only stop, and be detached, after the child goes on.
  void release() {
    for (auto it = traced_.rbegin(); it != traced_.rend(); ++it) {
      const pid_t t = *it;
      const auto deadline = Clock::now() + kStopDeadline;
      while (!settled(t) && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
      if (gone(t) || ::ptrace(PTRACE_DETACH, t, nullptr, nullptr) == 0) continue;
      while (!gone(t) && Clock::now() < deadline) {
        poll(t);
        std::this_thread::sleep_for(kPoll);
      }
    }
    traced_.clear();
  }

 private:
  std::vector<pid_t> traced_;
  std::set<pid_t> stopped_;
  std::set<pid_t> gone_;
  std::map<pid_t, int> last_status_;
};

}  // namespace

ExecRelease continue_exec(int listener, std::uint64_t id, pid_t tid, bool killable_wait,
                          const std::function<bool()>& unchanged, std::string& reason) {
  const auto caller = process_status(tid);
  if (!caller) {
    send_reply(listener, id, false);
    return ExecRelease::gone;
  }
  const pid_t tgid = caller->tgid;
  std::vector<pid_t> sharers;
  if (!memory_sharers(tid, *caller, sharers)) {
    reason = "program start from a vfork chain too deep to follow";
    send_reply(listener, id, false);
    return ExecRelease::refused;
  }
  // The caller waits in the kernel and nothing else can write its memory.
  if (sharers.empty()) {
    return send_reply(listener, id, true) ? ExecRelease::continued : ExecRelease::gone;
  }
  if (!killable_wait) {
    reason = "program start from a process sharing its memory (the kernel is too old to hold it)";
    send_reply(listener, id, false);
    return ExecRelease::refused;
  }

  // The stopped tasks are let go after the answer (when `hold` goes): a vfork parent cannot
  // stop before its child has its answer and leaves the shared memory.
  Hold hold;
  const auto refuse = [&](const char* why) {
    reason = why;
    send_reply(listener, id, false);
    return ExecRelease::refused;
  };
  // A thread may start another until it is stopped itself: list again until nothing is new.
  for (int round = 0;; ++round) {
    std::size_t fresh = 0;
    for (pid_t t : sharers) {
      const bool known =
          std::find(hold.traced().begin(), hold.traced().end(), t) != hold.traced().end();
      if (known) continue;
      if (!hold.seize(t, 0)) return refuse("program start from a traced process");
      ++fresh;
    }
    if (fresh == 0) break;
    const auto now = process_status(tid);
    if (round == 8 || !now || !memory_sharers(tid, *now, sharers)) {
      return refuse("program start while threads kept being created");
    }
  }
  const auto stop_deadline = Clock::now() + kStopDeadline;
  for (pid_t t : sharers) {
    while (!hold.still(t)) {
      if (Clock::now() >= stop_deadline) return refuse("threads sharing memory did not stop");
      std::this_thread::sleep_for(kPoll);
    }
  }
  if (!unchanged()) {
    send_reply(listener, id, false);
    return ExecRelease::changed;
  }
  // The caller is traced only now, when it is sure to go on: its next stop tells that the exec
  // is over.
  if (!hold.seize(tid, PTRACE_O_TRACEEXEC)) return refuse("program start from a traced process");
  if (!send_reply(listener, id, true)) return ExecRelease::gone;

  // The exec has read its arguments once the caller stops again: at the exec event when it
  // succeeded (under the group leader's id when the caller was another thread), or at the
  // pending interrupt on its way back when it failed. Threads the exec ends are reaped on the
  // way, as the exec waits for them.
  const auto exec_deadline = Clock::now() + kExecDeadline;
  for (;;) {
    if (hold.settled(tid)) break;
    if (tid != tgid && hold.settled(tgid) && hold.stopped(tgid) &&
        (hold.status(tgid) >> 16) == PTRACE_EVENT_EXEC) {
      break;
    }
    for (pid_t t : sharers) hold.poll(t);
    if (Clock::now() >= exec_deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  return ExecRelease::continued;
}

}  // namespace zelto::components::guard
