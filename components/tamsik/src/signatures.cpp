// Signature records: made from content, and read from the signatures file's text.
#include <fuzzy.h>

#include <cctype>
#include <cmath>
#include <string>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/components/tamsik.hpp"

namespace zelto::components {

namespace {

// Upper bound on entries in one document; parse_signatures checks it against the list or object
// size before parsing any entry, so an oversized file is refused as a whole.
constexpr std::size_t kMaxSignatures = 100'000;

// Accepts exactly 64 hex digits of either case; parse_one lowercases the text first, so a kept
// sha256 is always lowercase.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "<block size>:<hash>:<hash>" with hashes in the base64 alphabet, as libfuzzy writes them.
bool is_ssdeep(const std::string& text) {
  // The block size must be 1 to 10 characters before the first colon: position 0 means an empty
  // block size, npos means no colon at all.
  const std::size_t first = text.find(':');
  if (first == 0 || first == std::string::npos || first > 10) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string::npos) return false;
  for (std::size_t i = 0; i < first; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Each hash part may hold at most SPAMSUM_LENGTH characters but may be empty, so "3::" passes:
  // first is 1, second is 2, and both lengths come out 0.
  if (second - first - 1 > SPAMSUM_LENGTH || text.size() - second - 1 > SPAMSUM_LENGTH) {
    return false;
  }
  // Only the second colon is skipped, so a third colon fails the alphabet check; "3:ab:cd" passes,
  // "3:ab:c:d" does not.
  for (std::size_t i = first + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (i == second) continue;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// A missing or null field yields the fallback; any other non-text value throws, with `where`
// naming the entry.
std::string optional_text(const nlohmann::json& object, const char* key, const std::string& where,
                          const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw zelto::ValueError(where + "\"" + key + "\" must be text");
  return it->get<std::string>();
}

// `where` is a prefix ending in ": ", such as "file: signature 2: ", and every error is built on
// it; for a label-keyed document `default_label` is the key, so such an entry may omit
// "threat_label".
ThreatSignature parse_one(const nlohmann::json& item, const std::string& where,
                          const std::string& default_label) {
  if (!item.is_object()) throw zelto::ValueError(where + "must be a JSON object");
  ThreatSignature sig;
  // Trimming comes after the fallback, so a label of only spaces is refused as missing.
  sig.threat_label = common::trim(optional_text(item, "threat_label", where, default_label));
  if (sig.threat_label.empty()) throw zelto::ValueError(where + "\"threat_label\" is missing");
  sig.sha256 = common::ascii_lower(common::trim(optional_text(item, "sha256", where, "")));
  sig.ssdeep = common::trim(optional_text(item, "ssdeep", where, ""));
  if (sig.sha256.empty() && sig.ssdeep.empty()) {
    throw zelto::ValueError(where + "needs \"sha256\" or \"ssdeep\"");
  }
  if (!sig.sha256.empty() && !is_sha256_hex(sig.sha256)) {
    throw zelto::ValueError(where + "\"sha256\" must be 64 hexadecimal digits");
  }
  if (!sig.ssdeep.empty() && !is_ssdeep(sig.ssdeep)) {
    throw zelto::ValueError(where + "\"ssdeep\" is not an ssdeep hash (blocksize:hash:hash)");
  }
  // The type is neither trimmed nor checked beyond being text.
  sig.threat_type = optional_text(item, "threat_type", where, "known_threat");
  // Severity is optional; when it is absent or null, sig keeps ThreatSignature's own initial
  // value. The range 0 to 1 is inclusive, and NaN or infinity are refused.
  if (auto it = item.find("severity"); it != item.end() && !it->is_null()) {
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0.0 ||
        it->get<double>() > 1.0) {
      throw zelto::ValueError(where + "\"severity\" must be a number from 0 to 1");
    }
    sig.severity = it->get<double>();
  }
  return sig;
}

}  // namespace

// Broken JSON raises JsonParseError; a wrong shape, too many entries or a bad entry raises
// ValueError, and the first bad entry stops the whole parse.
std::vector<ThreatSignature> parse_signatures(const std::string& text, const std::string& source) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw zelto::JsonParseError(source + ": not valid JSON: " + e.what());
  }
  if (!document.is_array() && !document.is_object()) {
    throw zelto::ValueError(source + ": must hold a JSON list of signature objects");
  }
  if (document.size() > kMaxSignatures) {
    throw zelto::ValueError(source + ": more than " + std::to_string(kMaxSignatures) +
                            " signatures");
  }
  std::vector<ThreatSignature> out;
  out.reserve(document.size());
  if (document.is_array()) {
    for (std::size_t i = 0; i < document.size(); ++i) {
      // Positions in messages start at 1, so the first entry reads "signature 1".
      const std::string where = source + ": signature " + std::to_string(i + 1) + ": ";
      out.push_back(parse_one(document[i], where, ""));
    }
  } else {
    // nlohmann::json keeps object keys sorted, so entries of a label-keyed file come out ordered
    // by label, not as written.
    for (const auto& [label, item] : document.items()) {
      out.push_back(parse_one(item, source + ": signature \"" + label + "\": ", label));
    }
  }
  return out;
}

// Hashes the whole content twice, with ssdeep into a zeroed buffer of FUZZY_MAX_RESULT bytes and
// with SHA-256; a nonzero return from libfuzzy throws Error.
ThreatSignature make_signature(const std::string& content, const std::string& threat_label,
                               const std::string& threat_type, double severity) {
  char hash[FUZZY_MAX_RESULT] = {};
  if (fuzzy_hash_buf(reinterpret_cast<const unsigned char*>(content.data()),
                     static_cast<std::uint32_t>(content.size()), hash) != 0) {
    throw zelto::Error("ssdeep could not hash the sample of " + threat_label);
  }
  // The brace order follows ThreatSignature's fields: label, sha256, ssdeep, type, severity.
  return {threat_label, common::sha256_hex(content), hash, threat_type, severity};
}

}  // namespace zelto::components
