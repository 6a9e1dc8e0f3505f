// How a supervised run's processes are started, held and ended: the seam between supervision
// (which decides) and the mechanism that holds the agent (which acts). Two launchers exist:
// the enclosure (the sensor's namespaces, with the judging proxy and resolver as the agent's
// only way out; internal to this library, chosen by RunSession) and the process group below,
// for runs started without the enclosure. Implementations are called from several threads
// (start, the reader, the controls) and must be thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zelto::supervision {

class RunLauncher {
 public:
  virtual ~RunLauncher() = default;

  // Starts `command` with `output_fd` as its standard output and standard error. Returns the
  // process id of the run's own process (the shell) as this process sees it. Raises
  // zelto::Error (with the reason) when nothing could be started.
  virtual pid_t launch(const std::string& command, int output_fd) = 0;

  // Sends `signal` (SIGSTOP, SIGCONT, SIGKILL) to every process of the run led by `leader`.
  // False when it could not be done (for the enclosure: when a freeze could not be confirmed).
  virtual bool signal_all(pid_t leader, int signal) = 0;

  // Called once the run's output has closed: waits for the run's own process and returns how
  // it ended (its exit code, or minus the signal that ended it). The process id stays taken
  // until release().
  virtual int wait_end(pid_t leader) = 0;
  // The end is recorded: whatever is left of the run is released (reaped, torn down).
  virtual void release(pid_t leader) = 0;

  // The processes (as this process sees them) that belong to the run led by `leader`, found
  // in one pass over the process table.
  virtual std::vector<pid_t> members(pid_t leader) const = 0;
};

// The ids of the processes running now, as this process sees them (from /proc).
std::vector<pid_t> running_process_ids();

// The process-group launcher: /bin/sh -c COMMAND, standard input inherited, a process group
// of its own, every signal sent to the group. A process group is not a boundary (a process
// can leave it with setsid); the enclosure is.
std::shared_ptr<RunLauncher> make_process_group_launcher();

}  // namespace zelto::supervision
