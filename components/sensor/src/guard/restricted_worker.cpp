#include "restricted_worker.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "landlock_envelope.hpp"

namespace zelto::components::guard {

RestrictedWorker::RestrictedWorker(int ruleset_fd) {
  thread_ = std::thread([this, ruleset_fd] { serve(ruleset_fd); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
  if (setup_error_ != 0) {
    const int error = setup_error_;
    lock.unlock();
    thread_.join();
    throw std::system_error(error, std::generic_category(), "restricting the guard's worker");
  }
}

RestrictedWorker::~RestrictedWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RestrictedWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
}

void RestrictedWorker::serve(int ruleset_fd) {
  // Its own umask and working folder, apart from the rest of the supervisor.
  int error = ::unshare(CLONE_FS) == 0 ? 0 : errno;
  if (error == 0) {
    ::umask(0);
    error = LandlockEnvelope::restrict_calling_thread(ruleset_fd);
  }
  {
    std::lock_guard lock(mutex_);
    setup_error_ = error;
    started_ = true;
  }
  changed_.notify_all();
  if (error != 0) return;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace zelto::components::guard
