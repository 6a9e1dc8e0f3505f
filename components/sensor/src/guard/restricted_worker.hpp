// A thread of the supervisor that carries the agent's Landlock envelope and performs the file
// calls the judge allowed. The kernel checks each of them against the same folder rules as the
// agent's own calls, so a "yes" can never reach further than the envelope.
//
// The thread has its own file-system context (umask 0: modes arrive already masked with the
// agent's umask) and nothing else runs on it. run() may be called from any thread; calls are
// carried out one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zelto::components::guard {

class RestrictedWorker {
 public:
  // Starts the thread and waits until it carries the ruleset `ruleset_fd` (-1: none, when the
  // kernel has no Landlock). Throws std::system_error when the thread cannot restrict itself.
  explicit RestrictedWorker(int ruleset_fd);
  ~RestrictedWorker();
  RestrictedWorker(const RestrictedWorker&) = delete;
  RestrictedWorker& operator=(const RestrictedWorker&) = delete;

  // Runs `job` on the restricted thread and returns its result.
  long run(const std::function<long()>& job);

 private:
  enum State : int { kIdle, kPosted, kDone, kStop };
  void serve(int ruleset_fd);

  std::mutex callers_;
  std::atomic<int> state_{kIdle};
  const std::function<long()>* job_ = nullptr;
  long result_ = 0;
  int setup_error_ = 0;
  std::thread thread_;
};

}  // namespace zelto::components::guard
