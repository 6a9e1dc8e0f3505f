/*
 * Turns policy rules into a line-based YAML-style text file in the policies folder and reads such
 * files back with a simple line scanner rather than a full YAML parser. Saving renders the text,
 * creates any missing folders with mode 0700, then replaces the file in one atomic rename.
 * Listing, details, deletion and host loading all re-parse the file on each call. Different names
 * can map to the same file, so save and delete first compare the name stored in that file with the
 * requested name, after both are flattened and trimmed.
 */
#include "zelto/console/policy_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/console/state.hpp"

namespace zelto::console {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Matches C0 controls (tab and newline among them), DEL, the C1 controls, and the Unicode line and
// paragraph separators; policy_file_value turns each of these into a space so that every value
// stays on its own line.
bool is_line_breaking(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// A rule field converted to text the way a user would read it back.
std::string value_text(const nlohmann::json& value) {
  // Booleans and null come back as "True", "False" and "None", floats go through format_real,
  // other numbers through dump(), and arrays or objects become one-line JSON.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return common::format_real(value.get<double>());
  if (value.is_number()) return value.dump();
  return common::dump_line(value);
}

// A missing key takes the fallback text; either way the result is flattened by policy_file_value.
std::string field(const nlohmann::json& rule, const char* key, const char* fallback) {
  auto it = rule.find(key);
  return policy_file_value(it == rule.end() ? std::string(fallback) : value_text(*it));
}

// Splits at '\n' and drops one trailing '\r' per line. A final newline yields a trailing empty
// line: "a\r\nb\n" gives "a", "b", "". Empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// The rest of `s` after its first ":", trimmed.
std::string after_colon(std::string_view s) {
  // With no colon, find returns npos, and npos + 1 wraps to 0, so the whole string is trimmed and
  // returned.
  return common::trim(s.substr(s.find(':') + 1));
}

// Strips every leading and trailing single quote, not just one pair: "''a''" becomes "a", and a
// string made only of quotes becomes "".
std::string strip_quotes(std::string s) {
  const std::size_t first = s.find_first_not_of('\'');
  if (first == std::string::npos) return "";
  const std::size_t last = s.find_last_not_of('\'');
  return s.substr(first, last - first + 1);
}

// The text between the first and second single quote (or the end of the line).
std::optional<std::string> quoted_value(std::string_view line) {
  // If the closing quote is missing, the value runs to the end of the line.
  const std::size_t open = line.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find('\'', open + 1);
  return std::string(line.substr(
      open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

// A host needs a dot and must contain no '|'.
bool looks_like_host(const std::string& v) {
  return v.find('.') != std::string::npos && v != "*" && v.find('|') == std::string::npos;
}

// The size is checked before anything is read, so an oversized file is refused without loading it.
std::string read_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw FileError("Cannot read policy file " + path.string() + ": " + ec.message());
  if (size > MAX_POLICY_FILE_BYTES) {
    throw FileError("Policy file too large: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot read policy file " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw FileError("Cannot read policy file " + path.string());
  return buffer.str();
}

// Only the listing, details and host loading read through this check; stored_name reads through
// read_file and sanitize_utf8 instead.
std::string read_utf8_file(const fs::path& path) {
  std::string text = read_file(path);
  if (!common::is_valid_utf8(text)) {
    throw FileError("Policy file is not valid UTF-8: " + path.string());
  }
  return text;
}

// Gives the modification time as seconds, with the nanoseconds added as a fraction.
double modified_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw FileError("Cannot read policy file " + path.string() + ": " + std::strerror(errno));
  }
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Creates the missing folders of `dir`, private to the user.
void make_private_dirs(const fs::path& dir) {
  // Walks upward and collects each missing ancestor until it reaches one that exists, or the root,
  // where parent_path() returns the path itself. It then creates them from the top down. EEXIST is
  // accepted, so a folder made by someone else in the meantime does not fail the save.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw FileError("Cannot create folder " + it->string() + ": " + std::strerror(errno));
    }
  }
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so readers see
// either the old file or the whole new one.
void write_file_atomically(const fs::path& path, const std::string& text) {
  // The temporary file is hidden and sits in the same folder, so the rename stays on one
  // filesystem and the listing skips it.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw FileError("Cannot write " + path.string() + ": " + std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  int error = 0;
  // Loops over short writes and retries on EINTR; a write that returns 0 is treated as EIO so the
  // loop cannot spin forever.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // fsync runs before the rename so the new contents reach disk before they replace the old file.
  // Only the first error is kept, and any error removes the temporary file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(error));
  }
}

// The name a policy file holds (its file stem when it has no "name:" line).
std::string stored_name(const fs::path& path) {
  // Invalid UTF-8 is passed through sanitize_utf8 here instead of failing, but read errors and the
  // size limit still throw FileError.
  const std::string text = common::sanitize_utf8(read_file(path));
  return parse_saved_policy(text, path.stem().string()).name;
}

// The name as it is stored and read back: line breaks flattened, ends trimmed.
std::string written_name(std::string_view name) {
  // Mirrors what parse_saved_policy returns for a saved "name:" line, which after_colon trims. For
  // example, "a\nb " is written as "name: a b " and read back as "a b".
  return common::trim(policy_file_value(name));
}

}  // namespace

// ASCII letters, digits, '_' and '-' are kept, every other ASCII byte becomes '_', and each
// non-ASCII character becomes a single '_'. So "café!" gives "caf__", and "my policy" and
// "my_policy" share one file.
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
  return ZELTO_POLICIES_DIR() / (safe_policy_name(name) + ".yaml");
}

std::string policy_file_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_utf8 moves i past the whole character, so the loop handles one code point per step.
    const char32_t cp = common::decode_utf8(text, i);
    common::append_utf8(out, is_line_breaking(cp) ? U' ' : cp);
  }
  return out;
}

// The name is written unquoted; description, pattern and rule text go inside single quotes.
// Missing rule fields default to DENY, general, * and empty text. The last rule's blank line makes
// the text end with a newline.
std::string render_policy_yaml(std::string_view name, const nlohmann::json& rules,
                               std::string_view description, std::string_view generated) {
  if (!rules.is_array()) throw ValueError("rules must be a list of rule objects");
  const std::string n = policy_file_value(name);
  const std::string d = policy_file_value(description);
  std::vector<std::string> lines = {"# Zelto Duvero Policy: " + n,
                                    "# Generated: " + policy_file_value(generated),
                                    "# Description: " + d,
                                    "",
                                    "name: " + n,
                                    "version: '1.0'",
                                    "description: '" + d + "'",
                                    "",
                                    "rules:"};
  for (const auto& rule : rules) {
    // Throwing here, before any file is opened, means a bad rule leaves the saved file untouched.
    if (!rule.is_object()) throw ValueError("rules must be a list of rule objects");
    lines.push_back("  - action: " + field(rule, "action", "DENY"));
    lines.push_back("    category: " + field(rule, "category", "general"));
    lines.push_back("    pattern: '" + field(rule, "pattern", "*") + "'");
    lines.push_back("    description: '" + field(rule, "text", "") + "'");
    lines.push_back("");
  }
  return common::join(lines, "\n");
}

// default_name stands whenever the file has no "name:" line. Lines before the first "- action:"
// and unknown keys add nothing to the rules.
SavedPolicy parse_saved_policy(std::string_view text, std::string default_name) {
  SavedPolicy policy;
  policy.name = std::move(default_name);
  ordered_json current;  // null until the first "- action:" line
  std::optional<std::string> host_candidate;
  // Only ALLOW rules in category net_connect add a host, and the host is the raw text between the
  // pattern's first two quotes.
  auto finish_rule = [&] {
    if (current.is_null()) return;
    if (host_candidate && current.value("action", "") == "ALLOW" &&
        current.value("category", "") == "net_connect" && looks_like_host(*host_candidate)) {
      policy.allowed_hosts.push_back(*host_candidate);
    }
    policy.rules.push_back(std::move(current));
    current = nullptr;
    host_candidate.reset();
  };
  for (std::string_view line : split_lines(text)) {
    // Top-level keys sit at the start of the line; rule keys are indented.
    if (common::starts_with(line, "name:")) {
      policy.name = after_colon(line);
    } else if (common::starts_with(line, "description:")) {
      policy.description = strip_quotes(after_colon(line));
    }
    const std::string s = common::trim(line);
    // The trimmed line is tested again for rule keys, so an unindented "description:" that comes
    // after a rule also sets that rule's text.
    if (common::starts_with(s, "- action:")) {
      finish_rule();
      current = ordered_json::object();
      current["action"] = after_colon(s);
    } else if (current.is_null()) {
      continue;
    } else if (common::starts_with(s, "category:")) {
      current["category"] = after_colon(s);
    } else if (common::starts_with(s, "pattern:")) {
      current["pattern"] = strip_quotes(after_colon(s));
      host_candidate = quoted_value(s);
    } else if (common::starts_with(s, "description:")) {
      current["text"] = strip_quotes(after_colon(s));
    }
  }
  // The last rule has no following "- action:" line to close it, so it is closed here.
  finish_rule();
  return policy;
}

std::string save_policy_yaml(const std::string& name, const nlohmann::json& rules,
                             const std::string& description) {
  const std::string text =
      render_policy_yaml(name, rules, description,
                         common::format_local_time(common::now_seconds(), "%Y-%m-%d %H:%M:%S"));
  const fs::path dir = ZELTO_POLICIES_DIR();
  make_private_dirs(dir);
  const fs::path path = policy_file_path(name);
  // "my policy" cannot overwrite a saved "my_policy": they share my_policy.yaml, but their stored
  // names differ.
  if (fs::exists(path)) {
    const std::string existing = stored_name(path);
    if (existing != written_name(name)) {
      throw ValueError("Policy name conflict: '" + written_name(name) + "' and the saved policy '" +
                       existing + "' share the file " + path.filename().string());
    }
  }
  write_file_atomically(path, text);
  return path.string();
}

ordered_json list_saved_policies() {
  ordered_json entries = ordered_json::array();
  const fs::path dir = ZELTO_POLICIES_DIR();
  std::error_code ec;
  // A missing folder gives an empty list, and an iteration error ends the scan quietly with what
  // has been found so far.
  if (!fs::is_directory(dir, ec)) return entries;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // Hidden files (temporary files of a save in progress among them) are not policies.
    if (file.size() > 5 && file[0] != '.' && common::ends_with(file, ".yaml")) {
      files.push_back(it->path());
    }
  }
  // Sorting by path gives the same order on every call.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    try {
      const std::string text = read_utf8_file(path);
      SavedPolicy policy = parse_saved_policy(text, path.stem().string());
      ordered_json entry = ordered_json::object();
      entry["name"] = policy.name;
      entry["file"] = path.filename().string();
      entry["rule_count"] = policy.rules.size();
      // "created" is the file's last modification date, so it changes each time the policy is
      // saved over.
      entry["created"] = common::format_local_time(modified_seconds(path), "%Y-%m-%d");
      entry["domains"] = policy.allowed_hosts;
      entry["description"] = policy.description;
      entries.push_back(std::move(entry));
    } catch (const std::exception&) {
      // An unreadable, oversized or vanished file is left out; the listing goes on.
    }
  }
  return entries;
}

std::optional<ordered_json> get_policy_details(const std::string& name) {
  const fs::path path = policy_file_path(name);
  // Unlike the listing, read and parse errors after this check reach the caller.
  if (!fs::exists(path)) return std::nullopt;
  std::string text = read_utf8_file(path);
  SavedPolicy policy = parse_saved_policy(text, name);
  ordered_json details = ordered_json::object();
  details["name"] = policy.name;
  details["description"] = policy.description;
  details["rules"] = std::move(policy.rules);
  details["created"] = common::format_local_time(modified_seconds(path), "%Y-%m-%d %H:%M:%S");
  details["yaml"] = std::move(text);
  return details;
}

bool delete_saved_policy(const std::string& name) {
  const fs::path path = policy_file_path(name);
  if (!fs::exists(path)) return false;
  // Another name that maps to the same file does not remove this policy.
  if (stored_name(path) != written_name(name)) return false;
  std::error_code ec;
  // A file that has vanished since the check makes remove return false with no error code, and the
  // call still reports true.
  if (!fs::remove(path, ec) && ec) {
    throw FileError("Cannot delete " + path.string() + ": " + ec.message());
  }
  return true;
}

std::optional<std::vector<std::string>> load_policy_hosts(const std::string& name) {
  // Any failure, including an unreadable file or invalid UTF-8, gives nullopt, the same as a
  // missing policy.
  try {
    const fs::path path = policy_file_path(name);
    if (!fs::exists(path)) return std::nullopt;
    return parse_saved_policy(read_utf8_file(path), name).allowed_hosts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zelto::console
