#include "syscall_filter.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelto::components::guard {
namespace {

// Every namespace flag that clone and unshare take (CLONE_NEWTIME only through unshare).
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET, 0x00000080 /* CLONE_NEWTIME */};

struct ContextDeleter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

class Builder {
 public:
  Builder() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {
    if (!ctx_) throw std::runtime_error("seccomp_init failed");
    // The filter is installed by hand; libseccomp must not try to set anything itself.
    seccomp_attr_set(ctx_.get(), SCMP_FLTATR_CTL_NNP, 0);
  }

  void notify(const char* name) { add(SCMP_ACT_NOTIFY, name, {}); }
  void fail(const char* name, int error) { add(SCMP_ACT_ERRNO(error), name, {}); }
  // Notified when argument `arg` masked with `mask` equals `value`.
  void notify_masked(const char* name, unsigned arg, std::uint64_t mask, std::uint64_t value) {
    add(SCMP_ACT_NOTIFY, name, {SCMP_CMP64(arg, SCMP_CMP_MASKED_EQ, mask, value)});
  }

  // Notified when argument `arg` is not zero.
  void notify_nonzero(const char* name, unsigned arg) {
    add(SCMP_ACT_NOTIFY, name, {SCMP_CMP64(arg, SCMP_CMP_NE, 0)});
  }

  std::vector<sock_filter> export_program() {
    const int fd = ::memfd_create("guard-filter", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    const int rc = seccomp_export_bpf(ctx_.get(), fd);
    std::vector<sock_filter> program;
    if (rc == 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
      const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
      if (::pread(fd, program.data(), static_cast<std::size_t>(bytes), 0) != bytes) {
        program.clear();
      }
    }
    ::close(fd);
    if (program.empty()) throw std::runtime_error("seccomp_export_bpf failed");
    return program;
  }

 private:
  void add(std::uint32_t action, const char* name, std::vector<scmp_arg_cmp> compare) {
    const int nr = seccomp_syscall_resolve_name(name);
    // A call this architecture does not have cannot be made either.
    if (nr == __NR_SCMP_ERROR || nr < 0) return;
    const int rc = seccomp_rule_add_array(ctx_.get(), action, nr,
                                          static_cast<unsigned>(compare.size()), compare.data());
    if (rc != 0) throw std::runtime_error(std::string("seccomp_rule_add failed for ") + name);
  }

  std::unique_ptr<std::remove_pointer_t<scmp_filter_ctx>, ContextDeleter> ctx_;
};

}  // namespace

std::vector<sock_filter> compile_guard_filter(bool connections_only) {
  Builder b;
  if (connections_only) {
    b.notify("connect");
    b.notify_nonzero("sendto", 4);
    b.notify("sendmsg");
    b.notify("sendmmsg");
    b.notify("io_uring_setup");
    b.fail("io_uring_enter", EPERM);
    b.fail("io_uring_register", EPERM);
    return b.export_program();
  }
  b.notify("execve");
  b.notify("execveat");

  // Opens that write, create or truncate: each condition is its own rule (any one sends the
  // call). O_TMPFILE always comes with a write access mode.
  const struct {
    const char* name;
    unsigned flags_arg;
  } opens[] = {{"open", 1}, {"openat", 2}};
  for (const auto& o : opens) {
    b.notify_masked(o.name, o.flags_arg, O_ACCMODE, O_WRONLY);
    b.notify_masked(o.name, o.flags_arg, O_ACCMODE, O_RDWR);
    b.notify_masked(o.name, o.flags_arg, O_CREAT, O_CREAT);
    b.notify_masked(o.name, o.flags_arg, O_TRUNC, O_TRUNC);
  }
  b.notify("creat");
  // Rare, and tells the guard the mask for the files it creates on the agent's behalf.
  b.notify("umask");
  // Memory files are made by the guard, sealed against being run (see the guard).
  b.notify("memfd_create");
  // Its flags live in a structure the filter cannot read: libraries fall back to openat.
  b.fail("openat2", ENOSYS);

  for (const char* name :
       {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
        "truncate", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat"}) {
    b.notify(name);
  }

  for (const char* name : {"setuid",           "setgid",   "setreuid", "setregid",    "setresuid",
                           "setresgid",        "setfsuid", "setfsgid", "setgroups",   "capset",
                           "ptrace",           "bpf",      "mount",    "umount2",     "pivot_root",
                           "chroot",           "keyctl",   "add_key",  "request_key", "setns",
                           "mount_setattr",    "fsopen",   "fsmount",  "move_mount",  "open_tree",
                           "process_vm_writev"}) {
    b.notify(name);
  }
  for (std::uint64_t flag : kNamespaceFlags) {
    b.notify_masked("unshare", 0, flag, flag);
    if (flag != 0x80) b.notify_masked("clone", 0, flag, flag);
  }
  // A process sharing memory with another outside a thread group or a vfork could change an
  // exec's arguments behind the supervisor's back.
  b.notify_masked("clone", 0, CLONE_VM | CLONE_THREAD | CLONE_VFORK, CLONE_VM);
  // So could one sharing the descriptors or the working folder change what a program start
  // names by a descriptor or a relative path.
  b.notify_masked("clone", 0, CLONE_FILES | CLONE_THREAD | CLONE_VFORK, CLONE_FILES);
  b.notify_masked("clone", 0, CLONE_FS | CLONE_THREAD | CLONE_VFORK, CLONE_FS);
  // clone3 hides its flags in a structure: the C library falls back to clone.
  b.fail("clone3", ENOSYS);

  // Where the agent's sockets go: a connection, and a datagram sent with its own address (a
  // send on a connected socket carries none and costs nothing here). A message's address lies
  // in its header, out of the filter's sight: every sendmsg() and sendmmsg() is sent, or a
  // datagram could reach a socket of this machine by its path without a connect().
  b.notify("connect");
  b.notify_nonzero("sendto", 4);
  b.notify("sendmsg");
  b.notify("sendmmsg");

  // io_uring performs opens, renames and the like without these calls: refused, and its
  // setup is sent so the refusal is recorded.
  b.notify("io_uring_setup");
  b.fail("io_uring_enter", EPERM);
  b.fail("io_uring_register", EPERM);
  // A fault handler in another process could change memory the kernel is still reading.
  b.fail("userfaultfd", EPERM);
  return b.export_program();
}

}  // namespace zelto::components::guard
