// The threat pattern database: signatures in memory, files hashed in one streaming pass
// (SHA-256 and ssdeep together) and compared against them.
#include <fcntl.h>
#include <fuzzy.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/components/tamsik.hpp"

namespace zelto::components {

namespace {

constexpr std::size_t kReadSize = 1 << 20;
constexpr std::uint64_t kMaxSignaturesFileSize = 64ull << 20;
// Files up to this size are also compared with trailing white space removed.
constexpr std::size_t kSmallFileSize = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

// Opens a regular file for reading; FIFOs and devices are refused before any read blocks.
int open_regular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw zelto::FileError(path + ": " + std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int saved = errno;
    ::close(fd);
    throw zelto::FileError(path + ": " +
                           (S_ISDIR(st.st_mode)   ? "is a directory"
                            : S_ISREG(st.st_mode) ? std::strerror(saved)
                                                  : "not a regular file"));
  }
  return fd;
}

// Reads the signatures file, or returns nothing when it does not exist.
std::vector<ThreatSignature> load_signatures_file(const std::string& path) {
  struct stat st {};
  // No file (or no ~/.zelto folder, or a plain file where the folder belongs): no user
  // signatures. Anything else that stops the read is an error.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  Fd fd(open_regular(path, st));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSignaturesFileSize) {
    throw zelto::ValueError(path + ": larger than 64 MiB");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw zelto::FileError(path + ": " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxSignaturesFileSize)
      throw zelto::ValueError(path + ": larger than 64 MiB");
  }
  return parse_signatures(text, path);
}

struct FileHashes {
  std::string sha256;
  std::string ssdeep;
  std::string trimmed_sha256;  // small files only: SHA-256 without trailing white space
};

std::string hex(const unsigned char* digest, unsigned size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

FileHashes hash_file(const std::string& path) {
  struct stat st {};
  Fd fd(open_regular(path, st));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<fuzzy_state, decltype(&fuzzy_free)> fuzzy(fuzzy_new(), &fuzzy_free);
  if (!sha || !fuzzy || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    throw zelto::Error("cannot start hashing " + path);
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  std::string small;  // the content while the file is still small
  std::uint64_t size = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.get(), kReadSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw zelto::FileError(path + ": " + std::strerror(errno));
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    EVP_DigestUpdate(sha.get(), buffer.get(), n);
    if (fuzzy_update(fuzzy.get(), buffer.get(), n) != 0) {
      throw zelto::Error("ssdeep could not hash " + path);
    }
    size += n;
    if (size <= kSmallFileSize) small.append(reinterpret_cast<const char*>(buffer.get()), n);
  }
  FileHashes hashes;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
  hashes.sha256 = hex(digest, digest_size);
  char fuzzy_hash[FUZZY_MAX_RESULT] = {};
  if (fuzzy_digest(fuzzy.get(), fuzzy_hash, 0) != 0) {
    throw zelto::Error("ssdeep could not hash " + path);
  }
  hashes.ssdeep = fuzzy_hash;
  if (size <= kSmallFileSize) {
    const std::size_t end = small.find_last_not_of(" \t\r\n\f\v");
    small.erase(end == std::string::npos ? 0 : end + 1);
    if (small.size() != size) hashes.trimmed_sha256 = common::sha256_hex(small);
  }
  return hashes;
}

class Database final : public ThreatPatternDatabase {
 public:
  explicit Database(std::vector<ThreatSignature> signatures) : signatures_(std::move(signatures)) {
    for (std::size_t i = 0; i < signatures_.size(); ++i) {
      if (!signatures_[i].sha256.empty()) by_sha256_.emplace(signatures_[i].sha256, i);
    }
  }

  std::optional<ThreatMatch> check_file(const std::string& path) override {
    const FileHashes hashes = hash_file(path);
    for (const std::string* sha : {&hashes.sha256, &hashes.trimmed_sha256}) {
      if (sha->empty()) continue;
      if (auto it = by_sha256_.find(*sha); it != by_sha256_.end()) {
        return ThreatMatch{signatures_[it->second], 1.0};
      }
    }
    int best_score = -1;
    const ThreatSignature* best = nullptr;
    for (const ThreatSignature& sig : signatures_) {
      if (sig.ssdeep.empty()) continue;
      const int score = fuzzy_compare(hashes.ssdeep.c_str(), sig.ssdeep.c_str());
      if (score > best_score) {
        best_score = score;
        best = &sig;
      }
    }
    if (best == nullptr || best_score < kMatchThreshold) return std::nullopt;
    return ThreatMatch{*best, best_score / 100.0};
  }

  nlohmann::json get_stats() override {
    return nlohmann::json{{"total_signatures", signatures_.size()}};
  }

 private:
  std::vector<ThreatSignature> signatures_;
  std::unordered_map<std::string, std::size_t> by_sha256_;  // first signature per hash
};

std::vector<ThreatSignature> builtin_signatures() {
  std::vector<ThreatSignature> out;
  for (const ThreatSample& sample : builtin_samples()) {
    out.push_back(
        make_signature(sample.content, sample.threat_label, sample.threat_type, sample.severity));
  }
  return out;
}

}  // namespace

std::unique_ptr<ThreatPatternDatabase> make_threat_database(const std::string& signatures_path) {
  // The built-in set is derived once per process; it never changes.
  static const std::vector<ThreatSignature> builtin = builtin_signatures();
  std::vector<ThreatSignature> all = builtin;
  std::vector<ThreatSignature> user = load_signatures_file(signatures_path);
  all.insert(all.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
  return std::make_unique<Database>(std::move(all));
}

std::unique_ptr<ThreatPatternDatabase> make_threat_database() {
  return make_threat_database(home_directory() + "/.zelto/threats.json");
}

}  // namespace zelto::components

namespace {
// Like errno: the reason the last factory call on this thread failed.
thread_local std::string last_factory_error;
}  // namespace

extern "C" {

const char* zelto_tamsik_last_error() {
  return last_factory_error.c_str();
}

int zelto_tamsik_interface_version() {
  return zelto::components::kTamsikInterfaceVersion;
}

// Never lets an exception cross the C boundary: a failure (such as a malformed signatures
// file) yields no object.
zelto::components::ThreatPatternDatabase* zelto_tamsik_create() {
  last_factory_error.clear();
  try {
    return zelto::components::make_threat_database().release();
  } catch (const std::exception& e) {
    last_factory_error = e.what();
  } catch (...) {
    last_factory_error = "unknown failure";
  }
  return nullptr;
}
}
