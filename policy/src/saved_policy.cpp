/*
 * Reads, writes, lists and removes policies kept as YAML files in the policies directory, one file
 * per safe name. Because `safe_policy_name` can map different names onto one file, saving and
 * deleting first compare the name stored in that file with the name asked for.
 * `render_policy_yaml` writes a fixed layout with line breaks flattened and values quoted where
 * needed. `parse_saved_policy` reads it back into a `SavedPolicy`, retrying with legacy quotes
 * doubled when YAML rejects the text. Listing parses every visible `.yaml` file and splits the
 * results into entries and problems.
 */
#include "zelto/policy/saved_policy.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/common/zelto_paths.hpp"

namespace zelto::policy {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// This covers the C0 controls (tab and newline among them), DEL, the C1 controls and the Unicode
// line and paragraph separators. `policy_file_value` turns each into a space, so a value can never
// start a new YAML line.
bool is_line_breaking(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// A rule field converted to text the way a user would read it back.
std::string value_text(const nlohmann::json& value) {
  // Example: `true` gives "True", `5` gives "5", and a list or object gives its JSON on one line.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return common::format_real(value.get<double>());
  if (value.is_number()) return value.dump();
  return common::dump_line(value);
}

// Only a missing key takes the fallback. A key present with null renders "None", and either result
// has its line breaks flattened.
std::string field(const nlohmann::json& rule, const char* key, const char* fallback) {
  auto it = rule.find(key);
  return policy_file_value(it == rule.end() ? std::string(fallback) : value_text(*it));
}

// The body of a single-quoted YAML scalar: a quote inside is written twice.
std::string quoted_body(std::string_view value) {
  // Example: "it's" becomes "it''s"; the caller adds the surrounding quotes.
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// A value for a place the layout writes without quotes (name, action, category). Kept bare
// when YAML reads it back as the same text; quoted otherwise (a leading indicator such as
// "!", "&", "*", "-", "[", a ": " or " #" inside, white space at an end, a null word).
std::string plain_or_quoted(std::string_view value) {
  // Example: "DENY" stays bare, while "-x", "a: b" and "null" become "'-x'", "'a: b'" and
  // "'null'". The empty text is quoted as "''", so it does not read back as null.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  bool plain = !value.empty() && kIndicators.find(value.front()) == std::string_view::npos &&
               value.front() != ' ' && value.back() != ' ' && value.back() != ':' &&
               value.find(": ") == std::string_view::npos &&
               value.find(" #") == std::string_view::npos && value != "~" && value != "null" &&
               value != "Null" && value != "NULL";
  // A tab anywhere also forces quoting.
  for (char c : value) plain = plain && c != '\t';
  return plain ? std::string(value) : "'" + quoted_body(value) + "'";
}

double modified_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw FileError("Cannot read policy file " + path.string() + ": " + std::strerror(errno));
  }
  // Whole seconds plus the nanosecond part as a fraction; this needs POSIX `st_mtim`.
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string read_policy_text(const fs::path& path) {
  std::string text = common::read_file(path, MAX_POLICY_FILE_BYTES);
  if (!common::is_valid_utf8(text)) {
    throw FileError("Policy file is not valid UTF-8: " + path.string());
  }
  return text;
}

[[noreturn]] void bad_file(const std::string& source, const YAML::Mark& mark,
                           const std::string& reason) {
  const int line = mark.line >= 0 ? mark.line + 1 : 0;
  throw ValueError(source + ":" + std::to_string(line) + ": " + reason);
}

// A scalar value as text; anything else (a list, a mapping) is a fault of the file.
std::string scalar_text(const YAML::Node& node, const std::string& source, const char* key) {
  // A key written with no value, such as "description:", reads as empty text rather than as an
  // error.
  if (node.IsNull()) return "";
  if (!node.IsScalar()) bad_file(source, node.Mark(), std::string(key) + " must be a single value");
  return node.Scalar();
}

// Files written before values were quoted the YAML way hold a single quote inside a quoted
// value as it is ("description: 'Don't ...'"), which YAML cannot read. Their layout is fixed,
// so such a value is recognised by its line: a key, ": '", text, and a final "'".
std::string with_legacy_quotes_doubled(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets empty text and a final empty line after a trailing newline get one pass, so
  // newlines are kept exactly. The loop ends through the `break` once the last line is copied.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    const std::size_t open = line.find(": '");
    // Everything before ": '" must be spaces, hyphens, lowercase letters or underscores, as in "
    // description" or "  - action". Example: "description: 'Don't'" becomes "description:
    // 'Don''t'".
    if (open != std::string::npos && line.size() > open + 3 && line.back() == '\'' &&
        line.find_first_not_of(" -abcdefghijklmnopqrstuvwxyz_") == open) {
      // The body runs from just after the opening quote to just before the final quote, so both
      // quotes are excluded.
      const std::string body = line.substr(open + 3, line.size() - open - 4);
      line = line.substr(0, open + 3) + quoted_body(body) + "'";
    }
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

YAML::Node load_yaml(std::string_view text, const std::string& source) {
  try {
    // The doubled form is tried only after the text as written fails. The error reported is the
    // first one, so its line refers to the file as it is.
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& first) {
    try {
      return YAML::Load(with_legacy_quotes_doubled(text));
    } catch (const YAML::Exception&) {
      // `bad_file` never returns, so no return is needed after it.
      bad_file(source, first.mark, first.msg);
    }
  }
}

// The name a policy file holds (its file stem when it has no "name").
std::string stored_name(const fs::path& path) {
  // The whole file is re-read and parsed, so a broken file throws; callers catch `ValueError` for
  // that case.
  return parse_saved_policy(read_policy_text(path), path.stem().string(), path.string()).name;
}

// The name as it is stored and read back: line breaks flattened, ends trimmed.
std::string written_name(std::string_view name) {
  // This matches what a save and a read give for the same name: `render_policy_yaml` flattens it,
  // and `parse_saved_policy` trims it.
  return common::trim(policy_file_value(name));
}

}  // namespace

// ASCII letters, digits, "_" and "-" are kept, and any other ASCII byte becomes "_". Each
// non-ASCII character becomes a single "_", because `decode_utf8` moves `i` past all of its bytes.
// Example: "Web Scrape" gives "Web_Scrape" and "café" gives "caf_". "a b" and "a.b" both give
// "a_b", which is why callers check the stored name.
std::string safe_policy_name(std::string_view name) {
  std::string safe;
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
      safe += keep ? static_cast<char>(c) : '_';
      ++i;
    } else {
      common::decode_utf8(name, i);  // one "_" per character, however many bytes it takes
      safe += '_';
    }
  }
  return safe;
}

fs::path policy_file_path(std::string_view name) {
  // Any name, however odd, yields a file directly inside the policies directory, since only safe
  // characters remain.
  return common::zelto_policies_dir() / (safe_policy_name(name) + ".yaml");
}

std::string policy_file_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // `decode_utf8` advances `i` past the character it returns.
    const char32_t cp = common::decode_utf8(text, i);
    common::append_utf8(out, is_line_breaking(cp) ? U' ' : cp);
  }
  return out;
}

std::string render_policy_yaml(std::string_view name, const nlohmann::json& rules,
                               std::string_view description, std::string_view generated) {
  if (!rules.is_array()) throw ValueError("rules must be a list of rule objects");
  const std::string n = policy_file_value(name);
  const std::string d = policy_file_value(description);
  // The header comments use the flattened values unquoted, which is possible only because no line
  // break is left in them. The version is always '1.0' and the description is always
  // single-quoted.
  std::vector<std::string> lines = {"# Zelto Duvero Policy: " + n,
                                    "# Generated: " + policy_file_value(generated),
                                    "# Description: " + d,
                                    "",
                                    "name: " + plain_or_quoted(n),
                                    "version: '1.0'",
                                    "description: '" + quoted_body(d) + "'",
                                    "",
                                    "rules:"};
  for (const auto& rule : rules) {
    // A non-object rule throws before anything is returned, so no partial text reaches a file.
    if (!rule.is_object()) throw ValueError("rules must be a list of rule objects");
    // Defaults are DENY, general, "*" and empty text. The JSON key "text" is written as the YAML
    // key "description", and `parse_saved_policy` maps it back to `rule.text`.
    lines.push_back("  - action: " + plain_or_quoted(field(rule, "action", "DENY")));
    lines.push_back("    category: " + plain_or_quoted(field(rule, "category", "general")));
    lines.push_back("    pattern: '" + quoted_body(field(rule, "pattern", "*")) + "'");
    lines.push_back("    description: '" + quoted_body(field(rule, "text", "")) + "'");
    lines.push_back("");
  }
  // Each rule is followed by an empty entry, and the join adds no final newline.
  return common::join(lines, "\n");
}

SavedPolicy parse_saved_policy(std::string_view text, std::string default_name,
                               std::string source) {
  SavedPolicy policy;
  // The default name stays when the file has no "name" or only white space there.
  policy.name = std::move(default_name);
  policy.source = std::move(source);
  const YAML::Node root = load_yaml(text, policy.source);
  // Empty or comment-only text gives a null root.
  if (root.IsNull()) return policy;  // an empty file: a policy without rules
  if (!root.IsMap()) bad_file(policy.source, root.Mark(), "a policy file must be a mapping");
  if (const YAML::Node n = root["name"]; n) {
    // The name, action and category are trimmed; the description, version and pattern are kept as
    // written.
    const std::string name = common::trim(scalar_text(n, policy.source, "name"));
    if (!name.empty()) policy.name = name;
  }
  if (const YAML::Node d = root["description"]; d) {
    policy.description = scalar_text(d, policy.source, "description");
  }
  if (const YAML::Node v = root["version"]; v) {
    policy.version = scalar_text(v, policy.source, "version");
  }
  const YAML::Node rules = root["rules"];
  if (!rules || rules.IsNull()) return policy;
  if (!rules.IsSequence()) bad_file(policy.source, rules.Mark(), "rules must be a list");
  for (const YAML::Node& item : rules) {
    if (!item.IsMap()) bad_file(policy.source, item.Mark(), "a rule must be a mapping");
    SavedRule rule;
    // Stored one-based, for messages about this rule.
    rule.line = item.Mark().line + 1;
    // A missing key leaves the field at its default. `rules_json` always writes the action but
    // checks category, pattern and text before writing them.
    if (const YAML::Node a = item["action"]; a) {
      rule.action = common::trim(scalar_text(a, policy.source, "action"));
    }
    if (const YAML::Node c = item["category"]; c) {
      rule.category = common::trim(scalar_text(c, policy.source, "category"));
    }
    if (const YAML::Node p = item["pattern"]; p) {
      rule.pattern = scalar_text(p, policy.source, "pattern");
    }
    if (const YAML::Node t = item["description"]; t) {
      rule.text = scalar_text(t, policy.source, "description");
    }
    policy.rules.push_back(std::move(rule));
  }
  return policy;
}

// Rule text is written under "text", the key `render_policy_yaml` reads, so these rules can be
// passed back to a save. Keys a rule lacked are left out.
ordered_json SavedPolicy::rules_json() const {
  ordered_json out = ordered_json::array();
  for (const auto& r : rules) {
    ordered_json rule = ordered_json::object();
    rule["action"] = r.action;
    if (r.category) rule["category"] = *r.category;
    if (r.pattern) rule["pattern"] = *r.pattern;
    if (r.text) rule["text"] = *r.text;
    out.push_back(std::move(rule));
  }
  return out;
}

std::vector<std::string> SavedPolicy::allowed_hosts() const {
  std::vector<std::string> hosts;
  for (const auto& r : rules) {
    // Only ALLOW rules of category "net_connect" that have a pattern are considered.
    if (r.action != "ALLOW" || r.category.value_or("") != "net_connect" || !r.pattern) continue;
    const std::string& p = *r.pattern;
    // Example: "api.github.com" is listed, while "localhost" (no dot) and "a.com|b.com"
    // (alternation) are not. Patterns are taken as stored, so an escaped pattern is listed with
    // its backslashes.
    if (p.find('.') != std::string::npos && p != "*" && p.find('|') == std::string::npos) {
      hosts.push_back(p);
    }
  }
  return hosts;
}

namespace {

std::optional<std::string> write_policy_file(const std::string& name, const nlohmann::json& rules,
                                             const std::string& description, bool replace) {
  // Rendering comes first, so bad rules throw before any directory or file is touched.
  const std::string text =
      render_policy_yaml(name, rules, description,
                         common::format_local_time(common::now_seconds(), "%Y-%m-%d %H:%M:%S"));
  // One file name character per name character.
  const std::size_t chars = safe_policy_name(name).size();
  // Example: a name one character over `MAX_POLICY_NAME_CHARS` is refused before anything is
  // written.
  if (chars > MAX_POLICY_NAME_CHARS) {
    throw ValueError("Policy name too long (" + std::to_string(chars) + " characters, at most " +
                     std::to_string(MAX_POLICY_NAME_CHARS) + ")");
  }
  common::make_private_dirs(common::zelto_policies_dir());
  const fs::path path = policy_file_path(name);
  std::error_code ec;
  // An error while checking counts as no file.
  if (fs::exists(path, ec)) {
    std::string existing;
    try {
      // Example: saving "a b" when a_b.yaml stores "a.b" throws a conflict. Saving "a b" again is
      // allowed and overwrites only with `replace` set. Only `ValueError` is caught, so a
      // `FileError` while reading propagates.
      existing = stored_name(path);
    } catch (const ValueError&) {
      existing = written_name(name);  // a broken file of the same name may be replaced
    }
    if (existing != written_name(name)) {
      throw ValueError("Policy name conflict: '" + written_name(name) + "' and the saved policy '" +
                       existing + "' share the file " + path.filename().string());
    }
    // No write happens, and `save_new_policy_yaml` hands this empty result back.
    if (!replace) return std::nullopt;
  }
  common::write_file_atomically(path, text);
  return path.string();
}

}  // namespace

std::string save_policy_yaml(const std::string& name, const nlohmann::json& rules,
                             const std::string& description) {
  // With `replace` set, `write_policy_file` either returns a path or throws, so dereferencing is
  // valid.
  return *write_policy_file(name, rules, description, true);
}

std::optional<std::string> save_new_policy_yaml(const std::string& name,
                                                const nlohmann::json& rules,
                                                const std::string& description) {
  // Empty when a policy of the same name already has the file; that file is left as it is.
  return write_policy_file(name, rules, description, false);
}

namespace {

// Reads every saved policy file: `listed` gets the entries of those that parse, `problems`
// the others with the reason.
void read_saved_policies(ordered_json& listed, ordered_json& problems) {
  // Both lists are reset before the early return, so a missing directory gives two empty arrays.
  listed = ordered_json::array();
  problems = ordered_json::array();
  const fs::path dir = common::zelto_policies_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  // The first iteration error ends the scan, and files already gathered are still read.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // Hidden files (temporary files of a save in progress among them) are not policies.
    if (file.size() > 5 && file[0] != '.' && common::ends_with(file, ".yaml")) {
      files.push_back(it->path());
    }
  }
  // Sorting by path gives a stable order by file name.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    try {
      const SavedPolicy policy =
          parse_saved_policy(read_policy_text(path), path.stem().string(), path.string());
      ordered_json entry = ordered_json::object();
      entry["name"] = policy.name;
      entry["file"] = path.filename().string();
      entry["rule_count"] = policy.rules.size();
      // The "created" date is the file's modification time, as a local date only.
      entry["created"] = common::format_local_time(modified_seconds(path), "%Y-%m-%d");
      entry["domains"] = policy.allowed_hosts();
      entry["description"] = policy.description;
      listed.push_back(std::move(entry));
    } catch (const std::exception& e) {
      // An unreadable, broken, oversized or vanished file is left out; the listing goes on.
      ordered_json problem = ordered_json::object();
      problem["file"] = path.filename().string();
      // The message can carry bytes from the file or its path, so it is sanitised before going
      // into JSON.
      problem["error"] = common::sanitize_utf8(e.what());
      problems.push_back(std::move(problem));
    }
  }
}

}  // namespace

// Each call re-reads the whole directory.
ordered_json list_saved_policies() {
  ordered_json listed, problems;
  read_saved_policies(listed, problems);
  return listed;
}

// This is a separate scan from `list_saved_policies`, so the two lists can disagree if files
// change in between.
ordered_json unlisted_saved_policies() {
  ordered_json listed, problems;
  read_saved_policies(listed, problems);
  return problems;
}

// The file is found by safe name alone, so a different name that maps to the same file returns
// that file's policy. Empty means only that no file exists; a file that cannot be read or parsed
// throws.
std::optional<ordered_json> get_policy_details(const std::string& name) {
  const fs::path path = policy_file_path(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text = read_policy_text(path);
  const SavedPolicy policy = parse_saved_policy(text, name, path.string());
  ordered_json details = ordered_json::object();
  details["name"] = policy.name;
  details["description"] = policy.description;
  details["rules"] = policy.rules_json();
  // Full time here, while the listing shows the date only.
  details["created"] = common::format_local_time(modified_seconds(path), "%Y-%m-%d %H:%M:%S");
  // The raw file text, not a re-rendering.
  details["yaml"] = std::move(text);
  return details;
}

bool delete_saved_policy(const std::string& name) {
  const fs::path path = policy_file_path(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  // Another name that maps to the same file does not remove this policy; a file that cannot
  // be parsed any more can still be removed by its name.
  std::string stored;
  try {
    stored = stored_name(path);
  } catch (const ValueError&) {
    stored = written_name(name);
  }
  // A name mismatch reports false, the same as no file.
  if (stored != written_name(name)) return false;
  // A file that vanished between the check and the removal gives false with no error, and still
  // counts as deleted.
  if (!fs::remove(path, ec) && ec) {
    throw FileError("Cannot delete " + path.string() + ": " + ec.message());
  }
  return true;
}

SavedPolicy load_saved_policy(const std::string& name) {
  const fs::path path = policy_file_path(name);
  std::error_code ec;
  // A file that exists but is broken throws its parse or read error instead.
  if (!fs::exists(path, ec)) throw LookupError("no saved policy named '" + name + "'");
  // As in `get_policy_details`, the file is found by safe name, and `name` serves only as the
  // fallback name.
  return parse_saved_policy(read_policy_text(path), name, path.string());
}

}  // namespace zelto::policy
