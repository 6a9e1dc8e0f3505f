// The plain-words policy parser: turns a sentence such as "Only scrape example.com and save
// csv files to ~/Downloads" into proposed saved-policy rules, the hosts, paths and file
// extensions found, a suggested name, a one-sentence summary, an optional warning and a
// confidence score. The rules mean what the words say once compiled (compiled_policy.hpp).
//
// A pure function of its text: no files, no state; safe to call from any thread.
//
//   auto proposal = zelto::policy::parse_policy_description("Only browse github.com");
//   proposal["rules"][0]["pattern"] == "github.com"
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zelto::policy {

// Longest description accepted, in characters (code points). The host expression's time
// grows with the square of the length on dotted text, and the console serves one request at
// a time, so the input is bounded.
inline constexpr std::size_t MAX_DESCRIPTION_CHARS = 2000;
inline constexpr const char* DESCRIPTION_TOO_LONG = "Description too long (max 2000 characters)";

// The result record, keys in this order: "rules", "warning" (text or null), "suggested_name",
// "domains", "paths", "extensions", "summary", "confidence" (0 to 100). Each rule has the keys
// "action", "text", "category", "pattern", "enabled". The lists keep first-appearance order.
//
// Negation is read per clause (a clause ends at a sentence mark, a line break or a turning
// word such as "but" or "except"; after "except" the sense of the clause before it flips):
// - hosts named after a negating word ("never facebook.com") become DENY rules, the others
//   ALLOW rules; they keep the order of appearance, except that a host inside another host
//   with the opposite verdict comes before it ("only github.com, never gist.github.com":
//   DENY gist.github.com, then ALLOW github.com), since the first matching rule decides;
// - folders and file types named after one ("never write to /etc", "no exe files") become
//   DENY file_write rules, placed before the ALLOW rule for files;
// - a negated download ("don't download anything") refuses every file write;
// - "no network", "no internet", "offline", "never go online" refuse every host not allowed
//   by name.
// A folder never ends in sentence punctuation. Bytes that are not valid UTF-8 are read as
// U+FFFD. Throws zelto::ValueError (DESCRIPTION_TOO_LONG) for a text over
// MAX_DESCRIPTION_CHARS.
nlohmann::ordered_json parse_policy_description(std::string_view description);

}  // namespace zelto::policy
