/*
 * Starts a child process with posix_spawn or posix_spawnp from a SpawnRequest. spawn_process
 * rejects an empty argv or one containing a NUL byte. SpawnSetup then builds the file actions and
 * attributes: it redirects the standard streams, sets an optional working directory, closes
 * descriptors from 3 up, clears the signal mask, resets signal dispositions and can start a new
 * process group. The child inherits the parent's environment, and the caller gets its pid.
 */
#include "zelto/common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "zelto/common/errors.hpp"

// The process environment, passed unchanged to the child.
extern char** environ;

namespace zelto::common {
namespace {

std::string errno_text(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);
}

// The posix_spawn family returns an error number instead of setting errno, so any nonzero result
// becomes an Error with that number's message.
void check(int rc) {
  if (rc != 0) throw Error("cannot prepare child process: " + errno_text(rc));
}

// Owns the two spawn attribute objects for the duration of one spawn.
class SpawnSetup {
 public:
  // When the constructor throws, the destructor never runs, so the file actions that are already
  // initialised are destroyed here before rethrowing.
  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions_));
    if (const int rc = posix_spawnattr_init(&attr_); rc != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      check(rc);
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child runs the file actions in the order they are added. Closing from 3 comes after the
  // dup2 calls, so a source descriptor of 3 or more is copied onto 0, 1 or 2 before it is closed.
  // stdin_null takes precedence over stdin_fd.
  void configure(const SpawnRequest& r) {
    if (r.stdin_null) {
      check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    } else if (r.stdin_fd >= 0) {
      check(posix_spawn_file_actions_adddup2(&actions_, r.stdin_fd, 0));
    }
    if (r.stdout_fd >= 0) check(posix_spawn_file_actions_adddup2(&actions_, r.stdout_fd, 1));
    if (r.stderr_fd >= 0) check(posix_spawn_file_actions_adddup2(&actions_, r.stderr_fd, 2));
    if (r.working_directory) {
      check(posix_spawn_file_actions_addchdir_np(&actions_, r.working_directory->c_str()));
    }
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));

    // The child starts with no blocked signals and every signal at its default action, whatever
    // the parent blocked or ignored. SIGKILL and SIGSTOP are left out because their action cannot
    // be changed.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(posix_spawnattr_setsigmask(&attr_, &empty));
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    if (r.new_process_group) {
      check(posix_spawnattr_setpgroup(&attr_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attr_, flags));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) throw ValueError("empty command: there is no program to run");
  for (std::size_t i = 0; i < request.argv.size(); ++i) {
    // The kernel would see the text only up to the NUL: run nothing rather than a command
    // other than the one that was checked.
    if (request.argv[i].find('\0') != std::string::npos) {
      throw ValueError("embedded null byte in argument " + std::to_string(i));
    }
  }
  // setup frees both attribute objects on return and also when configure or the spawn throws.
  SpawnSetup setup;
  setup.configure(request);
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // The exec interface needs a null-terminated array of char*. The pointers refer into request,
  // which outlives the call.
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // With search_path, argv[0] is looked up in PATH; otherwise it is used as a path.
  const int rc =
      request.search_path
          ? ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ)
          : ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
  // A failure such as a missing program becomes a FileError with the error number, its message and
  // argv[0].
  if (rc != 0) {
    throw FileError("[Errno " + std::to_string(rc) + "] " + errno_text(rc) + ": '" +
                    request.argv[0] + "'");
  }
  // The child is not waited for here; the caller must reap it.
  return pid;
}

}  // namespace zelto::common
