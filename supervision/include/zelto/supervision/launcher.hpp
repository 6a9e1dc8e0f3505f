// How a supervised run's processes are started and signalled: the seam between supervision
// (which decides) and the mechanism that holds the agent (which acts). The default starts
// "/bin/sh -c COMMAND" as the leader of a process group of its own and signals that group; an
// enclosure (namespaces, a PID namespace's init) can take its place without RunSession
// changing. Implementations are called from several threads (start, the reader, the
// controls) and must be thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace zelto::supervision {

class RunLauncher {
 public:
  virtual ~RunLauncher() = default;

  // Starts `command` with `output_fd` as its standard output and standard error (standard
  // input as the launcher decides). Returns the process id the run waits for. Raises
  // zelto::Error (with the reason) when nothing could be started.
  virtual pid_t launch(const std::string& command, int output_fd) = 0;

  // Sends `signal` (SIGSTOP, SIGCONT, SIGKILL) to every process of the run led by `leader`.
  // False when it could not be sent.
  virtual bool signal_all(pid_t leader, int signal) = 0;
};

// The process-group launcher: /bin/sh -c COMMAND, standard input inherited, a process group
// of its own, every signal sent to the group. A process group is not a boundary (a process
// can leave it with setsid); the enclosure is.
std::shared_ptr<RunLauncher> make_process_group_launcher();

}  // namespace zelto::supervision
