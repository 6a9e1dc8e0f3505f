// Starting a child process: the one place where the system spawns programs. Every setup call
// is checked, and a setup failure is raised before anything starts. Thread-safe.
//
// The child always gets: the signal mask emptied and every signal handler reset to its
// default (the parent's blocked signals and ignored SIGPIPE must not leak into an agent), and
// only descriptors 0, 1 and 2 (everything from 3 up is closed before the program starts, also
// descriptors opened elsewhere without close-on-exec). The caller reaps the child.
//
//   zelto::common::SpawnRequest req;
//   req.argv = {"/bin/sh", "-c", "echo hi"};
//   req.stdout_fd = req.stderr_fd = pipe_write;
//   req.new_process_group = true;
//   pid_t pid = zelto::common::spawn_process(req);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto::common {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program
  bool search_path = false;       // look argv[0] up on PATH (after the working directory change)
  std::optional<std::string> working_directory;
  // Descriptors for the child's 0, 1 and 2; -1 leaves the parent's. `stdin_null` opens
  // /dev/null instead and overrides stdin_fd.
  int stdin_fd = -1;
  bool stdin_null = false;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, so the group can be signalled as a whole.
  bool new_process_group = false;
};

// Starts the child and returns its process id. Throws zelto::Error ("cannot prepare child
// process: ...") when a setup call fails, and zelto::FileError naming the program when it
// cannot be started (missing, not executable; errno text and number in the message), and
// zelto::ValueError when an argument holds a NUL byte or argv is empty.
pid_t spawn_process(const SpawnRequest& request);

}  // namespace zelto::common
