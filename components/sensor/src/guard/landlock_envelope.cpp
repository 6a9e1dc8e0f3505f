/*
 * Builds a Landlock ruleset from an EnvelopeDescription, sized to the ABI version the running
 * kernel reports, and applies a ruleset to the calling thread on request. The constructor asks the
 * kernel for its ABI and picks which filesystem, network and scope rights to handle. It records in
 * the report each requested protection the kernel cannot enforce, then adds one rule per write
 * path, exec path and TCP port. The ruleset stays open in fd_ until destruction. With ABI 0 no
 * ruleset is created.
 */
#include "landlock_envelope.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelto::components::guard {
namespace {

// Defined here rather than taken from <linux/landlock.h>: the system's header may be older than
// the kernel the guard runs on, and each field is used only where the kernel reports it.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// With a null attribute, size 0 and this flag, the create call returns the ABI version instead of
// a ruleset.
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;             // version 2
constexpr std::uint64_t kTruncate = 1ULL << 14;          // version 3
// This bit lives in handled_access_net, a separate mask, so sharing bit 1 with kWriteFile does not
// clash.
constexpr std::uint64_t kConnectTcp = 1ULL << 1;         // network rights, version 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // scopes, version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// Rights that apply to a file as opposed to a folder.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kTruncate;

struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// Packed to match the kernel's layout: 8 + 4 = 12 bytes instead of a padded 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// The size of the ruleset attribute each version knows.
std::size_t ruleset_attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Any negative result, such as Landlock being absent or disabled, is reported as 0.
int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

LandlockEnvelope::LandlockEnvelope(const EnvelopeDescription& description) {
  const int abi = landlock_abi();
  report_.abi = abi;
  auto& missing = report_.not_enforced;
  if (abi == 0) {
    missing = {"write, create, rename and delete folders", "program folders"};
    if (description.restrict_tcp_connect) missing.push_back("TCP connect ports");
    if (description.scope_signals) missing.push_back("signal scope");
    if (description.scope_abstract_sockets) missing.push_back("abstract socket scope");
    return;
  }

  // Refer and truncate are handled only where the kernel knows them, since an unknown right makes
  // ruleset creation fail.
  const std::uint64_t write_rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                                     kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym |
                                     (abi >= 2 ? kRefer : 0) | (abi >= 3 ? kTruncate : 0);
  RulesetAttr attr;
  // Handled rights are denied except where a rule grants them; no read right is handled, so
  // reading stays unrestricted.
  attr.handled_access_fs = write_rights | kExecute;
  if (abi < 2) missing.push_back("moving or linking files between folders (always refused)");
  if (abi < 3) missing.push_back("file truncation");
  if (description.restrict_tcp_connect) {
    if (abi >= 4) {
      attr.handled_access_net = kConnectTcp;
    } else {
      missing.push_back("TCP connect ports");
    }
  }
  if (description.scope_signals) {
    if (abi >= 6) {
      attr.scoped |= kScopeSignal;
    } else {
      missing.push_back("signal scope");
    }
  }
  if (description.scope_abstract_sockets) {
    if (abi >= 6) {
      attr.scoped |= kScopeAbstractUnix;
    } else {
      missing.push_back("abstract socket scope");
    }
  }

  // A failed create throws, carrying errno.
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, ruleset_attr_size(abi), 0);
  if (fd < 0) fail("landlock_create_ruleset");
  fd_ = static_cast<int>(fd);

  // A path that cannot be opened is reported and skipped; a rejected rule throws. errno is saved
  // before close, which could overwrite it.
  const auto add_path = [&](const std::string& path, std::uint64_t rights) {
    const int parent = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) {
      report_.skipped_paths.push_back(path + " (" + std::generic_category().message(errno) + ")");
      return;
    }
    struct stat st {};
    // Example: an exec path naming a file keeps kExecute, and a write path naming a file keeps
    // only kWriteFile, plus kTruncate from ABI 3. If fstat fails, the rights stay unmasked.
    if (::fstat(parent, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    const PathBeneathAttr rule{rights, parent};
    const long r = ::syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0);
    const int error = errno;
    ::close(parent);
    if (r != 0) {
      errno = error;
      fail("landlock_add_rule");
    }
  };
  for (const auto& path : description.write_paths) add_path(path, write_rights);
  for (const auto& path : description.exec_paths) add_path(path, kExecute);
  // Ports are added only when TCP connect is handled; otherwise the gap is already listed in
  // not_enforced.
  if (attr.handled_access_net != 0) {
    for (std::uint16_t port : description.tcp_connect_ports) {
      const NetPortAttr rule{kConnectTcp, port};
      if (::syscall(SYS_landlock_add_rule, fd_, kRuleNetPort, &rule, 0) != 0) {
        fail("landlock_add_rule");
      }
    }
  }
}

LandlockEnvelope::~LandlockEnvelope() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 or the errno of the failing step; a negative fd means there is nothing to apply.
// no_new_privs is set first, as Landlock requires it from an unprivileged caller.
int LandlockEnvelope::restrict_calling_thread(int fd) {
  if (fd < 0) return 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd, 0) != 0) return errno;
  return 0;
}

}  // namespace zelto::components::guard
