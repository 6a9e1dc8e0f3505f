// The supervisor's side of the guard: one thread that blocks on the notification descriptor,
// reads each watched call's arguments from the caller (and checks the call is still the same
// before acting on what it read), asks the judge, and carries out the verdict:
//   - file calls are performed by a thread that carries the agent's envelope, from the copy of
//     the path that was judged, and the result handed over (a new descriptor is placed in the
//     caller with SECCOMP_IOCTL_NOTIF_ADDFD, returned by the call itself): a path changed after
//     the check cannot win, and the kernel still holds the folder rules;
//   - a program start continues once nothing can change its arguments any more (exec_hold);
//   - privilege calls continue: the verdict rests on the call and its register arguments.
// A held call waits for SyscallGuard::answer() until its limit, then fails with EPERM.
//
// Destroying the guard closes the descriptor: calls still waiting fail (ENOSYS), and so does
// every watched call the agent makes afterwards, so it cannot go on unwatched.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelto/components/sensor_guard.hpp"

namespace zelto::components::guard {

class RestrictedWorker;
struct PreparedCall;
class LinkedFolders;

struct GuardOptions {
  int listener = -1;                     // taken over (closed by the guard)
  int ruleset_fd = -1;                   // the agent's envelope; -1: none
  bool killable_wait = false;            // as reported by install_guard_filter
  std::vector<std::string> write_paths;  // the envelope's, normalised by the guard
  // Where the agent may connect and send datagrams by itself: these addresses and ports (the
  // run's proxy and resolver inside its enclosure). Any other IPv4 or IPv6 destination is
  // refused (EACCES) and reported as a net_connect call. None: such connections are not
  // watched. Connections to sockets by their paths are watched either way.
  struct Endpoint {
    std::string address;  // an IPv4 or IPv6 literal
    std::uint16_t port = 0;
  };
  std::optional<std::vector<Endpoint>> network_endpoints;
  // The owner ends every process under the filter before the guard goes (an enclosure, whose
  // init takes all of them with it). The notification thread then waits in the kernel's
  // receive alone, a system call less and a quicker wake-up per notified call, and the
  // destructor waits until no process is left under the filter. Otherwise the thread waits in
  // poll() beside a stop signal, and the destructor ends it at once.
  bool ends_with_processes = false;
};

struct GuardFigures {
  std::uint64_t notified = 0;
  std::uint64_t allowed = 0;
  std::uint64_t denied = 0;
  std::uint64_t refused = 0;
  std::uint64_t held = 0;
  std::uint64_t let_through = 0;  // allowed opens the agent made itself, under the envelope
};

class SyscallGuard {
 public:
  // Starts the notification thread. Throws std::system_error when the envelope's thread cannot
  // be made. `judge` must outlive the guard.
  SyscallGuard(GuardOptions options, SyscallJudge& judge);
  ~SyscallGuard();
  SyscallGuard(const SyscallGuard&) = delete;
  SyscallGuard& operator=(const SyscallGuard&) = delete;

  // Answers a held call; false when the ticket is unknown (answered, timed out, or the caller
  // ended). `verdict` must not be another hold.
  bool answer(HoldTicket ticket, const SyscallVerdict& verdict);

  GuardFigures figures() const;

 private:
  void serve();
  void expire_holds();
  void handle(const void* request);
  // A connection or datagram of the caller `tid` to the socket at path `written`.
  void local_connect(std::uint64_t id, pid_t tid, std::uint64_t socket_fd, bool datagram,
                     SyscallEvent& event, const std::string& written,
                     const std::function<void(int, const std::string&)>& refuse);
  void decide(std::unique_ptr<PreparedCall> call, const SyscallVerdict& verdict);
  void perform(PreparedCall& call);
  void tell_refused(const SyscallEvent& event, int error, const std::string& reason) noexcept;

  int caller_root(pid_t tid);
  mode_t caller_umask(pid_t tid);
  // Whether an allowed call goes on in the agent, bounded by its envelope, rather than being
  // performed here.
  bool lets_through(const PreparedCall& call, const SyscallVerdict& verdict) const;
  // Applies the agent's umask to a call that creates something; false when the caller is no
  // longer the one waiting. Notification thread only.
  bool settle_mode(PreparedCall& call);

  GuardOptions options_;
  SyscallJudge& judge_;
  std::unique_ptr<RestrictedWorker> worker_;
  int stop_fd_ = -1;
  std::size_t request_size_ = 0;
  std::size_t response_size_ = 0;

  // Used by the notification thread only. Every process under the filter descends from the one
  // that installed it and keeps its root unless a watched call changed it (then the root is
  // looked up per call from there on). The umask is read once for all tasks until one of them
  // sets one; from then on once per task, forgotten whenever any task sets one (threads share
  // it).
  int root_fd_ = -1;
  bool root_per_call_ = false;  // root_fd_ is the last caller's, not every caller's
  std::atomic<bool> root_may_differ_{false};
  std::unique_ptr<LinkedFolders> linked_folders_;
  struct KnownUmask {
    ino_t task_inode;  // /proc/<tid>'s inode: a new task under a reused id has another
    mode_t mask;
  };
  std::map<pid_t, KnownUmask> umasks_;
  // Tasks whose umask() was let through and may not have taken effect yet, with when that
  // stops mattering.
  std::map<pid_t, std::chrono::steady_clock::time_point> umasks_changing_;
  bool umask_set_ = false;              // some task has called umask()
  std::optional<mode_t> shared_umask_;  // every task's, while none has

  std::mutex holds_mutex_;
  std::condition_variable holds_changed_;
  std::map<HoldTicket, std::unique_ptr<PreparedCall>> holds_;
  std::map<HoldTicket, std::chrono::steady_clock::time_point> hold_deadlines_;
  bool stopping_ = false;
  // The ticket being judged, and an answer given for it before the judge returned its hold.
  HoldTicket judging_ = 0;
  std::optional<std::pair<HoldTicket, SyscallVerdict>> early_answer_;
  std::atomic<HoldTicket> next_ticket_{1};

  mutable std::mutex figures_mutex_;
  GuardFigures figures_;

  std::thread notifications_;
  std::thread hold_timer_;
};

}  // namespace zelto::components::guard
