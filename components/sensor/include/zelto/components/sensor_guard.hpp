// What the sensor's guard tells the supervisor about an enclosed agent's system calls, and how
// the supervisor answers. Mechanism only: the guard reports program starts, file writes and
// deletions and privilege calls as plain events and carries out the verdicts it is given; it
// never decides what is allowed.
//
// The guard has two halves that hold the same folder rules:
//   - a Landlock envelope (kernel-enforced, allow-only): where the agent may write, create,
//     rename and delete, where it may run programs from, which TCP ports it may connect to, and
//     that it may not signal or reach abstract sockets outside its own domain;
//   - a seccomp filter that sends the watched calls to the supervisor, which judges each one.
// Every "yes" of the judge stays bounded by the envelope: calls whose arguments the agent could
// change after the judge read them (paths) are performed by the supervisor itself, on a thread
// that carries the agent's envelope, from the copy it judged; the result is handed to the agent.
//
// Threads: SyscallJudge::judge() is called on the guard's notification thread, one call at a
// time; it must answer quickly (a held call is answered later through the ticket, from any
// thread). SyscallJudge::refused() and unanswered() may be called from any of the guard's
// threads, at the same time as judge().
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelto::components {

// The folders and ports an agent is confined to. A path that does not exist is skipped and
// named in the report; a file (rather than a folder) gets only the rights a file can have.
struct EnvelopeDescription {
  // Write, truncate, create, rename, link and delete beneath each.
  std::vector<std::string> write_paths;
  // Programs may be started from beneath each (reading stays allowed everywhere).
  std::vector<std::string> exec_paths;
  // TCP connections only to these ports (when the kernel can restrict them).
  bool restrict_tcp_connect = true;
  std::vector<std::uint16_t> tcp_connect_ports;
  // No signals to processes outside the agent's own domain, no connection to abstract UNIX
  // sockets made outside it.
  bool scope_signals = true;
  bool scope_abstract_sockets = true;
};

// What the kernel actually enforces of a description.
struct EnvelopeReport {
  int abi = 0;  // the kernel's Landlock version; 0: none
  // One short text per rule the kernel cannot hold here ("file truncation", "TCP connect
  // ports", ...).
  std::vector<std::string> not_enforced;
  // Paths of the description that could not be opened, with the reason: nothing beneath them
  // is granted (stricter, not weaker, than asked).
  std::vector<std::string> skipped_paths;
  bool fully_enforced() const { return abi > 0 && not_enforced.empty(); }
};

// net_connect: a connection or datagram the agent addressed itself rather than through the
// run's proxy and resolver (see GuardOptions in the sensor); refused by the guard and reported
// through SyscallJudge::refused(), never put to judge().
enum class SyscallCategory { process_exec, file_write, file_delete, privilege_escalation, net_connect };

// The category's text form, as events carry it.
const char* to_string(SyscallCategory category);

// One watched call, as the supervisor sees it.
struct SyscallEvent {
  SyscallCategory category = SyscallCategory::file_write;
  std::string call;  // the system call's name: "openat", "execve", "renameat2", "setuid", ...
  pid_t pid = 0;     // the calling thread, as the supervisor sees it
  // Absolute and normalised, symbolic links of the folders resolved: the program for an exec,
  // the file written, created or deleted, the new name of a rename or link; for a connection,
  // its destination as "tcp://ADDRESS:PORT" ("udp://", or "ip://" when the socket's kind is
  // unknown; an IPv6 address in brackets).
  std::string path;
  // The other path of a two-path call: the old name of a rename or link, the target text of
  // a symbolic link.
  std::string source_path;
  std::vector<std::string> arguments;  // an exec's arguments (argv), bounded
  // The call's flags where it has some (open flags, clone or unshare flags, ...), and the
  // raw arguments for the privilege calls.
  std::uint64_t flags = 0;
  std::vector<std::uint64_t> raw_arguments;
  // The program, or a symbolic link on the way to it, lies under a folder the agent may write:
  // the agent could put another program or link under the same name once the judge has looked,
  // so a yes there means yes to whatever the envelope lets it start.
  bool under_writable_folder = false;
  // An exec of the program a descriptor holds (execveat with AT_EMPTY_PATH, a path through
  // /proc/self/fd): the program is there, whatever its name says.
  bool through_descriptor = false;
  // For a rename: the Shannon entropy (bits per byte, 0 to 8) of the first 64 KiB of the file
  // being renamed, so a burst of files encrypted then renamed can be told apart; negative when
  // not measured (not a regular file, empty, unreadable).
  double content_entropy = -1.0;
};

struct SyscallVerdict {
  enum class Kind { allow, deny, hold };
  Kind kind = Kind::deny;
  int error = EPERM;  // what a denied call returns inside the agent
  // How long a held call may wait for its answer; after that it is denied.
  std::chrono::milliseconds hold_limit{60'000};
  // The judge would say the same yes for every file the envelope lets the agent write (its
  // write rules are exactly the envelope's folders). A file open so allowed is let go on in
  // the agent instead of being performed by the supervisor: a name the agent swaps in after
  // the check still meets the kernel's envelope, which holds the same rule. Other calls and
  // opens the kernel's envelope does not bound (no Landlock) are performed as for allow().
  bool within_envelope = false;

  static SyscallVerdict allow() { return {Kind::allow, 0, {}}; }
  static SyscallVerdict allow_within_envelope() { return {Kind::allow, 0, {}, true}; }
  static SyscallVerdict deny(int error = EPERM) { return {Kind::deny, error, {}}; }
  static SyscallVerdict hold(std::chrono::milliseconds limit) { return {Kind::hold, 0, limit}; }
};

// Names a held call; answered once through SyscallGuard::answer().
using HoldTicket = std::uint64_t;

class SyscallJudge {
 public:
  virtual ~SyscallJudge() = default;
  // The verdict on one watched call. A held call gets `ticket` as its name.
  virtual SyscallVerdict judge(const SyscallEvent& event, HoldTicket ticket) = 0;
  // A call that failed without the judge's say: refused by the guard itself (io_uring, a
  // namespace made through clone3, arguments the agent could still change), or by the kernel
  // under the envelope after the judge allowed it. `error` is what the agent got; `reason`
  // says why in a few words.
  virtual void refused(const SyscallEvent& event, int error, const std::string& reason) = 0;
  // A held call got no answer within its limit and has been denied (EPERM).
  virtual void unanswered(const SyscallEvent& /*event*/, HoldTicket /*ticket*/) {}
};

}  // namespace zelto::components
