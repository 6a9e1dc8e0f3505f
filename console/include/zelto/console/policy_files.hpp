// Saved policy files: one small YAML-style text file per policy under ZELTO_POLICIES_DIR(),
// written line by line and read back with plain line rules (no YAML library).
//
// The text parsers (parse_saved_policy, render_policy_yaml) are pure. The file operations run
// on the console's single request thread and on the run-start path; they take no locks and
// never leave a half-written policy behind (write to a temporary name, then rename).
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

namespace zelto::console {

// Largest policy file read back; a bigger file is skipped by the listing and refused by the
// other readers.
inline constexpr std::uintmax_t MAX_POLICY_FILE_BYTES = 4 * 1024 * 1024;

// The file name rule: every character that is not an ASCII letter, digit, "_" or "-" becomes
// "_" ("Web Scraper!" -> "Web_Scraper_").
std::string safe_policy_name(std::string_view name);
// ZELTO_POLICIES_DIR() / (safe_policy_name(name) + ".yaml").
std::filesystem::path policy_file_path(std::string_view name);

// A value as it is written into a file: control and line-separator characters become a space,
// so no value can start a line of its own.
std::string policy_file_value(std::string_view text);

// The file text for a policy. `rules` must be an array of objects (zelto::ValueError
// otherwise); each rule's "action" (default "DENY"), "category" ("general"), "pattern" ("*")
// and "text" ("") are written, other keys are not. `generated` is the local time text.
std::string render_policy_yaml(std::string_view name, const nlohmann::json& rules,
                               std::string_view description, std::string_view generated);

// What a policy file says. Only lines whose trimmed text starts with "- action:", "category:",
// "pattern:" or "description:" make up rules; "allowed_hosts" holds the quoted patterns of
// ALLOW net_connect rules that look like hosts (contain ".", are not "*", hold no "|").
struct SavedPolicy {
  std::string name;         // the "name:" line, else the default given
  std::string description;  // the "description:" line without its quotes
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  std::vector<std::string> allowed_hosts;
};
SavedPolicy parse_saved_policy(std::string_view text, std::string default_name);

// Writes the policy file and returns its path. Saving over a file that holds a different
// policy name (two names with the same safe name) throws zelto::ValueError naming both;
// write failures throw zelto::FileError.
std::string save_policy_yaml(const std::string& name, const nlohmann::json& rules,
                             const std::string& description = "");

// One entry per readable "*.yaml" file, in path order: "name", "file", "rule_count",
// "created" ("%Y-%m-%d"), "domains" (the allowed hosts), "description".
nlohmann::ordered_json list_saved_policies();

// "name", "description", "rules", "created" ("%Y-%m-%d %H:%M:%S"), "yaml"; nullopt when the
// file does not exist. A file that cannot be read throws zelto::FileError.
std::optional<nlohmann::ordered_json> get_policy_details(const std::string& name);

// Removes the policy file when it exists and holds this name; false otherwise.
bool delete_saved_policy(const std::string& name);

// The hosts a run under this policy may reach; nullopt when the file is missing or cannot be
// read.
std::optional<std::vector<std::string>> load_policy_hosts(const std::string& name);

}  // namespace zelto::console
