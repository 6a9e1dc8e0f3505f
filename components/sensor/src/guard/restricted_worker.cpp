#include "restricted_worker.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "landlock_envelope.hpp"

namespace zelto::components::guard {
namespace {

// A hand-over between two threads usually completes within a few microseconds; spinning that
// long avoids a sleep and a wake-up on each side.
constexpr int kSpins = 2000;

inline void relax() { __builtin_ia32_pause(); }

// Waits until `state` leaves `from`.
int wait_change(std::atomic<int>& state, int from) {
  for (int i = 0; i < kSpins; ++i) {
    const int now = state.load(std::memory_order_acquire);
    if (now != from) return now;
    relax();
  }
  for (;;) {
    state.wait(from, std::memory_order_acquire);
    const int now = state.load(std::memory_order_acquire);
    if (now != from) return now;
  }
}

}  // namespace

RestrictedWorker::RestrictedWorker(int ruleset_fd) {
  thread_ = std::thread([this, ruleset_fd] { serve(ruleset_fd); });
  // The thread reports its set-up through the first hand-over.
  if (wait_change(state_, kIdle) != kDone || setup_error_ != 0) {
    const int error = setup_error_;
    thread_.join();
    throw std::system_error(error, std::generic_category(), "restricting the guard's worker");
  }
  state_.store(kIdle, std::memory_order_release);
}

RestrictedWorker::~RestrictedWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(callers_);
    state_.store(kStop, std::memory_order_release);
    state_.notify_all();
  }
  thread_.join();
}

long RestrictedWorker::run(const std::function<long()>& job) {
  std::lock_guard lock(callers_);
  job_ = &job;
  state_.store(kPosted, std::memory_order_release);
  state_.notify_all();
  wait_change(state_, kPosted);
  const long result = result_;
  state_.store(kIdle, std::memory_order_release);
  return result;
}

void RestrictedWorker::serve(int ruleset_fd) {
  // Its own umask and working folder, apart from the rest of the supervisor.
  int error = ::unshare(CLONE_FS) == 0 ? 0 : errno;
  if (error == 0) {
    ::umask(0);
    error = LandlockEnvelope::restrict_calling_thread(ruleset_fd);
  }
  setup_error_ = error;
  state_.store(error == 0 ? kDone : kStop, std::memory_order_release);
  state_.notify_all();
  if (error != 0) return;
  int seen = kDone;
  for (;;) {
    const int now = wait_change(state_, seen);
    if (now == kStop) return;
    if (now == kPosted) {
      result_ = (*job_)();
      state_.store(kDone, std::memory_order_release);
      state_.notify_all();
      seen = kDone;
    } else {
      seen = now;
    }
  }
}

}  // namespace zelto::components::guard
