// A thread of the supervisor that carries the agent's Landlock envelope and performs the file
// calls the judge allowed. The kernel checks each of them against the same folder rules as the
// agent's own calls, so a "yes" can never reach further than the envelope.
//
// The thread has its own file-system context (umask 0: modes arrive already masked with the
// agent's umask) and nothing else runs on it. Jobs may be posted from any thread; they run one
// at a time, in the order posted. The job answers the agent itself, so the thread that posted
// it goes back to its own work at once.
//
// Jobs travel through a pipe rather than a condition variable: a pipe wakes its reader with
// the scheduler's "the writer is about to sleep" hint, so the worker runs on the processor of
// the notification thread that posted the job (which goes back to waiting for the next call),
// instead of waking an idle processor for every call of a busy agent.
#pragma once

#include <functional>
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
  void serve();

  int jobs_read_ = -1;
  int jobs_write_ = -1;
  std::thread thread_;
};

}  // namespace zelto::components::guard
