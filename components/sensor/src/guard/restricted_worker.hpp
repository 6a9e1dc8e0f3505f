// A thread of the supervisor that carries the agent's Landlock envelope and performs the file
// calls the judge allowed. The kernel checks each of them against the same folder rules as the
// agent's own calls, so a "yes" can never reach further than the envelope.
//
// The thread has its own file-system context (umask 0: modes arrive already masked with the
// agent's umask) and nothing else runs on it. Jobs may be posted from any thread; they run one
// at a time, in the order posted. The job answers the agent itself, so the thread that posted
// it goes back to its own work at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelto::components::guard {

class RestrictedWorker {
 public:
  // Starts the thread and waits until it carries the ruleset `ruleset_fd` (-1: none, when the
  // kernel has no Landlock). Throws std::system_error when the thread cannot restrict itself.
  explicit RestrictedWorker(int ruleset_fd);
  // Runs the jobs still queued, then stops the thread.
  ~RestrictedWorker();
  RestrictedWorker(const RestrictedWorker&) = delete;
  RestrictedWorker& operator=(const RestrictedWorker&) = delete;

  void post(std::function<void()> job);

 private:
  void serve(int ruleset_fd);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  bool stopping_ = false;
  int setup_error_ = 0;
  std::thread thread_;
};

}  // namespace zelto::components::guard
