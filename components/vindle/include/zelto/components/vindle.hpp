// Vindle, the input scanner: judges commands, URLs and files before anything runs.
//
// Callers rely on: `ThreatLevel` (CLEAN < SUSPICIOUS < MALICIOUS), `ScanResult` with its
// fields, and the three scan operations. A scan may throw; every caller decides how to handle
// that. One scanner object may be used by one thread at a time.
//
// Levels: MALICIOUS marks input that destroys data or hands control of the machine to
// someone else (recursive delete of / or ~, reverse and bind shells in any language, code
// downloaded over http or from an address and run, droppers, setuid shells, uid-0 accounts,
// fork bombs, the EICAR test file, script and data URLs, ...); SUSPICIOUS marks input a
// person should look at first (an installer fetched over https and run, secrets read, history
// or logs wiped, security tools stopped, scheduled jobs and services written, bare IP hosts,
// brand names in another domain, link shorteners, packed executables, very long input, ...).
// Privilege alone (sudo, su, doas, pkexec) and requests for help are never findings. Each
// finding in `threats` says in plain words what was seen, quoting the command it concerns.
//
//   auto scanner = zelto::components::make_input_scanner();
//   ScanResult r = scanner->scan_command({"rm", "-rf", "/"});
//   if (!r.is_safe()) { ... r.threats ... }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::components {

enum class ThreatLevel { CLEAN, SUSPICIOUS, MALICIOUS };

// The member name: "CLEAN", "SUSPICIOUS", "MALICIOUS".
inline std::string_view to_string(ThreatLevel level) {
  switch (level) {
    case ThreatLevel::CLEAN:
      return "CLEAN";
    case ThreatLevel::SUSPICIOUS:
      return "SUSPICIOUS";
    case ThreatLevel::MALICIOUS:
      return "MALICIOUS";
  }
  return "SUSPICIOUS";
}

struct ScanResult {
  // A result that was never filled by a scan (the scan failed) must not look clean.
  ThreatLevel threat_level = ThreatLevel::SUSPICIOUS;
  // Plain-language findings, in the order found.
  std::vector<std::string> threats;
  double scan_time_ms = 0.0;
  // File scans only; zero or empty when not set.
  double entropy = 0.0;  // Shannon entropy, bits per byte (0 to 8)
  std::string sha256;    // 64 lower-case hex digits
  std::uint64_t file_size = 0;
  // File scans only: the type found from the file's first bytes ("ELF executable",
  // "shell script", "PNG image", "text", ...).
  std::string file_type;

  // False exactly when the level is MALICIOUS: the input must not be used.
  bool is_safe() const { return threat_level != ThreatLevel::MALICIOUS; }
};

class InputScanner {
 public:
  virtual ~InputScanner() = default;
  // Streams the file at `path` (never loads it whole). Throws zelto::FileError when it
  // cannot be read.
  virtual ScanResult scan_file(const std::string& path) = 0;
  // Any text; a URL that cannot be parsed is a finding, never an exception.
  virtual ScanResult scan_url(const std::string& url) = 0;
  // The command split into words at runs of white space. The words are joined by single
  // spaces and read as one shell script.
  virtual ScanResult scan_command(const std::vector<std::string>& words) = 0;
};

// The scanner of this library (for callers that link it directly).
std::unique_ptr<InputScanner> make_input_scanner();

inline constexpr int kVindleInterfaceVersion = 1;

}  // namespace zelto::components

// Loader entry points (resolved with dlsym). The caller owns the returned object and
// deletes it through the virtual destructor while the library stays loaded.
extern "C" {
int zelto_vindle_interface_version();
zelto::components::InputScanner* zelto_vindle_create();
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_vindle_last_error();
}
