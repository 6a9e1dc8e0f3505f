/*
 * Takes a flock on a lock file it opens or creates with mode 0600. The constructor waits for the
 * lock, while try_lock gives up and returns nothing when another holder conflicts. The descriptor
 * sits in a UniqueFd, so the lock lasts until the FileLock is destroyed.
 */
#include "zelto/common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelto/common/errors.hpp"

namespace zelto::common {

namespace {

int open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw FileError("cannot open lock " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode) : fd_(open_lock_file(path)) {
  const int op = mode == Mode::SHARED ? LOCK_SH : LOCK_EX;
  while (::flock(fd_.get(), op) != 0) {
    if (errno != EINTR) throw FileError("cannot lock " + path + ": " + std::strerror(errno));
  }
}

std::optional<FileLock> FileLock::try_lock(const std::string& path, Mode mode) {
  UniqueFd fd(open_lock_file(path));
  const int op = (mode == Mode::SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    // EWOULDBLOCK means a conflicting lock is held; the opened descriptor is closed on return.
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw FileError("cannot lock " + path + ": " + std::strerror(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace zelto::common
