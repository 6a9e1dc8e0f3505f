// Tamsik, the threat pattern memory: remembers signatures of known threats and finds files
// that are the same as, or resemble, one of them (SHA-256 equality, then ssdeep similarity).
//
// Signatures come from a built-in set made from harmless fixtures plus the user's file
// ~/.zelto/threats.json (a JSON list of signature objects) when present. One object may be
// used by one thread at a time.
//
// The signatures file is a JSON list of objects, one per known threat:
//
//   [{"threat_label": "Acme.Stealer.A",           required, non-empty text
//     "sha256": "9f86d0...",                      64 hex digits of the sample's SHA-256
//     "ssdeep": "96:k3m...:k3n...",               the sample's ssdeep hash
//     "threat_type": "stealer",                   optional text, default "known_threat"
//     "severity": 0.9}]                           optional number in [0, 1], default 0.5
//
// Each object needs at least one of "sha256" and "ssdeep"; other keys are ignored. An object
// mapping labels to such objects (where "threat_label" defaults to the key) is accepted too.
// The file is read once, when the database is made; it may hold at most 100,000 signatures
// and 64 MiB.
//
// Matching: a file whose SHA-256 equals a signature's is a match with similarity 1.0 (for
// files up to 4 KiB, trailing white space is ignored, so a sample saved with an extra line
// end still matches exactly). Otherwise the file's ssdeep hash is compared with every
// signature's; the best score at or above kMatchThreshold is a match with similarity
// score / 100. Unrelated files score 0; copies with small edits usually score 70 or more.
//
// A database remembers the verdicts of the last 256 distinct contents it judged, keyed by
// the content's SHA-256, so checking an unchanged file again costs one SHA-256 pass instead of
// an ssdeep pass; any change to the bytes is a new content and is judged anew.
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
// and the fault) when that file is malformed, zelto::FileError when it exists but cannot be
// read.
std::unique_ptr<ThreatPatternDatabase> make_threat_database();

// Built-in signatures plus the signatures file at `signatures_path` (none when the file does
// not exist); same errors as above.
std::unique_ptr<ThreatPatternDatabase> make_threat_database(const std::string& signatures_path);

// Lowest ssdeep score (0-100) that counts as a match.
inline constexpr int kMatchThreshold = 60;

// Parses the text of a signatures file; `source` names it in error messages. Throws
// zelto::ValueError (zelto::JsonParseError for text that is not JSON) naming the source, the
// signature's position and the fault.
std::vector<ThreatSignature> parse_signatures(const std::string& text, const std::string& source);

// The signature of `content` (SHA-256 and ssdeep) under the given label.
ThreatSignature make_signature(const std::string& content, const std::string& threat_label,
                               const std::string& threat_type = "known_threat",
                               double severity = 0.5);

// A harmless sample the built-in signatures are made from: the EICAR test string and
// generated "families" of text. Exposed so tests and demonstrations can produce a known
// threat and its near-copies.
struct ThreatSample {
  std::string threat_label;
  std::string threat_type;
  double severity = 0.5;
  std::string content;
};
std::vector<ThreatSample> builtin_samples();

inline constexpr int kTamsikInterfaceVersion = 1;

}  // namespace zelto::components

extern "C" {
int zelto_tamsik_interface_version();
zelto::components::ThreatPatternDatabase* zelto_tamsik_create();
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_tamsik_last_error();
}
