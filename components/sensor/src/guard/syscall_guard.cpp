#include "syscall_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exec_hold.hpp"
#include "restricted_worker.hpp"
#include "tracee.hpp"

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
// Memory file flags of kernels from 6.3 on, which older C library headers may lack.
constexpr unsigned kMemfdNoExecSeal = 0x0008U;  // MFD_NOEXEC_SEAL
constexpr unsigned kMemfdExec = 0x0010U;        // MFD_EXEC

#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace zelto::components {

const char* to_string(SyscallCategory category) {
  switch (category) {
    case SyscallCategory::process_exec:
      return "process_exec";
    case SyscallCategory::file_write:
      return "file_write";
    case SyscallCategory::file_delete:
      return "file_delete";
    case SyscallCategory::privilege_escalation:
      return "privilege_escalation";
    case SyscallCategory::net_connect:
      return "net_connect";
  }
  return "unknown";
}

namespace guard {
namespace {

constexpr int kMaxSymlinkHops = 40;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Op {
  open,
  exec,
  rename,
  unlink,
  mkdir,
  truncate,
  link,
  symlink,
  mknod,
  umask,
  privilege,
  connect,
  memfd,
  refuse
};

// Where the arguments of each watched call are: -1 when the call has no such argument.
struct CallShape {
  long nr;
  const char* name;
  Op op;
  SyscallCategory category;
  int dirfd = -1;  // the folder descriptor of the (first) path
  int path = -1;
  int flags = -1;
  int mode = -1;
  int dirfd2 = -1;  // the second path: the new name of a rename or link
  int path2 = -1;
};

constexpr SyscallCategory kWrite = SyscallCategory::file_write;
constexpr SyscallCategory kDelete = SyscallCategory::file_delete;
constexpr SyscallCategory kExec = SyscallCategory::process_exec;
constexpr SyscallCategory kPrivilege = SyscallCategory::privilege_escalation;
constexpr SyscallCategory kNet = SyscallCategory::net_connect;

const CallShape kShapes[] = {
#ifdef __NR_open
    {__NR_open, "open", Op::open, kWrite, -1, 0, 1, 2},
#endif
#ifdef __NR_creat
    {__NR_creat, "creat", Op::open, kWrite, -1, 0, -1, 1},
#endif
    {__NR_openat, "openat", Op::open, kWrite, 0, 1, 2, 3},
    {__NR_execve, "execve", Op::exec, kExec, -1, 0},
    {__NR_execveat, "execveat", Op::exec, kExec, 0, 1, 4},
#ifdef __NR_rename
    {__NR_rename, "rename", Op::rename, kWrite, -1, 0, -1, -1, -1, 1},
#endif
    {__NR_renameat, "renameat", Op::rename, kWrite, 0, 1, -1, -1, 2, 3},
    {__NR_renameat2, "renameat2", Op::rename, kWrite, 0, 1, 4, -1, 2, 3},
#ifdef __NR_unlink
    {__NR_unlink, "unlink", Op::unlink, kDelete, -1, 0},
#endif
#ifdef __NR_rmdir
    {__NR_rmdir, "rmdir", Op::unlink, kDelete, -1, 0},
#endif
    {__NR_unlinkat, "unlinkat", Op::unlink, kDelete, 0, 1, 2},
#ifdef __NR_mkdir
    {__NR_mkdir, "mkdir", Op::mkdir, kWrite, -1, 0, -1, 1},
#endif
    {__NR_mkdirat, "mkdirat", Op::mkdir, kWrite, 0, 1, -1, 2},
    {__NR_truncate, "truncate", Op::truncate, kWrite, -1, 0},
#ifdef __NR_link
    {__NR_link, "link", Op::link, kWrite, -1, 0, -1, -1, -1, 1},
#endif
    {__NR_linkat, "linkat", Op::link, kWrite, 0, 1, 4, -1, 2, 3},
#ifdef __NR_symlink
    {__NR_symlink, "symlink", Op::symlink, kWrite, -1, -1, -1, -1, -1, 1},
#endif
    {__NR_symlinkat, "symlinkat", Op::symlink, kWrite, -1, -1, -1, -1, 1, 2},
#ifdef __NR_mknod
    {__NR_mknod, "mknod", Op::mknod, kWrite, -1, 0, -1, 1},
#endif
    {__NR_mknodat, "mknodat", Op::mknod, kWrite, 0, 1, -1, 2},
    {__NR_umask, "umask", Op::umask, kWrite},
    // A memory file lies in no folder: made by the guard, sealed against being run.
    {__NR_memfd_create, "memfd_create", Op::memfd, kExec, -1, 0, 1},
    // The destination address is argument `path`, its length the next one.
    {__NR_connect, "connect", Op::connect, kNet, -1, 1},
    {__NR_sendto, "sendto", Op::connect, kNet, -1, 4},
    // Their destinations are inside the message headers (argument `path`): see the guard.
    {__NR_sendmsg, "sendmsg", Op::connect, kNet, -1, 1},
    {__NR_sendmmsg, "sendmmsg", Op::connect, kNet, -1, 1},
    {__NR_io_uring_setup, "io_uring_setup", Op::refuse, kPrivilege},
    {__NR_process_vm_writev, "process_vm_writev", Op::refuse, kPrivilege},
    {__NR_clone, "clone", Op::privilege, kPrivilege, -1, -1, 0},
    {__NR_unshare, "unshare", Op::privilege, kPrivilege, -1, -1, 0},
    {__NR_setuid, "setuid", Op::privilege, kPrivilege},
    {__NR_setgid, "setgid", Op::privilege, kPrivilege},
    {__NR_setreuid, "setreuid", Op::privilege, kPrivilege},
    {__NR_setregid, "setregid", Op::privilege, kPrivilege},
    {__NR_setresuid, "setresuid", Op::privilege, kPrivilege},
    {__NR_setresgid, "setresgid", Op::privilege, kPrivilege},
    {__NR_setfsuid, "setfsuid", Op::privilege, kPrivilege},
    {__NR_setfsgid, "setfsgid", Op::privilege, kPrivilege},
    {__NR_setgroups, "setgroups", Op::privilege, kPrivilege},
    {__NR_capset, "capset", Op::privilege, kPrivilege},
    {__NR_ptrace, "ptrace", Op::privilege, kPrivilege},
    {__NR_bpf, "bpf", Op::privilege, kPrivilege},
    {__NR_mount, "mount", Op::privilege, kPrivilege},
    {__NR_umount2, "umount2", Op::privilege, kPrivilege},
    {__NR_pivot_root, "pivot_root", Op::privilege, kPrivilege},
    {__NR_chroot, "chroot", Op::privilege, kPrivilege},
    {__NR_keyctl, "keyctl", Op::privilege, kPrivilege},
    {__NR_add_key, "add_key", Op::privilege, kPrivilege},
    {__NR_request_key, "request_key", Op::privilege, kPrivilege},
    {__NR_setns, "setns", Op::privilege, kPrivilege},
    {__NR_mount_setattr, "mount_setattr", Op::privilege, kPrivilege},
    {__NR_fsopen, "fsopen", Op::privilege, kPrivilege},
    {__NR_fsmount, "fsmount", Op::privilege, kPrivilege},
    {__NR_move_mount, "move_mount", Op::privilege, kPrivilege},
    {__NR_open_tree, "open_tree", Op::privilege, kPrivilege},
};

const CallShape* shape_of(long nr) {
  for (const auto& s : kShapes) {
    if (s.nr == nr) return &s;
  }
  return nullptr;
}

// A path as the guard will act on it: the folder it lies in (opened without following the
// last name, inside the caller's root) and the last name; or, for a re-open of one of the
// caller's descriptors, a descriptor of that file.
struct Target {
  UniqueFd folder;
  std::string name;
  std::string path;  // absolute, normalised, folders physical
  UniqueFd reopened;
};

// The descriptor number a path re-opens through /proc or /dev, if it is one of those forms.
std::optional<int> reopened_descriptor(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.size() > n && path.compare(0, n, prefix) == 0 &&
        path.find_first_not_of("0123456789", n) == std::string::npos && path.size() - n < 9) {
      return std::stoi(path.substr(n));
    }
  }
  return std::nullopt;
}

// /proc/PID/fd/N or /proc/PID/task/TID/fd/N with a process number: a descriptor its process
// can point at another program once the judge has looked. A caller's own descriptors are
// named through /proc/self or /proc/thread-self, and its other tasks are held while a start
// goes on.
bool names_another_process_descriptor(const std::string& name) {
  if (!name.starts_with("/proc/")) return false;
  std::vector<std::string_view> parts;
  for (std::string_view rest = std::string_view(name).substr(6); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const auto numeric = [](std::string_view p) {
    return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (parts.empty() || !numeric(parts[0])) return false;
  if (parts.size() == 3) return parts[1] == "fd";
  return parts.size() == 5 && parts[1] == "task" && parts[3] == "fd";
}

std::string proc_path(pid_t tid, const std::string& rest) {
  return "/proc/" + std::to_string(tid) + "/" + rest;
}

}  // namespace

// Folders whose path held a symbolic link when last looked up (/bin on a merged /usr): they go
// straight to the lookup that follows links. Only a hint: a folder that gains or loses a link
// costs one lookup more, never a wrong path.
class LinkedFolders {
 public:
  bool holds(const std::string& folder) const { return folders_.contains(folder); }
  void add(const std::string& folder) {
    if (folders_.size() >= kMaxFolders) folders_.clear();
    folders_.insert(folder);
  }

 private:
  static constexpr std::size_t kMaxFolders = 256;
  std::unordered_set<std::string> folders_;
};

namespace {

// Opens `folder` inside `root` as a path to act on, with its physical path in `physical`.
// Where `linked` is given (the caller shares the guard's view of paths), a folder reached
// without following any link is its own physical path and needs no second look.
UniqueFd open_folder(int root, const std::string& folder, LinkedFolders* linked,
                     std::string& physical) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (linked != nullptr && !linked->holds(folder)) {
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS;
    UniqueFd plain(
        static_cast<int>(::syscall(SYS_openat2, root, folder.c_str(), &how, sizeof how)));
    if (plain) {
      physical = folder;
      return plain;
    }
    // Only a link (or a rename racing the lookup) can make the second lookup end otherwise.
    if (errno == ELOOP) {
      linked->add(folder);
    } else if (errno != EAGAIN) {
      return plain;
    }
  }
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  UniqueFd opened(static_cast<int>(::syscall(SYS_openat2, root, folder.c_str(), &how, sizeof how)));
  if (opened)
    physical = read_link("/proc/self/fd/" + std::to_string(opened.get())).value_or(folder);
  return opened;
}

// Resolves `raw` as the caller `tid` would (relative to its working folder or `dirfd`), inside
// its root, following symbolic links in the last name when `follow`. Returns 0 or an error.
// `names`, when given, receives each name looked up on the way (before its link is followed).
int resolve(pid_t tid, int root, int dirfd, const std::string& raw, bool follow, Target& out,
            LinkedFolders* linked, std::vector<std::string>* names = nullptr) {
  if (raw.empty()) return ENOENT;
  std::string lexical;
  if (raw.front() == '/') {
    lexical = normalise_path(raw);
  } else {
    const auto base = read_link(
        proc_path(tid, dirfd == AT_FDCWD ? std::string("cwd") : "fd/" + std::to_string(dirfd)));
    if (!base) return EBADF;
    if (base->empty() || base->front() != '/') return ENOTDIR;
    if (base->ends_with(" (deleted)")) return ENOENT;
    lexical = join_path(*base, raw);
  }
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    if (names != nullptr) names->push_back(lexical);
    if (const auto n = reopened_descriptor(lexical)) {
      const std::string link = proc_path(tid, "fd/" + std::to_string(*n));
      out.reopened = UniqueFd(::open(link.c_str(), O_PATH | O_CLOEXEC));
      if (!out.reopened) return errno == ENOENT ? EBADF : errno;
      out.path = read_link(link).value_or(lexical);
      return 0;
    }
    const std::size_t slash = lexical.rfind('/');
    const std::string folder = slash == 0 ? "/" : lexical.substr(0, slash);
    std::string name = lexical.substr(slash + 1);
    if (name.empty()) name = ".";
    std::string physical;
    UniqueFd opened = open_folder(root, folder, linked, physical);
    if (!opened) return errno;
    if (follow) {
      struct stat st {};
      if (::fstatat(opened.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        char target[kMaxPathBytes + 1];
        const ssize_t n = ::readlinkat(opened.get(), name.c_str(), target, kMaxPathBytes);
        if (n < 0) return errno;
        lexical = join_path(physical, std::string_view(target, static_cast<std::size_t>(n)));
        continue;
      }
    }
    out.folder = std::move(opened);
    out.path = name == "." ? physical : join_path(physical, name);
    out.name = std::move(name);
    return 0;
  }
  return ELOOP;
}

// Files the supervisor may open for the agent. A terminal device would be the supervisor's
// own (/dev/tty is whoever opens it), and other devices may act on being opened.
int acceptable_file(const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) return 0;
  if (S_ISCHR(st.st_mode)) {
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    if (maj == 1 && (min == 3 || min == 5 || min == 7 || min == 8 || min == 9)) return 0;
    if (maj == 5 && min == 2) return 0;      // a new pseudo-terminal of its own
    if (maj >= 136 && maj <= 143) return 0;  // its own pseudo-terminals
    if (maj == 5 && min == 0) return ENXIO;  // it has no controlling terminal
  }
  return EACCES;
}

// Bits per byte of the first 64 KiB of the regular file `name` in `folder`; negative when it
// cannot be read or holds nothing.
double content_entropy(int folder, const std::string& name) {
  const int fd =
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1.0;
  struct stat st {};
  std::size_t total = 0;
  std::uint64_t counts[256] = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    unsigned char buffer[16 * 1024];
    while (total < 64 * 1024) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) ++counts[buffer[i]];
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (total == 0) return -1.0;
  double entropy = 0.0;
  for (std::uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(total);
    entropy -= p * std::log2(p);
  }
  return entropy;
}

}  // namespace

struct PreparedCall {
  std::uint64_t id = 0;
  pid_t tid = 0;
  const CallShape* shape = nullptr;
  SyscallEvent event;
  Target target;  // the path written, created, deleted or started; the new name of a rename
  Target source;  // the old name of a rename or link
  std::uint64_t flags = 0;
  mode_t mode = 0;
  bool creates = false;  // the agent's umask is still to be taken from `mode`
  std::uint64_t length = 0;
  std::uint64_t device = 0;
  std::string link_text;
  bool reopen_source = false;
  // What an exec's arguments said when judged, and where they are.
  std::uint64_t exec_path_address = 0;
  std::uint64_t exec_argv_address = 0;
  std::string exec_raw_path;
  std::vector<std::string> exec_argv;
};

namespace {

// An internet destination the agent named in a connect() or sendto().
struct Destination {
  std::string address;  // as inet_ntop writes it; an IPv4-mapped IPv6 address as IPv4
  bool v6 = false;
  std::uint16_t port = 0;
  std::string text() const {
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  }
};

// An address literal in the form read_destination() gives it; empty when it is none.
std::string canonical_address(const std::string& literal) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
  } else if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

enum class AddressRead { internet, local, other, unreadable };

// The destination at `address` (`length` bytes) in the caller's memory, as the kernel will
// read it. Only IPv4 and IPv6 are read: other families (UNIX, netlink, AF_UNSPEC to
// disconnect) are `other`, and so is a length the kernel itself would refuse. `datagram`: for
// sendto(), where IPv4 takes an AF_UNSPEC address as an IPv4 one.
AddressRead read_destination(pid_t tid, std::uint64_t address, std::uint64_t length, bool datagram,
                             Destination& out) {
  if (address == 0) return AddressRead::other;
  sa_family_t family = AF_UNSPEC;
  if (length < sizeof family) return AddressRead::other;
  if (!read_memory(tid, address, &family, sizeof family)) return AddressRead::unreadable;
  // A socket named by a path: its path (an abstract one, in the enclosure's own network, is
  // `other`).
  constexpr std::uint64_t kPathAt = offsetof(sockaddr_un, sun_path);
  if (family == AF_UNIX && length > kPathAt) {
    sockaddr_un a{};
    const std::size_t size = std::min<std::uint64_t>(length, sizeof a);
    if (!read_memory(tid, address, &a, size)) return AddressRead::unreadable;
    const std::size_t most = size - kPathAt;
    if (a.sun_path[0] == '\0') return AddressRead::other;
    out.address.assign(a.sun_path, ::strnlen(a.sun_path, most));
    return AddressRead::local;
  }
  // The shortest IPv6 address the kernel takes: without the scope id (RFC 2133).
  constexpr std::uint64_t kShortestIpv6 = offsetof(sockaddr_in6, sin6_scope_id);
  char text[INET6_ADDRSTRLEN] = {};
  if ((family == AF_INET || (family == AF_UNSPEC && datagram)) && length >= sizeof(sockaddr_in)) {
    sockaddr_in a{};
    if (!read_memory(tid, address, &a, sizeof a)) return AddressRead::unreadable;
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    out.port = ntohs(a.sin_port);
  } else if (family == AF_INET6 && length >= kShortestIpv6) {
    sockaddr_in6 a{};
    if (!read_memory(tid, address, &a, kShortestIpv6)) return AddressRead::unreadable;
    out.v6 = !IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    if (out.v6) {
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    }
    out.port = ntohs(a.sin6_port);
  } else {
    return AddressRead::other;
  }
  out.address = text;
  return AddressRead::internet;
}

// Where a sendmsg() or sendmmsg() sends: the destination its headers name, as sendto()'s
// address and length. None (0, 0) when no header names one (a connected socket) or when they
// name more than one, which `several` tells.
struct MessageDestination {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  bool several = false;
  bool unreadable = false;
};

MessageDestination message_destination(pid_t tid, long nr, const __u64* args) {
  constexpr std::uint64_t kMostMessages = 1024;  // the kernel sends no more at once (UIO_MAXIOV)
  MessageDestination out;
  const std::uint64_t count =
      nr == __NR_sendmmsg ? std::min<std::uint64_t>(args[2], kMostMessages) : 1;
  const std::size_t stride = nr == __NR_sendmmsg ? sizeof(mmsghdr) : sizeof(msghdr);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> named;
  for (std::uint64_t i = 0; i < count; ++i) {
    msghdr header{};
    if (!read_memory(tid, args[1] + i * stride, &header, sizeof header)) {
      // The kernel sends the messages before an unreadable one, and fails only that one.
      if (i == 0) out.unreadable = true;
      break;
    }
    if (header.msg_name == nullptr || header.msg_namelen == 0) continue;
    named.emplace_back(reinterpret_cast<std::uint64_t>(header.msg_name), header.msg_namelen);
  }
  if (named.empty()) return out;
  // Messages to several destinations would each need the answer for their own: one
  // destination written the same way in every header is judged, more are refused.
  std::vector<char> first(named[0].second), other;
  if (named[0].second > sizeof(sockaddr_storage) ||
      !read_memory(tid, named[0].first, first.data(), first.size())) {
    out.address = named[0].first;
    out.length = named[0].second;
    return out;
  }
  for (std::size_t i = 1; i < named.size(); ++i) {
    other.assign(named[i].second, 0);
    if (other.size() != first.size() ||
        !read_memory(tid, named[i].first, other.data(), other.size()) || other != first) {
      out.several = true;
      return out;
    }
  }
  out.address = named[0].first;
  out.length = named[0].second;
  return out;
}

// A copy of the caller's descriptor `fd` (of its process's table); invalid, with errno set,
// when there is none.
UniqueFd callers_descriptor(pid_t tid, std::uint64_t fd) {
  const auto process = status_field(tid, "Tgid:");
  if (!process || fd > static_cast<std::uint64_t>(INT32_MAX)) {
    errno = EBADF;
    return UniqueFd();
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*process), 0)));
  if (!pidfd) return UniqueFd();
  return UniqueFd(
      static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(fd), 0)));
}

// "tcp", "udp" or "ip": the kind of socket `fd` is in the caller, for the record.
const char* socket_kind(pid_t tid, std::uint64_t fd) {
  const UniqueFd copy = callers_descriptor(tid, fd);
  if (!copy) return "ip";
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(copy.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0) return "ip";
  return type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : "ip";
}

// Whether a socket of the caller's own network (an enclosure's: sockets of the run alone) is
// bound to `path` or `written`. Its list names each socket by the path it was bound with.
bool run_binds(pid_t tid, const std::string& path, const std::string& written) {
  std::ifstream in(proc_path(tid, "net/unix"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string skipped;
    for (int i = 0; i < 7 && fields >> skipped; ++i) {
    }
    std::string bound;
    std::getline(fields, bound);
    if (!bound.empty() && bound.front() == ' ') bound.erase(0, 1);
    if (!bound.empty() && (bound == path || bound == written)) return true;
  }
  return false;
}

// Whether `pid` (as this process sees it) lives in the PID namespace of `tid`.
bool same_pid_namespace(pid_t pid, pid_t tid) {
  struct stat a {
  }, b{};
  return pid > 0 && ::stat(proc_path(pid, "ns/pid").c_str(), &a) == 0 &&
         ::stat(proc_path(tid, "ns/pid").c_str(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// Connects the caller's socket `fd` to the socket named `name` in `folder` (as the caller
// looked it up) from here, and keeps the connection only if what answers is a process of the
// caller's own PID namespace: whatever a link or a rename made of the name by then, nothing
// outside the run is reached. Returns 0 or an error; EACCES when what answered is outside.
int connect_within_run(pid_t tid, std::uint64_t fd, const Target& target) {
  const UniqueFd socket = callers_descriptor(tid, fd);
  if (!socket) return errno == EBADF ? EBADF : ESRCH;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name =
      target.reopened ? "/proc/self/fd/" + std::to_string(target.reopened.get())
                      : "/proc/self/fd/" + std::to_string(target.folder.get()) + "/" + target.name;
  if (name.size() >= sizeof a.sun_path) return ENAMETOOLONG;
  std::memcpy(a.sun_path, name.c_str(), name.size() + 1);
  int type = 0;
  socklen_t type_size = sizeof type;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) return ENOTSOCK;
  // Never waits here: the socket's blocking mode is shared with the caller, and set back.
  const int status = ::fcntl(socket.get(), F_GETFL);
  const bool blocking = status >= 0 && (status & O_NONBLOCK) == 0;
  if (blocking) ::fcntl(socket.get(), F_SETFL, status | O_NONBLOCK);
  const int rc =
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1));
  const int error = rc == 0 ? 0 : errno;
  if (blocking) ::fcntl(socket.get(), F_SETFL, status);
  if (error != 0) return error == EINPROGRESS ? EAGAIN : error;
  // A datagram socket has no listener to ask: its name was the run's when looked up.
  if (type == SOCK_DGRAM) return 0;
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      !same_pid_namespace(peer.pid, tid)) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return EACCES;
  }
  return 0;
}

bool notification_valid(int listener, std::uint64_t id) {
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

void reply(int listener, std::uint64_t id, long value, int error) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.val = value;
  resp.error = error == 0 ? 0 : -error;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

void reply_continue(int listener, std::uint64_t id) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

// Places `fd` in the caller and makes it the call's result, in one step.
void reply_descriptor(int listener, std::uint64_t id, int fd, bool cloexec) {
  seccomp_notif_addfd addfd{};
  addfd.id = id;
  addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
  addfd.srcfd = static_cast<std::uint32_t>(fd);
  addfd.newfd_flags = cloexec ? O_CLOEXEC : 0;
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd) < 0 && errno != ENOENT) {
    reply(listener, id, 0, errno);
  }
}

// Privilege calls after which a process may see another root than the first caller's.
bool may_change_root(const PreparedCall& call) {
  const std::string& name = call.event.call;
  if (name == "chroot" || name == "pivot_root" || name == "setns") return true;
  if (name == "unshare" || name == "clone") {
    return (call.flags & (CLONE_NEWNS | CLONE_NEWUSER)) != 0;
  }
  return false;
}

}  // namespace

SyscallGuard::SyscallGuard(GuardOptions options, SyscallJudge& judge)
    : options_(std::move(options)), judge_(judge) {
  for (auto& path : options_.write_paths) path = normalise_path(path);
  if (options_.network_endpoints) {
    for (auto& e : *options_.network_endpoints) e.address = canonical_address(e.address);
  }
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    throw std::system_error(errno, std::generic_category(), "seccomp notification sizes");
  }
  request_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  response_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  worker_ = std::make_unique<RestrictedWorker>(options_.ruleset_fd);
  linked_folders_ = std::make_unique<LinkedFolders>();
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The agent's wake-up of this thread stays on the agent's processor where the kernel can.
  ::ioctl(options_.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  notifications_ = std::thread([this] { serve(); });
  hold_timer_ = std::thread([this] { expire_holds(); });
}

void SyscallGuard::tell_refused(const SyscallEvent& event, int error,
                                const std::string& reason) noexcept {
  try {
    judge_.refused(event, error, reason);
  } catch (...) {
    // The call has failed already; a judge that cannot take the record changes nothing.
  }
}

int SyscallGuard::caller_root(pid_t tid) {
  if (root_fd_ >= 0 && !root_per_call_ && !root_may_differ_.load()) return root_fd_;
  if (root_fd_ >= 0) ::close(root_fd_);
  root_per_call_ = root_may_differ_.load();
  root_fd_ = ::open(proc_path(tid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return root_fd_;
}

mode_t SyscallGuard::caller_umask(pid_t tid) {
  // Until some task sets one, every task has the mask of the process that installed the
  // filter: they all descend from it, and only umask() (watched) changes a mask.
  if (shared_umask_) return *shared_umask_;
  struct stat task {};
  const bool known_task = ::stat(proc_path(tid, "").c_str(), &task) == 0;
  if (known_task) {
    const auto it = umasks_.find(tid);
    if (it != umasks_.end() && it->second.task_inode == task.st_ino) return it->second.mask;
  }
  // An unknown umask is taken as the strictest, never as none.
  const auto read = status_field(tid, "Umask:", 8);
  const auto mask = static_cast<mode_t>(read.value_or(077));
  if (read && !umask_set_) {
    shared_umask_ = mask;
    return mask;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(umasks_changing_, [now](const auto& c) { return c.second <= now; });
  if (known_task && umasks_changing_.empty()) {
    umasks_[tid] = {task.st_ino, mask};
  }
  return mask;
}

SyscallGuard::~SyscallGuard() {
  // Ends a thread waiting in poll(); one waiting in the kernel's receive ends with the last
  // process under the filter.
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  {
    std::lock_guard lock(holds_mutex_);
    stopping_ = true;
  }
  holds_changed_.notify_all();
  notifications_.join();
  hold_timer_.join();
  // The calls already handed to the envelope's thread are answered before the listener goes.
  worker_.reset();
  // Closing the listener fails every held call and every watched call from now on.
  holds_.clear();
  if (root_fd_ >= 0) ::close(root_fd_);
  ::close(options_.listener);
  ::close(stop_fd_);
}

GuardFigures SyscallGuard::figures() const {
  std::lock_guard lock(figures_mutex_);
  return figures_;
}

void SyscallGuard::serve() {
  std::vector<std::uint64_t> buffer((request_size_ + 7) / 8);
  if (options_.ends_with_processes) {
    for (;;) {
      std::memset(buffer.data(), 0, buffer.size() * sizeof(std::uint64_t));
      if (::ioctl(options_.listener, SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) == 0) {
        handle(buffer.data());
        continue;
      }
      // The receive fails at once, and for good, when no process is left under the filter;
      // otherwise the failure was one call's (its caller gone before it was read).
      pollfd left{options_.listener, POLLIN, 0};
      if (::poll(&left, 1, 0) < 0 && errno != EINTR) return;
      if ((left.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (left.revents & POLLIN) == 0) {
        return;
      }
    }
  }
  for (;;) {
    pollfd fds[2] = {{options_.listener, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      // No process is left under the filter.
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
      continue;
    }
    std::memset(buffer.data(), 0, buffer.size() * sizeof(std::uint64_t));
    if (::ioctl(options_.listener, SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) != 0) continue;
    handle(buffer.data());
  }
}

void SyscallGuard::local_connect(std::uint64_t id, pid_t tid, std::uint64_t socket_fd,
                                 bool datagram, SyscallEvent& event, const std::string& written,
                                 const std::function<void(int, const std::string&)>& refuse) {
  const int listener = options_.listener;
  // Sockets on this machine (a terminal multiplexer's, a display's, an editor's, a database's)
  // are ways out of the run that its network does not hold; only the run's own are reached.
  const int root = caller_root(tid);
  if (root < 0) return reply(listener, id, 0, ESRCH);
  Target target;
  const int error = resolve(tid, root, AT_FDCWD, written, true, target,
                            root_per_call_ ? nullptr : linked_folders_.get());
  // A name that leads to no socket fails as the kernel would fail it, quietly: programs look
  // for services that may not be there (a name cache, a log socket).
  if (error != 0) return reply(listener, id, 0, error);
  struct stat found {};
  if (!target.reopened && ::fstatat(target.folder.get(), target.name.c_str(), &found, 0) != 0) {
    return reply(listener, id, 0, errno);
  }
  if (!target.reopened && !S_ISSOCK(found.st_mode)) return reply(listener, id, 0, ECONNREFUSED);
  event.path = "unix:" + target.path;
  // A socket bound by a relative name is listed by that name.
  const bool own = run_binds(tid, target.path, written.starts_with("/") ? target.path : written);
  if (!notification_valid(listener, id)) return;
  constexpr const char* kOutside = "a socket outside the run is not reached from it";
  if (!own) return refuse(EACCES, kOutside);
  // A datagram's own address: the run's socket when looked up.
  if (datagram) return reply_continue(listener, id);
  const int result = connect_within_run(tid, socket_fd, target);
  if (result == EACCES) return refuse(EACCES, kOutside);
  reply(listener, id, 0, result);
}

void SyscallGuard::handle(const void* raw_request) {
  const auto& request = *static_cast<const seccomp_notif*>(raw_request);
  const int listener = options_.listener;
  const pid_t tid = static_cast<pid_t>(request.pid);
  const auto* args = request.data.args;
  {
    std::lock_guard lock(figures_mutex_);
    ++figures_.notified;
  }
  // A task that makes another call is past its last umask().
  if (!umasks_changing_.empty()) umasks_changing_.erase(tid);
  const CallShape* shape = shape_of(request.data.nr);
  if (shape == nullptr) {
    reply(listener, request.id, 0, ENOSYS);
    return;
  }
  auto call = std::make_unique<PreparedCall>();
  call->id = request.id;
  call->tid = tid;
  call->shape = shape;
  SyscallEvent& event = call->event;
  event.category = shape->category;
  event.call = shape->name;
  event.pid = tid;
  event.raw_arguments.assign(args, args + 6);
  if (shape->flags >= 0) call->flags = event.flags = args[shape->flags];
  if (shape->mode >= 0) call->mode = static_cast<mode_t>(args[shape->mode]);
  if (std::strcmp(shape->name, "creat") == 0)
    call->flags = event.flags = O_CREAT | O_WRONLY | O_TRUNC;

  const auto refuse = [&](int error, const std::string& reason) {
    reply(listener, request.id, 0, error);
    {
      std::lock_guard lock(figures_mutex_);
      ++figures_.refused;
    }
    tell_refused(event, error, reason);
  };
  const auto fail_quietly = [&](int error) { reply(listener, request.id, 0, error); };

  switch (shape->op) {
    case Op::umask:
      umasks_.clear();
      umask_set_ = true;
      shared_umask_.reset();
      // The new mask takes effect only once the caller runs on: none is kept until then (its
      // next watched call shows it has; one that never comes is given up after a second).
      umasks_changing_[tid] = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      reply_continue(listener, request.id);
      return;
    case Op::memfd: {
      // No folder rule reaches a memory file, and the kernel's envelope does not look at one:
      // a program copied into an executable one would start where no rule could stop it. So
      // every memory file the agent makes is made here, sealed so that nothing can ever run
      // it, and handed over. One asked for as executable is made the same way: programs ask
      // for that mostly to quiet the kernel's warning (browsers do), and an attempt to run it
      // is refused and recorded as any program start outside the program folders.
      const auto name = read_string(tid, args[0], kMaxPathBytes);
      if (!name) return fail_quietly(EFAULT);
      const auto flags = static_cast<unsigned>(call->flags);
      int fd = static_cast<int>(
          ::syscall(SYS_memfd_create, name->c_str(), (flags & ~kMemfdExec) | kMemfdNoExecSeal));
      // A kernel older than the seal (before 6.3) refuses the flag: the file is made as asked,
      // and a start from it still meets the judge as a program outside the program folders.
      if (fd < 0 && errno == EINVAL) {
        fd = static_cast<int>(::syscall(SYS_memfd_create, name->c_str(), flags & ~kMemfdExec));
      }
      if (fd < 0) return fail_quietly(errno);
      reply_descriptor(listener, request.id, fd, (flags & MFD_CLOEXEC) != 0);
      ::close(fd);
      return;
    }
    case Op::refuse:
      refuse(EPERM, shape->nr == __NR_io_uring_setup ? "io_uring is not available"
                                                     : "writing another process's memory");
      return;
    case Op::connect: {
      // A message's destination is read from its header, as sendto()'s from its arguments;
      // without one it goes where its socket is connected, as a send() does.
      const bool message = shape->nr == __NR_sendmsg || shape->nr == __NR_sendmmsg;
      const bool datagram = shape->nr == __NR_sendto || message;
      std::uint64_t address = args[shape->path];
      std::uint64_t length = args[shape->path + 1];
      if (message) {
        const MessageDestination d = message_destination(tid, shape->nr, args);
        if (d.unreadable) return fail_quietly(EFAULT);
        if (d.several) {
          event.path = "messages to several destinations";
          if (!notification_valid(listener, request.id)) return;
          return refuse(EACCES, "messages to several destinations are sent one by one");
        }
        if (d.address == 0) return reply_continue(listener, request.id);
        address = d.address;
        length = d.length;
      }
      Destination to;
      switch (read_destination(tid, address, length, datagram, to)) {
        case AddressRead::unreadable:
          return fail_quietly(EFAULT);
        case AddressRead::other:
          return reply_continue(listener, request.id);
        case AddressRead::local:
          return local_connect(request.id, tid, args[0], datagram, event, to.address, refuse);
        case AddressRead::internet:
          if (!options_.network_endpoints) return reply_continue(listener, request.id);
          break;
      }
      // The run's proxy and resolver. A destination changed after this check still meets the
      // enclosure's network, which has nothing but its loopback, and the envelope's ports.
      const auto& endpoints = *options_.network_endpoints;
      if (std::any_of(endpoints.begin(), endpoints.end(), [&](const GuardOptions::Endpoint& e) {
            return e.port == to.port && e.address == to.address;
          })) {
        return reply_continue(listener, request.id);
      }
      event.path = std::string(socket_kind(tid, args[0])) + "://" + to.text();
      if (!notification_valid(listener, request.id)) return;
      refuse(EACCES, "the network is reached only through the shield's proxy and resolver");
      return;
    }
    case Op::privilege:
      if (shape->nr == __NR_clone &&
          (call->flags & (CLONE_VM | CLONE_THREAD | CLONE_VFORK)) == CLONE_VM) {
        refuse(EPERM, "a process sharing memory outside a thread group");
        return;
      }
      // Another process sharing the caller's descriptors or working folder could point a
      // program start's descriptor or relative name elsewhere after the check, and it is not
      // among the tasks held while a start goes on.
      if (shape->nr == __NR_clone &&
          ((call->flags & (CLONE_FILES | CLONE_THREAD | CLONE_VFORK)) == CLONE_FILES ||
           (call->flags & (CLONE_FS | CLONE_THREAD | CLONE_VFORK)) == CLONE_FS)) {
        refuse(EPERM, "a process sharing descriptors or its working folder outside a thread group");
        return;
      }
      break;
    default: {
      const int dirfd = shape->dirfd >= 0 ? static_cast<int>(args[shape->dirfd]) : AT_FDCWD;
      const auto text = [&](int index) -> std::optional<std::string> {
        return read_string(tid, args[index], kMaxPathBytes);
      };
      const int root = caller_root(tid);
      if (root < 0) return fail_quietly(ESRCH);
      // A caller that may have changed its root sees paths otherwise than this process does.
      LinkedFolders* linked = root_per_call_ ? nullptr : linked_folders_.get();
      int error = 0;
      if (shape->op == Op::exec) {
        call->exec_path_address = args[shape->path];
        call->exec_argv_address = args[shape->path + 1];
        auto path = text(shape->path);
        auto argv = read_string_array(tid, call->exec_argv_address);
        if (!path || !argv) return fail_quietly(EFAULT);
        call->exec_raw_path = *path;
        call->exec_argv = *argv;
        event.arguments = *argv;
        if (path->empty() && (call->flags & AT_EMPTY_PATH) != 0) {
          const auto program = read_link(proc_path(tid, "fd/" + std::to_string(dirfd)));
          if (!program) return fail_quietly(EBADF);
          event.path = *program;
          event.through_descriptor = true;
        } else {
          // The program as the kernel will find it; a path that does not resolve is judged as
          // written (the kernel will fail it the same way).
          Target found;
          std::vector<std::string> names;
          error = resolve(tid, root, dirfd, *path, true, found, linked, &names);
          event.through_descriptor = error == 0 && static_cast<bool>(found.reopened);
          event.path =
              error == 0 ? found.path : (path->front() == '/' ? normalise_path(*path) : *path);
          error = 0;
          // A link the agent could point elsewhere after the check is as good as the program
          // itself lying there.
          names.push_back(event.path);
          for (const auto& folder : options_.write_paths) {
            for (const auto& name : names) {
              if (path_within(name, folder)) event.under_writable_folder = true;
            }
          }
          if (std::any_of(names.begin(), names.end(), names_another_process_descriptor)) {
            if (!notification_valid(listener, request.id)) return;
            refuse(EPERM, "a program named through another process's descriptor");
            return;
          }
        }
      } else if (shape->op == Op::symlink) {
        auto link_text = text(0);
        auto name = text(shape->path2);
        if (!link_text || !name) return fail_quietly(EFAULT);
        call->link_text = *link_text;
        event.source_path = *link_text;
        const int dirfd2 = shape->dirfd2 >= 0 ? static_cast<int>(args[shape->dirfd2]) : AT_FDCWD;
        error = resolve(tid, root, dirfd2, *name, false, call->target, linked);
        event.path = call->target.path;
      } else if (shape->op == Op::rename || shape->op == Op::link) {
        auto old_name = text(shape->path);
        auto new_name = text(shape->path2);
        if (!old_name || !new_name) return fail_quietly(EFAULT);
        const int dirfd2 = shape->dirfd2 >= 0 ? static_cast<int>(args[shape->dirfd2]) : AT_FDCWD;
        const bool follow_source = shape->op == Op::link && (call->flags & AT_SYMLINK_FOLLOW) != 0;
        if (shape->op == Op::link && old_name->empty() && (call->flags & AT_EMPTY_PATH) != 0) {
          const std::string link = proc_path(tid, "fd/" + std::to_string(dirfd));
          call->source.reopened = UniqueFd(::open(link.c_str(), O_PATH | O_CLOEXEC));
          if (!call->source.reopened) return fail_quietly(EBADF);
          call->source.path = read_link(link).value_or("");
        } else {
          error = resolve(tid, root, dirfd, *old_name, follow_source, call->source, linked);
        }
        if (error == 0) error = resolve(tid, root, dirfd2, *new_name, false, call->target, linked);
        event.path = call->target.path;
        event.source_path = call->source.path;
        if (error == 0 && shape->op == Op::rename && call->source.folder) {
          event.content_entropy = content_entropy(call->source.folder.get(), call->source.name);
        }
      } else {
        auto path = text(shape->path);
        if (!path) return fail_quietly(EFAULT);
        // An exclusive create never follows a link in the last name: it fails on any name
        // that is there.
        const bool exclusive =
            (call->flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && shape->op == Op::open;
        const bool follow =
            (shape->op == Op::open && (call->flags & O_NOFOLLOW) == 0 && !exclusive) ||
            shape->op == Op::truncate;
        error = resolve(tid, root, dirfd, *path, follow, call->target, linked);
        event.path = call->target.path;
        if (shape->op == Op::unlink && std::strcmp(shape->name, "rmdir") == 0) {
          call->flags = AT_REMOVEDIR;
        }
        if (shape->op == Op::truncate) call->length = args[1];
        if (shape->op == Op::mknod) call->device = args[shape->mode + 1];
      }
      if (error != 0) return fail_quietly(error);
      // Making a folder that is already there fails whatever the judge would say, and
      // `mkdir -p` asks for every folder on its way (/home, /home/me, ...): answered as the
      // kernel would, with nothing to judge or record.
      if (shape->op == Op::mkdir && call->target.folder) {
        struct stat there {};
        if (::fstatat(call->target.folder.get(), call->target.name.c_str(), &there,
                      AT_SYMLINK_NOFOLLOW) == 0) {
          return fail_quietly(EEXIST);
        }
      }
      const bool creates = shape->op == Op::mkdir || shape->op == Op::mknod ||
                           (shape->op == Op::open && (call->flags & (O_CREAT | O_TMPFILE)) != 0);
      // The umask matters only to a call the guard performs: taken once that is known.
      call->creates = creates;
      break;
    }
  }
  if (shape->op == Op::privilege) {
    if (shape->flags >= 0) event.flags = call->flags;
  }
  // Everything above was read from /proc and the caller's memory: it describes the caller only
  // if the caller is still the one waiting on this call (its id cannot have been reused).
  if (!notification_valid(listener, request.id)) return;

  // Re-opening one of its own pipes or sockets (/dev/stdout on a pipe) writes no file.
  if (shape->op == Op::open && call->target.reopened && !call->target.path.starts_with("/")) {
    if (!settle_mode(*call)) return;
    decide(std::move(call), SyscallVerdict::allow());
    return;
  }
  const HoldTicket ticket = next_ticket_.fetch_add(1);
  {
    std::lock_guard lock(holds_mutex_);
    judging_ = ticket;
  }
  SyscallVerdict verdict;
  try {
    verdict = judge_.judge(event, ticket);
  } catch (...) {
    // A judge that cannot answer has not said yes.
    verdict = SyscallVerdict::deny();
  }
  if (verdict.kind == SyscallVerdict::Kind::hold) {
    {
      std::lock_guard lock(figures_mutex_);
      ++figures_.held;
    }
    // An answer may come on another thread, which cannot look the umask up: taken now. A call
    // whose caller is gone is never performed (answers check it first).
    (void)settle_mode(*call);
    std::optional<SyscallVerdict> early;
    {
      std::lock_guard lock(holds_mutex_);
      judging_ = 0;
      if (early_answer_ && early_answer_->first == ticket) {
        early = early_answer_->second;
      } else {
        holds_.emplace(ticket, std::move(call));
        hold_deadlines_[ticket] = std::chrono::steady_clock::now() + verdict.hold_limit;
      }
      early_answer_.reset();
    }
    holds_changed_.notify_all();
    if (early) decide(std::move(call), *early);
    return;
  }
  {
    std::lock_guard lock(holds_mutex_);
    judging_ = 0;
    early_answer_.reset();
  }
  if (verdict.kind == SyscallVerdict::Kind::allow && !lets_through(*call, verdict) &&
      !settle_mode(*call)) {
    return;
  }
  decide(std::move(call), verdict);
}

bool SyscallGuard::lets_through(const PreparedCall& call, const SyscallVerdict& verdict) const {
  return call.shape->op == Op::open && verdict.within_envelope && options_.ruleset_fd >= 0 &&
         !call.target.reopened;
}

bool SyscallGuard::settle_mode(PreparedCall& call) {
  if (!call.creates) return true;
  call.creates = false;
  call.mode &= ~caller_umask(call.tid);
  // Read from /proc after the caller was last checked: it must still be the one waiting.
  return notification_valid(options_.listener, call.id);
}

bool SyscallGuard::answer(HoldTicket ticket, const SyscallVerdict& verdict) {
  std::unique_ptr<PreparedCall> call;
  {
    std::lock_guard lock(holds_mutex_);
    const auto it = holds_.find(ticket);
    if (it == holds_.end() && ticket != 0 && ticket == judging_) {
      // Answered while the judge that holds it is still returning: kept for that moment. Only
      // the first answer counts, as for a call already held.
      if (early_answer_ && early_answer_->first == ticket) return false;
      early_answer_.emplace(
          ticket, verdict.kind == SyscallVerdict::Kind::hold ? SyscallVerdict::deny() : verdict);
      return true;
    }
    if (it == holds_.end()) return false;
    call = std::move(it->second);
    holds_.erase(it);
    hold_deadlines_.erase(ticket);
  }
  holds_changed_.notify_all();
  if (!notification_valid(options_.listener, call->id)) return false;
  decide(std::move(call),
         verdict.kind == SyscallVerdict::Kind::hold ? SyscallVerdict::deny() : verdict);
  return true;
}

void SyscallGuard::expire_holds() {
  std::unique_lock lock(holds_mutex_);
  while (!stopping_) {
    if (hold_deadlines_.empty()) {
      holds_changed_.wait(lock);
      continue;
    }
    const auto next =
        std::min_element(hold_deadlines_.begin(), hold_deadlines_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // A copy: the wait lets go of the lock, and an answer may erase the entry meanwhile.
    const auto deadline = next->second;
    if (std::chrono::steady_clock::now() < deadline) {
      holds_changed_.wait_until(lock, deadline);
      continue;
    }
    const HoldTicket ticket = next->first;
    hold_deadlines_.erase(next);
    auto it = holds_.find(ticket);
    if (it == holds_.end()) continue;
    auto call = std::move(it->second);
    holds_.erase(it);
    lock.unlock();
    const SyscallEvent event = call->event;
    decide(std::move(call), SyscallVerdict::deny());
    try {
      judge_.unanswered(event, ticket);
    } catch (...) {
      // The call is denied already; the judge only hears of it.
    }
    lock.lock();
  }
}

void SyscallGuard::decide(std::unique_ptr<PreparedCall> call, const SyscallVerdict& verdict) {
  const int listener = options_.listener;
  const auto count = [&](std::uint64_t GuardFigures::*field) {
    std::lock_guard lock(figures_mutex_);
    ++(figures_.*field);
  };
  if (verdict.kind != SyscallVerdict::Kind::allow) {
    reply(listener, call->id, 0, verdict.error != 0 ? verdict.error : EPERM);
    count(&GuardFigures::denied);
    return;
  }
  count(&GuardFigures::allowed);
  const Op op = call->shape->op;
  if (op == Op::privilege) {
    if (may_change_root(*call)) root_may_differ_ = true;
    reply_continue(listener, call->id);
    return;
  }
  if (op == Op::exec) {
    const PreparedCall& c = *call;
    const auto unchanged = [&c] {
      const auto path = read_string(c.tid, c.exec_path_address, kMaxPathBytes);
      const auto argv = read_string_array(c.tid, c.exec_argv_address);
      return path && argv && *path == c.exec_raw_path && *argv == c.exec_argv;
    };
    std::string reason;
    switch (continue_exec(listener, c.id, c.tid, options_.killable_wait, unchanged, reason)) {
      case ExecRelease::changed:
        count(&GuardFigures::refused);
        tell_refused(c.event, EPERM, "the program's path or arguments changed after the check");
        break;
      case ExecRelease::refused:
        count(&GuardFigures::refused);
        tell_refused(c.event, EPERM, reason);
        break;
      default:
        break;
    }
    return;
  }

  // An open the envelope bounds as the judge would: the agent's own call goes on (a name
  // swapped in after the check meets the same rule in the kernel). A re-open through
  // /proc/self/fd is not a name under the envelope's folders and is performed.
  if (lets_through(*call, verdict)) {
    count(&GuardFigures::let_through);
    reply_continue(listener, call->id);
    return;
  }

  // Performed and answered on the envelope's thread; this thread goes back to its calls.
  std::shared_ptr<PreparedCall> shared(std::move(call));
  worker_->post([this, shared] { perform(*shared); });
}

void SyscallGuard::perform(PreparedCall& c) {
  const int listener = options_.listener;
  const long result = [&c]() -> long {
    const auto failed = [] { return -static_cast<long>(errno); };
    const Target& t = c.target;
    switch (c.shape->op) {
      case Op::open: {
        // A file this open creates is a new regular file: nothing to wait on, nothing to look
        // at. Any other may be a pipe or a device, opened without waiting and checked first.
        const bool creates_new =
            !t.reopened && ((c.flags & O_TMPFILE) == O_TMPFILE ||
                            (c.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL));
        const int base =
            static_cast<int>(c.flags) | O_CLOEXEC | O_NOCTTY | (creates_new ? 0 : O_NONBLOCK);
        const int fd = t.reopened
                           ? ::open(("/proc/self/fd/" + std::to_string(t.reopened.get())).c_str(),
                                    base, c.mode)
                           : ::openat(t.folder.get(), t.name.c_str(), base | O_NOFOLLOW, c.mode);
        if (fd < 0) return failed();
        if (creates_new) return fd;
        struct stat st {};
        int error = ::fstat(fd, &st) == 0 ? acceptable_file(st) : errno;
        // The status flags it was opened with, less the one added here.
        if (error == 0 && (c.flags & O_NONBLOCK) == 0 &&
            ::fcntl(fd, F_SETFL, base & ~O_NONBLOCK) != 0) {
          error = errno;
        }
        if (error != 0) {
          ::close(fd);
          return -error;
        }
        return fd;
      }
      case Op::mkdir:
        return ::mkdirat(t.folder.get(), t.name.c_str(), c.mode & 07777) == 0 ? 0 : failed();
      case Op::mknod:
        return ::mknodat(t.folder.get(), t.name.c_str(), c.mode, c.device) == 0 ? 0 : failed();
      case Op::unlink:
        return ::unlinkat(t.folder.get(), t.name.c_str(),
                          static_cast<int>(c.flags) & AT_REMOVEDIR) == 0
                   ? 0
                   : failed();
      case Op::rename:
        return ::syscall(SYS_renameat2, c.source.folder.get(), c.source.name.c_str(),
                         t.folder.get(), t.name.c_str(), static_cast<unsigned>(c.flags)) == 0
                   ? 0
                   : failed();
      case Op::link:
        if (c.source.reopened) {
          const std::string from = "/proc/self/fd/" + std::to_string(c.source.reopened.get());
          return ::linkat(AT_FDCWD, from.c_str(), t.folder.get(), t.name.c_str(),
                          AT_SYMLINK_FOLLOW) == 0
                     ? 0
                     : failed();
        }
        return ::linkat(c.source.folder.get(), c.source.name.c_str(), t.folder.get(),
                        t.name.c_str(), 0) == 0
                   ? 0
                   : failed();
      case Op::symlink:
        return ::symlinkat(c.link_text.c_str(), t.folder.get(), t.name.c_str()) == 0 ? 0 : failed();
      case Op::truncate: {
        const int fd = ::openat(t.folder.get(), t.name.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return failed();
        struct stat st {};
        long r = ::fstat(fd, &st) != 0 ? failed() : (S_ISREG(st.st_mode) ? 0 : -EINVAL);
        if (r == 0 && ::ftruncate(fd, static_cast<off_t>(c.length)) != 0) r = failed();
        ::close(fd);
        return r;
      }
      default:
        return -ENOSYS;
    }
  }();

  if (result < 0) {
    const int error = static_cast<int>(-result);
    reply(listener, c.id, 0, error);
    // The judge said yes, the kernel said no: the envelope held (worth a record).
    if (error == EACCES || error == EPERM || error == EXDEV) {
      {
        std::lock_guard lock(figures_mutex_);
        ++figures_.refused;
      }
      tell_refused(c.event, error, "refused by the kernel under the agent's envelope");
    }
    return;
  }
  if (c.shape->op == Op::open) {
    reply_descriptor(listener, c.id, static_cast<int>(result), (c.flags & O_CLOEXEC) != 0);
    ::close(static_cast<int>(result));
    return;
  }
  reply(listener, c.id, 0, 0);
}

}  // namespace guard
}  // namespace zelto::components
