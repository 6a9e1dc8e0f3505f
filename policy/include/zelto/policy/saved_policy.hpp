// Saved policies: the small YAML files under ~/.zelto/policies that the console's Policy
// Builder and `zelto policy save` write, one per policy, and everything that reads them.
//
// Writing keeps the saved layout line for line (nine header lines, then five lines per rule);
// values are quoted the YAML way where they need it (a single quote inside a quoted value is
// doubled, a name that YAML would read as something else is quoted), so every file the writer
// produces reads back to the same name, description and rules. Reading uses a YAML parser, so
// a hand-edited file (double quotes, comments, other indentation) still loads, and a broken
// one fails with its file name and line.
//
// The text functions (render_policy_yaml, parse_saved_policy) are pure. The file operations
// take no locks; a file is never left half-written (temporary name, then rename).
//
// File layout, lines joined by "\n":
//   # Zelto Duvero Policy: <name>
//   # Generated: <local time>
//   # Description: <description>
//
//   name: <name>
//   version: '1.0'
//   description: '<description>'
//
//   rules:
//   then per rule: "  - action: A", "    category: C", "    pattern: 'P'",
//                  "    description: 'T'", ""
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::policy {

// Largest policy file read back; a bigger file is skipped by the listing and refused by the
// other readers.
inline constexpr std::size_t MAX_POLICY_FILE_BYTES = 4 * 1024 * 1024;
// Longest policy name saved, in characters: its file name (and the save's temporary file
// beside it) must fit the file system's limit.
inline constexpr std::size_t MAX_POLICY_NAME_CHARS = 200;

// The file name rule: every character that is not an ASCII letter, digit, "_" or "-" becomes
// "_" ("Web Scraper!" -> "Web_Scraper_").
std::string safe_policy_name(std::string_view name);
// ~/.zelto/policies/(safe_policy_name(name) + ".yaml").
std::filesystem::path policy_file_path(std::string_view name);
// A value as it is written into a file: control and line-separator characters become a space,
// so no value can start a line of its own.
std::string policy_file_value(std::string_view text);

// One rule as the file holds it, with the line it starts on (1-based; 0 when not from a file).
struct SavedRule {
  std::string action = "DENY";
  std::optional<std::string> category;  // absent: "general"
  std::optional<std::string> pattern;   // absent: "*"
  std::optional<std::string> text;      // the rule's "description" key
  int line = 0;
};

struct SavedPolicy {
  std::string name;
  std::string description;
  std::string version;
  std::vector<SavedRule> rules;
  std::string source;  // the file name errors name ("<text>" when not from a file)

  // The rules as the console shows them: "action", and "category", "pattern", "text" when
  // the file has them.
  nlohmann::ordered_json rules_json() const;
  // The patterns of ALLOW net_connect rules that look like hosts (contain ".", are not "*",
  // hold no "|"): what the listing shows as the policy's hosts.
  std::vector<std::string> allowed_hosts() const;
};

// The file text for a policy. `rules` must be an array of objects (zelto::ValueError
// otherwise); each rule's "action" (default "DENY"), "category" ("general"), "pattern" ("*")
// and "text" ("") are written, other keys are not. `generated` is the local time text.
std::string render_policy_yaml(std::string_view name, const nlohmann::json& rules,
                               std::string_view description, std::string_view generated);

// Reads policy file text. `default_name` stands in when the file has no "name". Raises
// zelto::ValueError "SOURCE:LINE: reason" for text that is not YAML or not a policy (a rule
// that is not a mapping, a value that is not a scalar). Bounded by its input (the file
// readers refuse files over MAX_POLICY_FILE_BYTES).
SavedPolicy parse_saved_policy(std::string_view text, std::string default_name,
                               std::string source = "<text>");

// Writes the policy file and returns its path, replacing a saved policy of the same name.
// Saving over a file that holds a different policy name (two names with the same safe name)
// raises zelto::ValueError naming both; write failures raise zelto::FileError.
std::string save_policy_yaml(const std::string& name, const nlohmann::json& rules,
                             const std::string& description = "");
// The same, except that a policy of the same name already saved is left as it is: then
// nothing is written and nothing is returned (the console asks first, the launcher wants
// --force).
std::optional<std::string> save_new_policy_yaml(const std::string& name,
                                                const nlohmann::json& rules,
                                                const std::string& description = "");

// One entry per readable "*.yaml" file, in path order: "name", "file", "rule_count",
// "created" ("%Y-%m-%d"), "domains" (the allowed hosts), "description". Files that cannot be
// read or parsed are left out.
nlohmann::ordered_json list_saved_policies();

// The "*.yaml" files that list_saved_policies() leaves out, each with why ("file", "error"), in
// path order: a user whose edited policy vanished from the listing is told what is wrong.
nlohmann::ordered_json unlisted_saved_policies();

// "name", "description", "rules", "created" ("%Y-%m-%d %H:%M:%S"), "yaml"; nullopt when the
// file does not exist. A file that cannot be read raises zelto::FileError; one that cannot be
// parsed, zelto::ValueError with its file name and line.
std::optional<nlohmann::ordered_json> get_policy_details(const std::string& name);

// Removes the policy file when it exists and holds this name; false otherwise.
bool delete_saved_policy(const std::string& name);

// The saved policy called `name`. zelto::LookupError when there is none, zelto::FileError when
// it cannot be read, zelto::ValueError (file and line) when it cannot be parsed.
SavedPolicy load_saved_policy(const std::string& name);

}  // namespace zelto::policy
