// The threat pattern database: signatures in memory; files hashed (SHA-256, then ssdeep for
// content not judged before) and compared against them.
#include <fcntl.h>
#include <fuzzy.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelto/common/component_entry.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/components/tamsik.hpp"

namespace zelto::components {

namespace {

// Large enough that system calls cost little next to hashing; allocated once per database.
constexpr std::size_t kReadSize = 256 << 10;
constexpr std::uint64_t kMaxSignaturesFileSize = 64ull << 20;
// Files up to this size are also compared with trailing white space removed.
constexpr std::size_t kSmallFileSize = 4096;

using Fd = zelto::common::UniqueFd;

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
  return zelto::common::to_hex(digest, size);
}

using ShaContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using FuzzyState = std::unique_ptr<fuzzy_state, decltype(&fuzzy_free)>;

// Reads `fd` from its start to its end, handing each block to `consume`; returns the byte
// count.
template <typename Consume>
std::uint64_t read_all(int fd, const std::string& path, std::vector<unsigned char>& buffer,
                       Consume consume) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw zelto::FileError(path + ": " + std::strerror(errno));
  std::uint64_t size = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw zelto::FileError(path + ": " + std::strerror(errno));
    if (got == 0) return size;
    consume(buffer.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
}

void start_sha(EVP_MD_CTX* sha, const EVP_MD* md, const std::string& path) {
  if (EVP_DigestInit_ex(sha, md, nullptr) != 1) throw zelto::Error("cannot start hashing " + path);
}

std::string finish_sha(EVP_MD_CTX* sha) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  EVP_DigestFinal_ex(sha, digest, &digest_size);
  return hex(digest, digest_size);
}

// SHA-256 and ssdeep over the same bytes in one pass. `expected_size` (the size fstat gave)
// lets libfuzzy skip block sizes the file cannot end up with; when the file changed size
// under us the digest refuses, and the pass is made again without that hint.
FileHashes hash_content(int fd, const std::string& path, std::uint64_t expected_size,
                        EVP_MD_CTX* sha, const EVP_MD* md, std::vector<unsigned char>& buffer) {
  for (bool hinted : {true, false}) {
    FuzzyState fuzzy(fuzzy_new(), &fuzzy_free);
    if (!fuzzy) throw zelto::Error("cannot start hashing " + path);
    if (hinted && fuzzy_set_total_input_length(fuzzy.get(), expected_size) != 0) continue;
    start_sha(sha, md, path);
    std::string small;  // the content while the file is still small
    const std::uint64_t size =
        read_all(fd, path, buffer, [&](const unsigned char* data, std::size_t n) {
          EVP_DigestUpdate(sha, data, n);
          if (fuzzy_update(fuzzy.get(), data, n) != 0) {
            throw zelto::Error("ssdeep could not hash " + path);
          }
          if (small.size() + n <= kSmallFileSize) {
            small.append(reinterpret_cast<const char*>(data), n);
          } else {
            small.assign(kSmallFileSize + 1, '\0');  // marks "too large"
          }
        });
    FileHashes hashes;
    hashes.sha256 = finish_sha(sha);
    char fuzzy_hash[FUZZY_MAX_RESULT] = {};
    if (fuzzy_digest(fuzzy.get(), fuzzy_hash, 0) != 0) {
      if (hinted && size != expected_size) continue;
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
  throw zelto::Error("ssdeep could not hash " + path);
}

// True when an ssdeep text has a first hash. "3::" is the hash of no content at all, which
// ssdeep calls identical to every empty file: such a signature (written by hand, or shared by
// a peer) would make each empty file a known threat. Its SHA-256, if any, still counts.
bool describes_content(const std::string& ssdeep) {
  const std::size_t colon = ssdeep.find(':');
  return colon != std::string::npos && colon + 1 < ssdeep.size() && ssdeep[colon + 1] != ':';
}

// What check_file found for one content: the index of the matching signature and the
// similarity, or no match.
struct Outcome {
  std::optional<std::size_t> signature;
  double similarity = 0.0;
};

// Outcomes of recent files keyed by the SHA-256 of their content, least recently used
// dropped first. Keyed by content, not by path or file identity: a file rewritten in any way
// (same size, same timestamps, through a writable mapping) has a new digest and is judged
// anew, and an entry is only ever stored under the digest of the very bytes it was judged on.
class OutcomeCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  const Outcome* find(const std::string& sha256) {
    auto it = index_.find(sha256);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  void store(const std::string& sha256, const Outcome& outcome) {
    if (auto it = index_.find(sha256); it != index_.end()) {
      it->second->second = outcome;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (order_.size() >= kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(sha256, outcome);
    index_.emplace(sha256, order_.begin());
  }

 private:
  std::list<std::pair<std::string, Outcome>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Outcome>>::iterator> index_;
};

// Hashing reuses one digest context and one read buffer per database, which is why one
// database serves one thread at a time.
class Database final : public ThreatPatternDatabase {
 public:
  explicit Database(std::vector<ThreatSignature> signatures)
      : signatures_(std::move(signatures)),
        md_(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free),
        sha_(EVP_MD_CTX_new(), &EVP_MD_CTX_free),
        buffer_(kReadSize) {
    if (!md_ || !sha_) throw zelto::Error("SHA-256 is not available");
    for (std::size_t i = 0; i < signatures_.size(); ++i) {
      if (!signatures_[i].sha256.empty()) by_sha256_.emplace(signatures_[i].sha256, i);
      if (describes_content(signatures_[i].ssdeep)) fuzzy_.push_back(i);
    }
  }

  // The cheap SHA-256 pass comes first: an exact match or a content judged before needs
  // nothing else. Only new content gets the (much slower) ssdeep pass, which hashes SHA-256
  // again over the same bytes so the stored outcome belongs to exactly what was judged even
  // when the file changes between the two passes.
  std::optional<ThreatMatch> check_file(const std::string& path) override {
    struct stat st {};
    Fd fd(open_regular(path, st));
    start_sha(sha_.get(), md_.get(), path);
    read_all(fd.get(), path, buffer_, [&](const unsigned char* data, std::size_t n) {
      EVP_DigestUpdate(sha_.get(), data, n);
    });
    const std::string sha256 = finish_sha(sha_.get());
    if (auto it = by_sha256_.find(sha256); it != by_sha256_.end()) {
      return ThreatMatch{signatures_[it->second], 1.0};
    }
    if (const Outcome* known = cache_.find(sha256)) return to_match(*known);

    const FileHashes hashes = hash_content(fd.get(), path, static_cast<std::uint64_t>(st.st_size),
                                           sha_.get(), md_.get(), buffer_);
    const Outcome outcome = judge(hashes);
    cache_.store(hashes.sha256, outcome);
    return to_match(outcome);
  }

  nlohmann::json get_stats() override {
    return nlohmann::json{{"total_signatures", signatures_.size()}};
  }

 private:
  Outcome judge(const FileHashes& hashes) const {
    for (const std::string* sha : {&hashes.sha256, &hashes.trimmed_sha256}) {
      if (sha->empty()) continue;
      if (auto it = by_sha256_.find(*sha); it != by_sha256_.end()) return {it->second, 1.0};
    }
    int best_score = -1;
    std::size_t best = 0;
    for (const std::size_t i : fuzzy_) {
      const int score = fuzzy_compare(hashes.ssdeep.c_str(), signatures_[i].ssdeep.c_str());
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    if (best_score < kMatchThreshold) return {};
    return {best, best_score / 100.0};
  }

  std::optional<ThreatMatch> to_match(const Outcome& outcome) const {
    if (!outcome.signature) return std::nullopt;
    return ThreatMatch{signatures_[*outcome.signature], outcome.similarity};
  }

  std::vector<ThreatSignature> signatures_;
  std::unordered_map<std::string, std::size_t> by_sha256_;  // first signature per hash
  std::vector<std::size_t> fuzzy_;                          // the signatures compared by similarity
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md_;
  ShaContext sha_;
  std::vector<unsigned char> buffer_;
  OutcomeCache cache_;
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
  return make_threat_database(zelto::common::zelto_threat_db().string());
}

}  // namespace zelto::components

// A failure (such as a malformed signatures file) yields no object.
ZELTO_COMPONENT_ENTRY(tamsik, zelto::components::kTamsikInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_tamsik_create, zelto::components::ThreatPatternDatabase,
                        zelto::components::make_threat_database())
