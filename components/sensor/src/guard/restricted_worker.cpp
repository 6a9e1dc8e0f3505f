#include "restricted_worker.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include "landlock_envelope.hpp"

namespace zelto::components::guard {
namespace {

using Job = std::function<void()>;

// One pointer per write: far below PIPE_BUF, so writes from several threads never interleave.
void send_job(int fd, Job* job) {
  const char* p = reinterpret_cast<const char*>(&job);
  std::size_t left = sizeof job;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "handing a call to the guard's worker");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The next job, or nullptr when the pipe says stop (or is gone).
Job* receive_job(int fd) {
  Job* job = nullptr;
  char* p = reinterpret_cast<char*>(&job);
  std::size_t got = 0;
  while (got < sizeof job) {
    const ssize_t n = ::read(fd, p + got, sizeof job - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  return job;
}

}  // namespace

RestrictedWorker::RestrictedWorker(int ruleset_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "the guard's worker pipe");
  }
  jobs_read_ = fds[0];
  jobs_write_ = fds[1];
  std::promise<int> started;
  auto setup = started.get_future();
  thread_ = std::thread([this, ruleset_fd, &started] {
    // Its own umask and working folder, apart from the rest of the supervisor.
    int error = ::unshare(CLONE_FS) == 0 ? 0 : errno;
    if (error == 0) {
      ::umask(0);
      error = LandlockEnvelope::restrict_calling_thread(ruleset_fd);
    }
    started.set_value(error);
    if (error == 0) serve();
  });
  const int error = setup.get();
  if (error != 0) {
    thread_.join();
    ::close(jobs_read_);
    ::close(jobs_write_);
    throw std::system_error(error, std::generic_category(), "restricting the guard's worker");
  }
}

RestrictedWorker::~RestrictedWorker() {
  // The jobs already posted run first: the stop comes after them in the pipe.
  try {
    send_job(jobs_write_, nullptr);
  } catch (const std::system_error&) {
    // Cannot happen with the read end open; closing the write end stops the thread as well.
  }
  ::close(jobs_write_);
  if (thread_.joinable()) thread_.join();
  ::close(jobs_read_);
}

void RestrictedWorker::post(Job job) {
  auto owned = std::make_unique<Job>(std::move(job));
  send_job(jobs_write_, owned.get());
  owned.release();
}

void RestrictedWorker::serve() {
  while (Job* raw = receive_job(jobs_read_)) {
    const std::unique_ptr<Job> job(raw);
    (*job)();
  }
}

}  // namespace zelto::components::guard
