// The seccomp half of the guard: which calls go to the supervisor (user notification), which
// fail at once, and everything else runs untouched. Reads cost nothing: opens are sent only
// when their flags (checked in the kernel) write, create or truncate.
//
// The filter is compiled once in the supervisor (with libseccomp) and installed in the agent
// between fork and exec with the plain system call, so the installing side needs no library.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <vector>

namespace zelto::components::guard {

// The guard's BPF program for this machine's architecture. Throws std::runtime_error when
// libseccomp cannot build it.
// `connections_only`: only connections and addressed datagrams are sent (and io_uring, which
// could make them, refused), for an agent whose files and programs are not watched.
std::vector<sock_filter> compile_guard_filter(bool connections_only = false);

struct InstalledFilter {
  int listener = -1;  // the notification descriptor; -1 on failure
  int error = 0;      // the error number when installation failed
  // The agent waits for an answer without being interrupted by ordinary signals once the
  // supervisor has read the call (kernel 5.19 and later).
  bool killable_wait = false;
};

// Sets no_new_privs and installs `program` on the calling thread, with a new notification
// listener (close-on-exec). Safe between fork and exec: no allocation, no lock.
InstalledFilter install_guard_filter(const sock_filter* program, std::size_t length);

}  // namespace zelto::components::guard
