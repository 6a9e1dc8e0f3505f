// Tamsik, the threat pattern memory: remembers signatures of known threats and finds files
// that are the same as, or resemble, one of them (SHA-256 equality, then ssdeep similarity).
//
// Signatures come from a built-in set made from harmless fixtures plus the user's file
// ~/.zelto/threats.json (a JSON list of signature objects) when present. One object may be
// used by one thread at a time.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zelto::components {

struct ThreatSignature {
  std::string threat_label;  // names the known threat
  std::string sha256;        // of the sample, 64 lower-case hex digits
  std::string ssdeep;        // fuzzy hash of the sample
  std::string threat_type;   // free category text, e.g. "test_file"
  double severity = 0.5;     // 0 to 1
};

struct ThreatMatch {
  ThreatSignature signature;
  double similarity = 0.0;  // 1.0 for an exact SHA-256 match, else ssdeep score / 100
};

class ThreatPatternDatabase {
 public:
  virtual ~ThreatPatternDatabase() = default;
  // No match: std::nullopt. Throws zelto::FileError when the file cannot be read.
  virtual std::optional<ThreatMatch> check_file(const std::string& path) = 0;
  // {"total_signatures": n}
  virtual nlohmann::json get_stats() = 0;
};

// Built-in signatures plus ~/.zelto/threats.json. Throws zelto::ValueError (naming the file
// and the fault) when that file is malformed.
std::unique_ptr<ThreatPatternDatabase> make_threat_database();

inline constexpr int kTamsikInterfaceVersion = 1;

}  // namespace zelto::components

extern "C" {
int zelto_tamsik_interface_version();
zelto::components::ThreatPatternDatabase* zelto_tamsik_create();
}
