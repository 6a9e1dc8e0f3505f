// Letting an allowed exec go on without its arguments changing under the kernel. The kernel reads
// an exec's path and arguments again after the supervisor has judged them; any task that shares
// the caller's memory (its other threads, a vfork parent and that parent's threads) could write
// another path in between. Those tasks are stopped first (ptrace interrupts: invisible to the
// agent, and no SIGCONT can undo them), the judged text is compared with the memory again, the
// call continues, and the tasks are released once the exec has finished one way or the other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zelto::components::guard {

enum class ExecRelease {
  continued,  // the call went on with the judged text
  changed,    // the text changed before the call went on: it was failed with EPERM
  refused,    // the memory could not be made still: the call was failed with EPERM
  gone,       // the caller ended in the meantime
};

// Continues notification `id` (calling thread `tid`) when no other task can change its memory,
// and `unchanged()` (which re-reads the judged text) still holds. `killable_wait`: the
// caller cannot be interrupted while it waits for the answer, which stopping its own threads
// needs. Must be called from one thread for its whole length (it is the tracer meanwhile).
// `reason` is set for `refused`.
ExecRelease continue_exec(int listener, std::uint64_t id, pid_t tid, bool killable_wait,
                          const std::function<bool()>& unchanged, std::string& reason);

}  // namespace zelto::components::guard
