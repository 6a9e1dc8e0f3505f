// PolicyLoader moves policies between memory and the JSON policy file. Stateless and
// thread-safe.
//
// Reading is strict: every value is checked for its type as it is read, and any failure
// raises with nothing returned. Texts must be strings; integer fields take integers within
// 64-bit range; real fields take finite numbers (an integer stays an integer); "max_count"
// takes an integer or null. Error kinds: zelto::TypeError for a wrong type (a non-object
// document, a real in an integer field, an unknown key inside "resource_limits" or
// "anomaly_detector"); zelto::ValueError for a number out of range or not finite, or a
// duplicate key in any object of a file; zelto::KeyError (message: the key) for a missing
// required key; zelto::LookupError for an unknown verdict name or category value;
// zelto::JsonParseError for text that is not JSON; zelto::FileError for files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

struct PolicyLoader {
  static Policy from_dict(const nlohmann::json& data);
  // Reads at most kMaxFileBytes of JSON from `filepath`.
  static Policy from_json(const std::string& filepath);
  // Writes the policy to a temporary file in the target's folder and renames it over
  // `filepath`, so a failure never leaves a partly written policy file.
  static void to_json(const Policy& policy, const std::string& filepath);

  // The exact text to_json writes: two-space indentation, ASCII only, no final newline.
  static std::string to_text(const Policy& policy);

  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
};

// Parses one JSON document strictly: duplicate keys in any object and nesting deeper than
// `max_depth` are zelto::ValueError; malformed text is zelto::JsonParseError.
nlohmann::json parse_json_strict(std::string_view text, int max_depth = 64);

}  // namespace zelto::policy
