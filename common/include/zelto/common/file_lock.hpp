// An advisory lock (flock) on a file, for processes of one user that share files under ~/.zelto.
// A FileLock object belongs to one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "zelto/common/posix.hpp"

namespace zelto::common {

// Held until destruction; the lock file is created 0600 when missing.
class FileLock {
 public:
  enum class Mode { SHARED, EXCLUSIVE };
  // Blocks until the lock is held. Throws zelto::FileError.
  explicit FileLock(const std::string& path, Mode mode = Mode::EXCLUSIVE);
  // Takes the lock only when nobody holds a conflicting one; empty when it is taken.
  static std::optional<FileLock> try_lock(const std::string& path, Mode mode = Mode::EXCLUSIVE);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zelto::common
