// Reading a watched process: its memory (process_vm_readv), its working folder and descriptors
// (/proc), and the lexical form of the paths it names. Nothing here trusts the process: every
// read is bounded and may fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::components::guard {

// Bounds on what one call may hand the supervisor.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxArguments = 1024;
inline constexpr std::size_t kMaxArgumentBytes = 128 * 1024;

// `absolute` with empty, "." and ".." components resolved as text ("/.." stays "/"), no
// trailing slash except for "/" itself. An input that does not start with "/" gets one.
std::string normalise_path(std::string_view absolute);

// `relative` taken from folder `base` (absolute), normalised; `relative` alone when absolute.
std::string join_path(std::string_view base, std::string_view relative);

// Whether `path` is `folder` or lies beneath it (both normalised).
bool path_within(std::string_view path, std::string_view folder);

// Exactly `length` bytes at `address` in process `pid`; false when they cannot all be read.
bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t length);

// The NUL-terminated string at `address` in process `pid`, read page by page so a string that
// ends just before an unmapped page is still read; none when unreadable or longer than `limit`.
std::optional<std::string> read_string(pid_t pid, std::uint64_t address, std::size_t limit);

// The NULL-terminated array of string pointers at `address` (argv), within the bounds above;
// none when unreadable or too large.
std::optional<std::vector<std::string>> read_string_array(pid_t pid, std::uint64_t address);

// The target of a symbolic link (for /proc/<pid>/cwd, /proc/<pid>/fd/<n>).
std::optional<std::string> read_link(const std::string& path);

// One number field ("Tgid:", "PPid:", "Threads:", "Umask:" in octal) of /proc/<pid>/status.
std::optional<long> status_field(pid_t pid, std::string_view field, int base = 10);

// What one read of /proc/<pid>/status says of a task's process.
struct ProcessStatus {
  pid_t tgid = 0;      // the process (thread group)
  pid_t ppid = 0;      // its parent
  long threads = 0;    // how many threads it has
};
std::optional<ProcessStatus> process_status(pid_t pid);

}  // namespace zelto::components::guard
