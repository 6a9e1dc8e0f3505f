/*
 * File helpers on plain POSIX calls, each self-contained. write_file_atomically writes through
 * write_all into a hidden temporary file beside the target, then renames it over the target.
 * make_private_dirs creates only the missing folders of a path. The two readers open without
 * blocking, refuse anything fstat does not report as a regular file, and enforce a byte limit.
 */
#include "zelto/common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/posix.hpp"

namespace zelto::common {
namespace fs = std::filesystem;

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write reporting zero bytes ends with EIO instead of looping forever; short writes just
    // advance, so 10 bytes with 4 written leave 6.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void write_file_atomically(const fs::path& path, std::string_view text, unsigned mode) {
  if (path.empty() || !path.has_filename()) throw FileError("cannot write file: empty path");
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A hidden temporary name, so folder listings never take it for a finished file.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp fills in the XXXXXX of temp in place, and staying in the target's folder keeps the
  // later rename within one file system.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw FileError("cannot write " + path.string() + ": " + std::strerror(errno));
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // A replaced regular file keeps its permission bits, setuid, setgid and sticky included. The
  // first failing step's errno is kept, and later steps are skipped.
  int error = ::fchmod(fd, replacing ? (existing.st_mode & 07777) : mode) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A failed close can be the first report of a failed write (network file systems).
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // Any failure, the rename included, removes the temporary file.
  if (error != 0) {
    ::unlink(temp.c_str());
    throw FileError("cannot write " + path.string() + ": " + std::strerror(error));
  }
}

void make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up until a path exists, the path is empty (a relative start) or the root is reached; an
  // error from exists counts as missing. For /a/b/c with /a present, missing holds /a/b/c then
  // /a/b.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Outermost first. EEXIST is accepted when another process created the folder meanwhile.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw FileError("cannot create folder " + it->string() + ": " + std::strerror(errno));
    }
  }
  // A path that already existed as a file ends here.
  if (!fs::is_directory(dir, ec)) throw FileError("not a folder: " + dir.string());
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer: one planted among the saved policies
  // held the console's only thread (and every listing) for good.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw FileError("cannot read " + path.string() + ": it is a folder");
  if (!S_ISREG(st.st_mode)) {
    throw FileError("cannot read " + path.string() + ": not a regular file");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    // Checked per chunk before appending, so no more than max_bytes are ever kept.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      throw FileError("file too large: " + path.string() + " (more than " +
                      std::to_string(max_bytes) + " bytes)");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // ENOTDIR covers a file standing where a folder of the path should be.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    throw FileError("cannot read " + path.string() + ": not a regular file");
  // The reported size rejects an oversized file before any read; the check in the loop still
  // catches a file that grew after fstat.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    throw ValueError(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      throw ValueError(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return text;
}

}  // namespace zelto::common
