#include "setup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelto::enclosure_init {

namespace {

[[noreturn]] void fail(const char* step, int error, std::string detail = {}) {
  throw SetupFailure{step, error, std::move(detail)};
}

// Closes a descriptor when the step leaves, whichever way.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

void write_file(const char* path, const std::string& text, const char* step) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(step, errno, path);
  Closer closer{fd};
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail(step, errno, path);
  }
}

void mount_or_fail(const char* source, const char* target, const char* type, unsigned long flags,
                   const char* data, const char* step) {
  if (::mount(source, target, type, flags, data) != 0) fail(step, errno, target);
}

constexpr unsigned long kQuiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// Mount trees taken with open_tree(), each with the place it goes; closed when the step leaves.
struct OpenTrees {
  std::vector<std::pair<std::string, int>> list;
  OpenTrees() = default;
  OpenTrees(const OpenTrees&) = delete;
  OpenTrees& operator=(const OpenTrees&) = delete;
  ~OpenTrees() {
    for (const auto& entry : list) ::close(entry.second);
  }
};

}  // namespace

void enter_namespaces(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
    fail(kStepUserNamespace, errno);
  }
  // setgroups must be refused before an unprivileged process may write its gid map; it also
  // keeps the agent from dropping a supplementary group that denies it access somewhere.
  write_file("/proc/self/setgroups", "deny", kStepIdMap);
  write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
             kStepIdMap);
  write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
             kStepIdMap);
}

void make_private_mounts() {
  mount_or_fail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, "private mounts");
  // Our own /proc shows only the enclosure's processes: the agent can name no process of the
  // host, so it can neither signal nor inspect the supervisor.
  mount_or_fail("proc", "/proc", "proc", kQuiet, nullptr, kStepMountProc);
  // /sys of this network namespace: /sys/class/net then lists only its interfaces.
  mount_or_fail("sysfs", "/sys", "sysfs", kQuiet | MS_RDONLY, nullptr, "mount /sys");
  // A fresh terminal instance: the operator's terminals are not in it, so none can be opened
  // to write to the operator or push input into it. New terminals still work inside.
  mount_or_fail("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620", "mount /dev/pts");
  mount_or_fail("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr, "mount /dev/ptmx");
}

void hide_paths(const std::vector<std::string>& paths, const std::vector<std::string>& kept) {
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      fail("hide path", errno, path);
    }
    // What is kept beneath the folder, taken before the cover hides it (a kept path inside
    // another kept one comes back with it).
    OpenTrees kept_trees;
    auto& back = kept_trees.list;
    if (S_ISDIR(st.st_mode)) {
      const std::string prefix = path == "/" ? "/" : path + "/";
      std::vector<std::string> beneath;
      for (const auto& k : kept) {
        if (k.size() > prefix.size() && k.starts_with(prefix)) beneath.push_back(k);
      }
      std::sort(beneath.begin(), beneath.end());
      for (std::size_t i = 0; i < beneath.size(); ++i) {
        const std::string& k = beneath[i];
        if (std::any_of(beneath.begin(), beneath.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const std::string& outer) { return k.starts_with(outer + "/"); })) {
          continue;
        }
        const int tree = static_cast<int>(
            ::open_tree(AT_FDCWD, k.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
        if (tree < 0) {
          if (errno == ENOENT || errno == ENOTDIR) continue;
          fail("keep path", errno, k);
        }
        back.emplace_back(k, tree);
      }
    }
    if (S_ISDIR(st.st_mode)) {
      // Writable, so programs that keep runtime files there still work, but private to the
      // enclosure and small.
      mount_or_fail("tmpfs", path.c_str(), "tmpfs", kQuiet, "size=1m,nr_inodes=1024,mode=0700",
                    "hide path");
    } else {
      mount_or_fail("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr, "hide path");
    }
    for (const auto& [k, tree] : back) {
      // The folders on the way inside the cover, then the place itself (a folder or a file).
      for (std::size_t slash = k.find('/', path.size() + 1); slash != std::string::npos;
           slash = k.find('/', slash + 1)) {
        if (::mkdir(k.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) {
          fail("keep path", errno, k);
        }
      }
      struct stat kept_st {};
      if (::fstat(tree, &kept_st) != 0) fail("keep path", errno, k);
      if (S_ISDIR(kept_st.st_mode)) {
        if (::mkdir(k.c_str(), 0700) != 0 && errno != EEXIST) fail("keep path", errno, k);
      } else {
        const int file = ::open(k.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file < 0) fail("keep path", errno, k);
        ::close(file);
      }
      if (::move_mount(tree, "", AT_FDCWD, k.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        fail("keep path", errno, k);
      }
    }
  }
}

namespace {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line feeds and backslashes
// come as \ooo.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount points of the enclosure's writable mounts, in the order the kernel lists them.
std::vector<std::string> writable_mount_points() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("read mounts", errno);
  Closer closer{fd};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read mounts", errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> points;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // ID, parent ID, major:minor, root, mount point, the mount's own options, ...
    std::vector<std::string> fields;
    std::size_t at = start;
    while (at < end && fields.size() < 6) {
      const std::size_t blank = std::min(text.find(' ', at), end);
      fields.push_back(text.substr(at, blank - at));
      at = blank + 1;
    }
    start = end + 1;
    if (fields.size() < 6) continue;
    const std::string& options = fields[5];
    if (options == "rw" || options.starts_with("rw,")) {
      points.push_back(unescape_mount_point(fields[4]));
    }
  }
  return points;
}

bool at_or_beneath(const std::string& path, const std::string& folder) {
  return path == folder || folder == "/" ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The enclosure's own /proc, /sys and /dev (devices, the agent's terminals and shared memory)
// are left as they are.
bool in_special_folder(const std::string& path) {
  return at_or_beneath(path, "/proc") || at_or_beneath(path, "/sys") ||
         at_or_beneath(path, "/dev");
}

}  // namespace

void hold_writes_to(const std::vector<std::string>& writable) {
  const std::vector<std::string> points = writable_mount_points();

  // The writable paths, each taken whole (with the mounts beneath it) before anything changes;
  // a path beneath another comes with the outer one.
  std::vector<std::string> kept;
  for (const auto& path : writable) {
    if (!path.empty() && path[0] == '/' && !in_special_folder(path)) kept.push_back(path);
  }
  std::sort(kept.begin(), kept.end());
  OpenTrees writable_trees;
  auto& trees = writable_trees.list;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& path = kept[i];
    if (std::any_of(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const std::string& outer) { return at_or_beneath(path, outer); })) {
      continue;
    }
    const int tree = static_cast<int>(::open_tree(
        AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (tree < 0) {
      // Not there (the agent cannot make it either), or not reachable by this user.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
      fail("keep writable path", errno, path);
    }
    trees.emplace_back(path, tree);
  }

  for (const auto& point : points) {
    bool left = in_special_folder(point);
    for (const auto& [path, tree] : trees) left = left || at_or_beneath(point, path);
    if (left) continue;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) != 0) {
      // Covered by a later mount, or out of this user's reach (and so of the agent's); or a
      // file is open for writing through it, and then the envelope alone holds it.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EBUSY) continue;
      fail("read-only mount", errno, point);
    }
  }

  for (const auto& [path, tree] : trees) {
    if (::move_mount(tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      fail("keep writable path", errno, path);
    }
  }
}

void own_shared_memory(const std::string& folder) {
  struct stat st {};
  if (::stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode)) return;
  mount_or_fail(folder.c_str(), "/dev/shm", nullptr, MS_BIND, nullptr, "own /dev/shm");
}

void replace_resolv_conf(const std::string& text) {
  const char* step = "replace /etc/resolv.conf";
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) != 0) {
    if (errno == ENOENT) return;
    fail(step, errno, "/etc/resolv.conf");
  }
  // The file is made on a detached private tmpfs and only that one file is mounted in place.
  const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fs < 0) fail(step, errno, "tmpfs");
  Closer fs_closer{fs};
  if (::fsconfig(fs, FSCONFIG_SET_STRING, "size", "64k", 0) != 0 ||
      ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    fail(step, errno, "tmpfs");
  }
  const int mnt =
      ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  if (mnt < 0) fail(step, errno, "tmpfs");
  Closer mnt_closer{mnt};
  const int file = ::openat(mnt, "resolv.conf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (file < 0) fail(step, errno, "resolv.conf");
  {
    Closer file_closer{file};
    if (::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail(step, errno, "resolv.conf");
    }
  }
  const int tree = ::open_tree(mnt, "resolv.conf", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree < 0) fail(step, errno, "resolv.conf");
  Closer tree_closer{tree};
  if (::move_mount(tree, "", AT_FDCWD, "/etc/resolv.conf", MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    fail(step, errno, "/etc/resolv.conf");
  }
}

void loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("loopback up", errno);
  Closer closer{s};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("loopback up", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("loopback up", errno);
}

int make_listener(Listener& listener) {
  const std::string what = std::string(listener.tcp ? "tcp " : "udp ") + listener.address + " " +
                           std::to_string(listener.port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, listener.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(listener.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, listener.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(listener.port);
    length = sizeof *v6;
  } else {
    fail("listener", EINVAL, what);
  }
  const int s =
      ::socket(storage.ss_family, (listener.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (s < 0) fail("listener", errno, what);
  Closer closer{s};
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) fail("listener", errno, what);
  if (listener.tcp && ::listen(s, SOMAXCONN) != 0) fail("listener", errno, what);
  length = sizeof storage;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    fail("listener", errno, what);
  }
  listener.port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  closer.fd = -1;
  return s;
}

}  // namespace zelto::enclosure_init
