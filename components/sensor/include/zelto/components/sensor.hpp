// The behaviour sensor: encloses an agent's whole process tree so that nothing it starts can
// leave the enclosure, and hands the supervisor the sockets through which the agent may reach
// the outside. Mechanism only: the sensor never judges; the supervisor decides what goes
// through the sockets it is given.
//
// An enclosure is a set of new user, network, PID and mount namespaces. Its first process is a
// small init (not dumpable, killed when its parent dies) that runs the agent as its child, in a
// session of its own with no controlling terminal, standard input never a terminal, no
// capabilities and no way to gain privileges. Inside it:
//   - the network has only `lo` (up), no route, and the listening sockets the plan asks for,
//     made inside and passed to the supervisor (the host's loopback is another network);
//   - /proc and /sys are the enclosure's own, /dev/pts is a fresh instance (no terminal of the
//     operator can be opened), and the plan's hidden paths are covered: a folder by an empty
//     private folder, any other file by an empty file;
//   - /etc/resolv.conf may be replaced with the plan's text.
// Freezing stops every process of the PID namespace (checked, not assumed); killing ends the
// init, and the kernel then ends every process of the namespace before kill() returns.
//
//   auto sensor = std::unique_ptr<ZeltoSensorV2>(zelto_sensor_create());
//   if (auto support = sensor->enclosure_support(); !support.available) { ... support.reason }
//   EnclosurePlan plan;
//   plan.argv = {"/bin/sh", "-c", "python3 bot.py"};
//   plan.environment = {"PATH=/usr/bin:/bin", "HOME=/home/me"};
//   plan.stdout_fd = plan.stderr_fd = pipe_write_end;
//   plan.listeners = {{SocketListener::Kind::TCP, "127.0.0.1", 3128}};
//   plan.hidden_paths = sensor->standard_hidden_paths(plan.environment);
//   std::unique_ptr<Enclosure> run = sensor->enclose(plan);  // throws EnclosureError
//   std::vector<EnclosedListener> sockets = run->take_listeners();
//   run->freeze(); run->resume(); run->kill();
//
// A process that starts runs should ask for enclosures ahead of need
// (sensor->prepare_enclosures(1, true)): a start then costs little more than a plain spawn.
//
// With a SyscallJudge in the plan (sensor_guard.hpp), the agent also runs under the plan's
// Landlock envelope and the guard's seccomp filter, both installed by the init in the agent's
// process after every privilege is dropped and before the agent's program is started: each
// program start, file write or deletion and privilege call goes to the judge, and the kernel
// holds the envelope's folders whatever the judge says.
//
// Threads: a sensor object and an enclosure may be used from any number of threads at once. An
// enclosure must not outlive the sensor object that made it (the sensor's library must stay
// loaded while its enclosures exist).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zelto/components/sensor_guard.hpp"

namespace zelto::components {

// A listening socket made inside the enclosure's network namespace.
struct SocketListener {
  enum class Kind { TCP, UDP };
  Kind kind = Kind::TCP;
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal inside the namespace
  std::uint16_t port = 0;             // 0: the kernel picks one (reported in EnclosedListener)
};

// What the supervisor receives for each SocketListener, in the order they were asked for.
// The descriptor is close-on-exec and belongs to the caller from take_listeners() on.
struct EnclosedListener {
  SocketListener listener;  // with the port actually bound
  int fd = -1;
};

struct EnclosurePlan {
  // The program and its arguments; a name without "/" is looked up on the PATH of
  // `environment`.
  std::vector<std::string> argv;
  // The agent's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // Empty: the supervisor's own working folder.
  std::string working_directory;
  // Where the agent's standard input comes from (-1: /dev/null; a terminal is never passed
  // in, /dev/null replaces it) and where its standard output and error go (-1: /dev/null).
  // The sensor duplicates them and never closes the caller's descriptors.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<SocketListener> listeners;
  // Text of /etc/resolv.conf inside; none leaves the file as it is.
  std::optional<std::string> resolv_conf;
  // Paths covered inside; a path that does not exist is skipped, one that cannot be covered
  // makes the enclosure fail (an agent must never find it open).
  std::vector<std::string> hidden_paths;
  // Covered inside as hidden_paths are (after them), except that each of `kept_paths` beneath
  // one of these is put back as it is: what a policy refuses to read, with the folders the
  // agent works in left in place.
  std::vector<std::string> unreadable_paths;
  std::vector<std::string> kept_paths;
  // A folder of the host mounted over /dev/shm inside (when /dev/shm exists): the agent's
  // shared memory and semaphores are then its own, and it sees none of the host's. Empty leaves
  // /dev/shm as it is.
  std::string shared_memory_folder;
  // Watched calls go to this judge (kept alive by the enclosure); null: no envelope and no
  // filter, the agent's files and programs are those of the user.
  std::shared_ptr<SyscallJudge> syscall_judge;
  // With a judge: only the agent's connections to sockets by their paths are watched (those
  // of the host are refused), with no envelope: its files and programs are the user's, and its
  // network is the enclosure's. For a run without a policy.
  bool watch_connections_only = false;
  // The folders and ports the agent is confined to when it has a judge.
  EnvelopeDescription envelope;
  // Refuse to start (EnclosureError naming what is missing) when the kernel cannot hold the
  // whole envelope.
  bool require_enforcement = false;
};

// Whether enclosures can be made on this system, and if not, why and what to do about it.
struct EnclosureSupport {
  bool available = false;
  std::string reason;  // empty when available
  std::string remedy;  // the system setting that would allow it; empty when available
};

// How a process ended: exited with `code`, or ended by `signal` (code then 0).
struct ProcessExit {
  int code = 0;
  int signal = 0;
};

// An enclosure could not be made. `reason` and `remedy` as in EnclosureSupport; when the
// agent's program itself could not be started (not found, not executable), `exec_errno` holds
// the error number and `reason` names the program.
class EnclosureError : public std::runtime_error {
 public:
  EnclosureError(const std::string& reason, std::string remedy, int exec_errno = 0)
      : std::runtime_error(reason), remedy_(std::move(remedy)), exec_errno_(exec_errno) {}
  const std::string& remedy() const { return remedy_; }
  int exec_errno() const { return exec_errno_; }

 private:
  std::string remedy_;
  int exec_errno_;
};

// One enclosed process tree. Destroying it kills whatever still runs in it and waits for that.
class Enclosure {
 public:
  virtual ~Enclosure() = default;

  // The init's process id as the supervisor sees it, and the agent's inside the enclosure and
  // as the supervisor sees it.
  virtual pid_t init_pid() const = 0;
  virtual pid_t main_pid() const = 0;
  virtual pid_t main_host_pid() const = 0;
  // The inode number of the enclosure's PID namespace (as in /proc/<pid>/ns/pid): tells the
  // enclosure's processes apart from all others.
  virtual unsigned long pid_namespace() const = 0;

  // The listening sockets of the plan; the first call hands them over, later calls get none.
  virtual std::vector<EnclosedListener> take_listeners() = 0;

  // Stops every process of the enclosure and returns true once none of them runs. When that
  // cannot be confirmed within a short time, continues them again and returns false.
  virtual bool freeze() = 0;
  // Continues every process of the enclosure.
  virtual bool resume() = 0;
  // Kills every process of the enclosure; true once none is left (also when none was left
  // before the call).
  virtual bool kill() = 0;

  // How the agent's own process ended, once it has (a killed enclosure reports SIGKILL).
  virtual std::optional<ProcessExit> main_exit() const = 0;
  // Blocks until the agent's own process has ended.
  virtual ProcessExit wait_main_exit() = 0;
  // True once no process of the enclosure is left.
  virtual bool ended() const = 0;
  // Blocks until no process of the enclosure is left, at most `timeout_seconds`; true if so.
  virtual bool wait_ended(double timeout_seconds) = 0;
  // Processes of the enclosure other than its init, counted by the init; 0 once ended.
  virtual std::size_t process_count() = 0;

  // What the kernel holds of the plan's envelope (an empty report without a judge).
  virtual EnvelopeReport envelope_report() const = 0;
  // Answers a call the judge held; false when it no longer waits (answered, past its limit,
  // or its caller ended). `verdict` must not be another hold.
  virtual bool answer_call(HoldTicket ticket, const SyscallVerdict& verdict) = 0;
};

class ZeltoSensorV2 {
 public:
  virtual ~ZeltoSensorV2() = default;
  virtual std::string name() const = 0;

  // Tries an enclosure once per sensor object (the answer is kept) and explains a failure.
  virtual EnclosureSupport enclosure_support() = 0;
  // What the kernel would hold of `envelope` (nothing is confined by asking).
  virtual EnvelopeReport envelope_support(const EnvelopeDescription& envelope) = 0;
  // Starts `plan.argv` enclosed; returns once the program has been started. Throws
  // EnclosureError when the enclosure cannot be made or the program cannot be started.
  virtual std::unique_ptr<Enclosure> enclose(const EnclosurePlan& plan) = 0;
  // Makes enclosures ahead of need, in the background, so that a start only hands its run to
  // an init that is already waiting: the namespaces, mounts and loopback are made then, and
  // everything of the run (program, environment, folder, descriptors, sockets, hidden paths,
  // resolver, envelope and filter) when it starts. Each run gets an enclosure of its own; one
  // that has held a run is never used again. `count`: how many to keep made (0: none; those not
  // taken are torn down). `refill`: after each start, make the next one (for a process that
  // starts run after run); false: only those asked for now (for one run). An enclosure that
  // cannot be made ahead is made at the start instead. Enclosures made ahead end with the
  // sensor object, or with this process.
  virtual void prepare_enclosures(std::size_t /*count*/, bool /*refill*/) {}
  // How many enclosures made ahead are ready, after waiting up to `wait_seconds` for all those
  // asked for (less when one could not be made).
  virtual std::size_t enclosures_ready(double /*wait_seconds*/) { return 0; }
  // The sockets of the user's session that an agent must not reach, for `environment` (the
  // agent's) and this process's own: the user's runtime folder ($XDG_RUNTIME_DIR and
  // /run/user/<uid>: session bus, ssh-agent, keyring), $SSH_AUTH_SOCK, the container engines'
  // sockets, and the name services that would answer a lookup outside the enclosure's resolver
  // (nscd, systemd-resolved, the system bus, avahi), and the shield's own folder (~/.zelto of
  // this process's home: policies, run records, the colony's key, quarantined files), which is
  // made first, private to the user, when it is missing, so that no agent can make it and leave
  // files there for the shield to read. Only paths that exist are listed.
  virtual std::vector<std::string> standard_hidden_paths(
      const std::vector<std::string>& environment) const = 0;
};

// 3: plans carry a judge of system calls and an envelope. 4: enclosures made ahead of need.
inline constexpr int kSensorInterfaceVersion = 4;

}  // namespace zelto::components

extern "C" {
int zelto_sensor_interface_version();
zelto::components::ZeltoSensorV2* zelto_sensor_create();
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_sensor_last_error();
}
