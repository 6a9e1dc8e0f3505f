// File findings from one streaming pass: each block read is hashed (SHA-256), counted into a
// byte histogram (for entropy) and, for the first bytes, kept for type detection. Nothing
// but the current block is held in memory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "checks.hpp"
#include "file_type.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Read size: large enough that system calls cost nothing next to hashing.
constexpr std::size_t kReadSize = 1 << 20;
// Hash and count in pieces that stay in the CPU's cache between the two passes.
constexpr std::size_t kPieceSize = 64 << 10;
// Files from this size on are counted on a second thread while the first one hashes.
constexpr std::uint64_t kParallelSize = 8u << 20;
// Entropy (bits per byte) above which content is compressed or encrypted.
constexpr double kPackedProgramEntropy = 7.2;
// Source code stays near 4.5-5.3 bits per byte; a script above this is mostly an encoded or
// encrypted payload.
constexpr double kObfuscatedScriptEntropy = 5.6;
// A program's text read as code, from its start; and the size up to which a file counts as
// short enough to be a payload.
constexpr std::size_t kMaxCodeBytes = 1 << 20;
constexpr std::uint64_t kPayloadSize = 64 << 10;
// Below this size entropy says little about the content.
constexpr std::uint64_t kMinEntropySize = 1024;

using Fd = zelto::common::UniqueFd;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw zelto::FileError("cannot scan " + path + ": " + what);
}

// Counts byte values into eight tables, one per byte of a 64-bit word, so consecutive equal
// bytes never wait on the same counter; 32-bit counts cannot overflow within one read block.
void count_bytes(const unsigned char* data, std::size_t size, std::uint64_t* totals) {
  std::uint32_t counts[8][256] = {};
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    ++counts[0][word & 0xFF];
    ++counts[1][(word >> 8) & 0xFF];
    ++counts[2][(word >> 16) & 0xFF];
    ++counts[3][(word >> 24) & 0xFF];
    ++counts[4][(word >> 32) & 0xFF];
    ++counts[5][(word >> 40) & 0xFF];
    ++counts[6][(word >> 48) & 0xFF];
    ++counts[7][word >> 56];
  }
  for (; i < size; ++i) ++counts[0][data[i]];
  for (int b = 0; b < 256; ++b) {
    std::uint64_t sum = 0;
    for (const auto& table : counts) sum += table[b];
    totals[b] += sum;
  }
}

// Counts bytes on a second thread while the caller hashes the same block, for large files:
// SHA-256 and counting then take the time of the slower of the two instead of their sum.
// One block is in flight at a time; wait() must be called before the block is reused.
class ParallelCounter {
 public:
  explicit ParallelCounter(std::uint64_t* totals) : totals_(totals), worker_([this] { run(); }) {}
  ~ParallelCounter() {
    data_ = nullptr;  // tells the worker to stop
    start_.release();
  }
  ParallelCounter(const ParallelCounter&) = delete;
  ParallelCounter& operator=(const ParallelCounter&) = delete;

  void post(const unsigned char* data, std::size_t size) {
    data_ = data;
    size_ = size;
    start_.release();
  }
  void wait() { done_.acquire(); }

 private:
  void run() {
    for (;;) {
      start_.acquire();
      if (data_ == nullptr) return;
      count_bytes(data_, size_, totals_);
      done_.release();
    }
  }

  std::uint64_t* totals_;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::binary_semaphore start_{0};
  std::binary_semaphore done_{0};
  std::jthread worker_;  // last member: starts after, and is joined before, the rest
};

double entropy_of(const std::uint64_t* totals, std::uint64_t size) {
  if (size == 0) return 0.0;
  double bits = 0.0;
  const double n = static_cast<double>(size);
  for (int b = 0; b < 256; ++b) {
    if (totals[b] == 0) continue;
    const double p = static_cast<double>(totals[b]) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

std::string hex(const unsigned char* digest, unsigned size) {
  return zelto::common::to_hex(digest, size);
}

std::string extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return common::ascii_lower(name.substr(dot + 1));
}

// Extensions of documents and media a user opens without expecting a program.
bool is_document_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 24> kDocuments = {
      "txt", "md",  "csv", "json", "xml", "html", "htm", "pdf", "doc", "docx", "xls", "xlsx",
      "ppt", "odt", "rtf", "png",  "jpg", "jpeg", "gif", "bmp", "svg", "mp3",  "mp4", "wav"};
  for (std::string_view d : kDocuments) {
    if (ext == d) return true;
  }
  return false;
}

// Extensions a double-clicked file runs as a program with.
bool is_runnable_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 19> kRunnable = {
      "exe", "scr", "com", "pif", "bat", "cmd", "msi", "vbs", "vbe",     "js",
      "jse", "wsf", "hta", "ps1", "jar", "lnk", "sh",  "run", "appimage"};
  return std::find(kRunnable.begin(), kRunnable.end(), ext) != kRunnable.end();
}

// A character that reorders the text around it on screen: with one, "invoice<U+202E>fdp.exe"
// shows as "invoiceexe.pdf".
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Findings from the file's name alone: the disguises a program wears to be opened as a
// document.
void judge_name(std::string_view path, ScanResult& result) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = common::decode_utf8(name, i);
    if (is_bidi_control(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  std::string("File name holds an invisible direction mark (") + code +
                      ") that makes its extension show in a false order");
      break;
    }
  }
  const std::string ext = extension_of(name);
  if (!is_runnable_extension(ext)) return;
  const std::string_view stem = name.substr(0, name.size() - ext.size() - 1);
  const std::string inner = extension_of(common::trim(stem));
  if (is_document_extension(inner)) {
    add_finding(
        result, ThreatLevel::SUSPICIOUS,
        "File name ends in ." + ext + " after ." + inner + ": a program dressed as a document");
  }
}

void judge(const std::string& path, const FileType& type, const std::string& head,
           ScanResult& result) {
  judge_name(path, result);
  if (is_eicar_file(head, result.file_size)) {
    add_finding(result, ThreatLevel::MALICIOUS,
                "EICAR anti-virus test file (a harmless stand-in that every scanner must stop)");
  }
  if (type.is_program) {
    const std::string ext = extension_of(path);
    if (is_document_extension(ext)) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  type.description + " disguised as a ." + ext + " file");
    }
  }
  if (result.file_size >= kMinEntropySize) {
    char figure[16];
    std::snprintf(figure, sizeof figure, "%.2f", result.entropy);
    if (type.is_program && !type.is_script && result.entropy > kPackedProgramEntropy) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  type.description + " with very high entropy (" + figure +
                      " bits per byte): packed or encrypted code that hides what it does");
    } else if (type.is_script && result.entropy > kObfuscatedScriptEntropy) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  type.description + " with very high entropy (" + figure +
                      " bits per byte): an encoded or encrypted payload instead of readable code");
    }
  }
}

// The interpreter whose language a file is written in, by its #! line or its name; empty for
// other files (shell scripts are judged as commands by the caller).
std::string code_program(const std::string& path, const FileType& type) {
  const std::string& d = type.description;
  if (d == "Python script") return "python3";
  if (d == "Perl script") return "perl";
  if (d == "Ruby script") return "ruby";
  if (d == "Node.js script") return "node";
  if (d.find("(php") != std::string::npos) return "php";
  if (d.find("(lua") != std::string::npos) return "lua";
  const std::string ext = extension_of(path);
  if (ext == "py" || ext == "pyw") return "python3";
  if (ext == "pl" || ext == "pm") return "perl";
  if (ext == "rb") return "ruby";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "node";
  if (ext == "php") return "php";
  if (ext == "lua") return "lua";
  if (ext == "ps1") return "pwsh";
  return {};
}

}  // namespace

void check_file(const std::string& path, ScanResult& result,
                std::unique_ptr<unsigned char[]>& buffer, ShellParser& parser) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(path, "it is a directory");
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    throw zelto::Error("SHA-256 is not available");
  }
  if (!buffer) buffer.reset(new unsigned char[kReadSize]);
  std::uint64_t totals[256] = {};
  std::uint64_t size = 0;
  std::string head;
  std::string code;  // the first kMaxCodeBytes, for a program's text
  std::optional<bool> wants_code;
  std::optional<ParallelCounter> counter;
  if (static_cast<std::uint64_t>(st.st_size) >= kParallelSize) counter.emplace(totals);
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.get(), kReadSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(path, std::strerror(errno));
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    if (head.size() < kTypeHeadSize) {
      head.append(reinterpret_cast<const char*>(buffer.get()),
                  std::min(n, kTypeHeadSize - head.size()));
    }
    // Whether the text is kept as code is known once the first block gives the file's type.
    if (!wants_code) {
      wants_code = !code_program(path, detect_file_type(head, static_cast<std::uint64_t>(st.st_size)))
                        .empty();
    }
    if (*wants_code && code.size() < kMaxCodeBytes) {
      code.append(reinterpret_cast<const char*>(buffer.get()),
                  std::min(n, kMaxCodeBytes - code.size()));
    }
    if (counter) {
      counter->post(buffer.get(), n);
      EVP_DigestUpdate(sha.get(), buffer.get(), n);
      counter->wait();
    } else {
      for (std::size_t off = 0; off < n; off += kPieceSize) {
        const std::size_t piece = std::min(kPieceSize, n - off);
        EVP_DigestUpdate(sha.get(), buffer.get() + off, piece);
        count_bytes(buffer.get() + off, piece, totals);
      }
    }
    size += n;
  }
  counter.reset();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);

  result.file_size = size;
  result.sha256 = hex(digest, digest_size);
  result.entropy = entropy_of(totals, size);
  const FileType type = detect_file_type(head, size);
  result.file_type = type.description;
  judge(path, type, head, result);
  if (const std::string program = code_program(path, type); !program.empty()) {
    check_code(code, program, size <= kPayloadSize, parser, result);
  }
}

}  // namespace zelto::components::detail
