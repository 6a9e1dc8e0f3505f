// Quarantine: files are moved into a private folder under a random id and recorded in a JSON
// manifest beside them.
//
// Layout of the folder (0700):
//   manifest.json   JSON list of entries (written to a temporary name and renamed)
//   <id>            the quarantined file, mode 0600
//   .lock           flock'd while the manifest is read and changed, so two processes
//                   never lose each other's entries
//
// Order of steps: the file moves first and the manifest is written second; when the
// manifest cannot be written the move is undone, so a file is never held without a record.
#include "zelto/components/quarantine.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zelto/common/component_entry.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/common/zelto_paths.hpp"

namespace zelto::components {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxManifestSize = 64ull << 20;

[[noreturn]] void fail_errno(const std::string& what) {
  throw zelto::FileError(what + ": " + std::strerror(errno));
}

using Fd = zelto::common::UniqueFd;

// Creates `dir` and any missing parents private to the user (0700), and makes an existing
// `dir` private.
void make_private_directory(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(partial.string());
  }
  if (::chmod(dir.c_str(), 0700) != 0) fail_errno(dir.string());
}

void write_all(int fd, const std::string& data, const std::string& name) {
  if (const int error = common::write_all(fd, data); error != 0) {
    errno = error;
    fail_errno(name);
  }
}

// Copies `from` to a new file `to` (which must not exist) with mode `mode`, flushed to disk.
void copy_file_exclusive(const fs::path& from, const fs::path& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail_errno(from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) fail_errno(to.string());
  char buffer[1 << 16];
  try {
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno(from.string());
      if (n == 0) break;
      write_all(out.get(), std::string(buffer, static_cast<std::size_t>(n)), to.string());
    }
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) fail_errno(to.string());
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

// Moves a file to `to` without ever replacing an existing file there: a hard link then an
// unlink on one file system, an exclusive copy then an unlink across file systems.
void move_file_no_replace(const fs::path& from, const fs::path& to, mode_t mode) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      const int saved = errno;
      ::unlink(to.c_str());
      errno = saved;
      fail_errno(from.string());
    }
    ::chmod(to.c_str(), mode);
    return;
  }
  if (errno == EEXIST) fail_errno(to.string());
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
    fail_errno(to.string());
  }
  copy_file_exclusive(from, to, mode);
  if (::unlink(from.c_str()) != 0) {
    const int saved = errno;
    ::unlink(to.c_str());
    errno = saved;
    fail_errno(from.string());
  }
}

// Streams the file through SHA-256; quarantined files may be large.
std::string sha256_of_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno(path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    throw zelto::Error("SHA-256 is not available");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno(path.string());
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The file `path` names, as the kernel finds it: its folder resolved through any symbolic
// links, and its own name kept (a link there is refused later, never followed). Resolving
// "x/link/../f" by its text would take x/f, another file than the one named.
fs::path file_named_by(const std::string& path) {
  const fs::path given = fs::absolute(path);
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") {
    throw zelto::ValueError(given.string() + ": only regular files can be quarantined");
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(given.parent_path(), ec);
  if (ec) throw zelto::FileError(given.string() + ": " + ec.message());
  return folder / name;
}

nlohmann::ordered_json entry_to_json(const QuarantineEntry& e, mode_t mode) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["original_path"] = e.original_path;
  j["stored_path"] = e.stored_path;
  j["quarantined_at"] = e.quarantined_at;
  j["sha256"] = e.sha256;
  j["reason"] = e.reason;
  j["original_mode"] = static_cast<int>(mode & 07777);
  return j;
}

class Manager final : public QuarantineManager {
 public:
  explicit Manager(fs::path directory) : dir_(std::move(directory)) {}

  QuarantineEntry quarantine_file(const std::string& path, const std::string& reason) override {
    if (path.empty()) throw zelto::ValueError("no file given to quarantine");
    const fs::path source = file_named_by(path);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) fail_errno(source.string());
    if (!S_ISREG(st.st_mode)) {
      throw zelto::ValueError(source.string() + ": only regular files can be quarantined");
    }
    Lock lock(*this);
    nlohmann::ordered_json manifest = read_manifest();

    QuarantineEntry entry;
    entry.id = common::uuid4_hex();
    entry.original_path = source.string();
    entry.stored_path = (dir_ / entry.id).string();
    entry.quarantined_at = common::now_seconds();
    entry.reason = reason;
    move_file_no_replace(source, entry.stored_path, 0600);
    try {
      entry.sha256 = sha256_of_file(entry.stored_path);
      manifest.push_back(entry_to_json(entry, st.st_mode));
      write_manifest(manifest);
    } catch (...) {
      move_file_no_replace(entry.stored_path, source, st.st_mode & 07777);
      throw;
    }
    return entry;
  }

  std::string restore(const std::string& id, const std::string& destination) override {
    Lock lock(*this);
    nlohmann::ordered_json manifest = read_manifest();
    auto it = std::find_if(manifest.begin(), manifest.end(),
                           [&](const auto& item) { return item.value("id", "") == id; });
    if (it == manifest.end()) throw zelto::LookupError("no quarantined file with id " + id);
    const fs::path stored = it->value("stored_path", "");
    const fs::path target =
        fs::absolute(destination.empty() ? it->value("original_path", "") : destination)
            .lexically_normal();
    const auto mode = static_cast<mode_t>(it->value("original_mode", 0600));
    // Never replaces a file that has appeared at the target meanwhile.
    move_file_no_replace(stored, target, mode);
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& item : manifest) {
      if (item.value("id", "") != id) kept.push_back(item);
    }
    try {
      write_manifest(kept);
    } catch (...) {
      move_file_no_replace(target, stored, 0600);
      throw;
    }
    return target.string();
  }

  std::vector<QuarantineEntry> list() override {
    Lock lock(*this);
    std::vector<QuarantineEntry> out;
    for (const auto& item : read_manifest()) {
      QuarantineEntry e;
      e.id = item.value("id", "");
      e.original_path = item.value("original_path", "");
      e.stored_path = item.value("stored_path", "");
      e.quarantined_at = item.value("quarantined_at", 0.0);
      e.sha256 = item.value("sha256", "");
      e.reason = item.value("reason", "");
      out.push_back(std::move(e));
    }
    return out;
  }

  nlohmann::json get_stats() override {
    Lock lock(*this);
    return nlohmann::json{{"active_quarantines", read_manifest().size()}};
  }

 private:
  // Holds the folder's lock file for one read-change-write of the manifest.
  class Lock {
   public:
    explicit Lock(Manager& m) {
      make_private_directory(m.dir_);
      const fs::path lock_path = m.dir_ / ".lock";
      fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) fail_errno(lock_path.string());
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          ::close(fd_);
          fail_errno(lock_path.string());
        }
      }
    }
    ~Lock() { ::close(fd_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fd_ = -1;
  };

  fs::path manifest_path() const { return dir_ / "manifest.json"; }

  // A missing manifest is an empty one; a damaged one is an error and is never overwritten.
  nlohmann::ordered_json read_manifest() const {
    const fs::path path = manifest_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return nlohmann::ordered_json::array();
    if (fs::file_size(path, ec) > kMaxManifestSize) {
      throw zelto::ValueError(path.string() + ": larger than 64 MiB");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw zelto::FileError(path.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json manifest;
    try {
      manifest = nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
      throw zelto::JsonParseError(path.string() + ": not valid JSON: " + e.what());
    }
    if (!manifest.is_array()) throw zelto::ValueError(path.string() + ": must be a JSON list");
    for (const auto& item : manifest) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
        throw zelto::ValueError(path.string() + ": holds an entry without an id");
      }
    }
    return manifest;
  }

  void write_manifest(const nlohmann::ordered_json& manifest) const {
    common::write_file_atomically(manifest_path(), common::dump_indented(manifest, 2) + "\n");
  }

  fs::path dir_;
};

}  // namespace

std::unique_ptr<QuarantineManager> make_quarantine_manager(const std::string& directory) {
  return std::make_unique<Manager>(fs::absolute(directory));
}

std::unique_ptr<QuarantineManager> make_quarantine_manager() {
  return make_quarantine_manager(zelto::common::zelto_quarantine_dir().string());
}

}  // namespace zelto::components

ZELTO_COMPONENT_ENTRY(quarantine, zelto::components::kQuarantineInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_quarantine_create, zelto::components::QuarantineManager,
                        zelto::components::make_quarantine_manager())
