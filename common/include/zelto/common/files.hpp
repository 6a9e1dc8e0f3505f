// File writing every library shares: a full-write loop, atomic replacement of a file, private
// folders, and bounded whole-file reads. Thread-safe (no shared state); errors are raised as
// zelto::FileError naming the path and the system's reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::common {

// Writes all of `data` to `fd`, retrying short writes and interrupted calls. Returns 0, or the
// errno of the failing write (EIO when a write wrote nothing).
int write_all(int fd, std::string_view data);

// Replaces `path` with `text` so that readers see either the old file or the whole new one:
// written to a temporary name in the same folder, flushed to disk, then renamed over `path`.
// A new file gets `mode` (private to the user by default); a replaced one keeps its own.
// On failure the temporary file is removed and `path` is untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view text,
                           unsigned mode = 0600);

// Creates `dir` and its missing parents, each new one private to the user (0700). An existing
// folder is fine.
void make_private_dirs(const std::filesystem::path& dir);

// The whole regular file, refused (zelto::FileError) when it is larger than `max_bytes` or is
// not a regular file (a FIFO or device is refused without waiting on it).
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The content of the regular file at `path`, or nothing when it does not exist. Throws
// zelto::FileError when it cannot be read or is not a regular file (a FIFO is refused before any
// read could block), zelto::ValueError when it is larger than `max_bytes`.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes);

}  // namespace zelto::common
