// Installing the guard's filter, apart from building it: the enclosure's init links this file
// alone (statically, without libseccomp).
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "syscall_filter.hpp"

namespace zelto::components::guard {

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

InstalledFilter install_guard_filter(const sock_filter* program, std::size_t length) {
  InstalledFilter result;
  // The kernel refuses a seccomp filter from an unprivileged process unless no_new_privs is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    result.error = errno;
    return result;
  }
  sock_fprog fprog{static_cast<unsigned short>(length), const_cast<sock_filter*>(program)};
  constexpr unsigned long base = SECCOMP_FILTER_FLAG_NEW_LISTENER;
  long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                      base | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &fprog);
  if (fd >= 0) {
    result.killable_wait = true;
  } else if (errno == EINVAL) {
    fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, base, &fprog);
  }
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  result.listener = static_cast<int>(fd);
  ::fcntl(result.listener, F_SETFD, FD_CLOEXEC);
  return result;
}

}  // namespace zelto::components::guard
