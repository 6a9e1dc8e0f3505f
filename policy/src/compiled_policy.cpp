#define PCRE2_CODE_UNIT_WIDTH 8
#include "zelto/policy/compiled_policy.hpp"

#include <pcre2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/regex.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/normalise.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

using C = SyscallCategory;

// Scheme, host alternatives, port, then the end of the authority: the pattern of a host rule,
// searched in a canonical network target (which has no user information and a lower-case
// host), written with or without a scheme.
constexpr const char* kSchemePart = "^(?:[a-z][a-z0-9+.-]*://)?(?:";
constexpr const char* kAfterHost = ")(?::[0-9]*)?(?:[/?#]|$)";

[[noreturn]] void bad_rule(const SavedPolicy& saved, const SavedRule& rule,
                           const std::string& reason) {
  throw ValueError(saved.source + ":" + std::to_string(rule.line) + ": " + reason);
}

std::vector<std::string> alternatives(const std::string& pattern) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', start);
    std::string part = common::trim(std::string_view(pattern).substr(start, bar - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// One host entry as a pattern alternative, or nullopt for "*" (every host).
std::optional<std::string> host_alternative(const SavedPolicy& saved, const SavedRule& rule,
                                            const std::string& entry) {
  if (entry == "*") return std::nullopt;
  std::string_view name = entry;
  const bool subdomains_only = name.starts_with("*.");
  if (subdomains_only) name.remove_prefix(2);
  const NetTarget target = normalise_net_target(name);
  if (!target.host_valid) bad_rule(saved, rule, "not a host name: " + entry);
  const std::string host = escape_literal(target.host);
  if (target.host.starts_with('[')) return host;  // an IPv6 literal has no subdomains
  return subdomains_only ? "[^/?#:]+\\." + host : "(?:[^/?#:]+\\.)?" + host;
}

std::string glob_pattern(std::string_view glob) {
  std::string out;
  for (char c : glob) {
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else {
      out += escape_literal(std::string(1, c));
    }
  }
  return out;
}

// A file mask with its extension matched in any case: "report.CSV" is a csv file as much as
// "report.csv" is, and an agent must not get past "no exe files" by writing "RUN.EXE".
std::string mask_pattern(std::string_view mask) {
  const std::size_t dot = mask.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == mask.size() ||
      mask.find_first_of("*?", dot) != std::string_view::npos) {
    return glob_pattern(mask);
  }
  return glob_pattern(mask.substr(0, dot)) +
         "\\.(?i:" + escape_literal(std::string(mask.substr(dot + 1))) + ")";
}

// A folder as the user wrote it, made absolute: "~" and "~/x" in the home directory, a bare
// folder word ("Downloads") in the home directory, "tmp" as /tmp.
std::string absolute_folder(std::string_view folder) {
  const std::string home = common::home_directory();
  if (folder == "~") return home;
  if (folder.starts_with("~/")) return home + std::string(folder.substr(1));
  if (folder.starts_with('/')) return std::string(folder);
  if (folder == "tmp") return "/tmp";
  if (common::ascii_lower(folder) == "home") return home;
  return home + "/" + std::string(folder);
}

// The file types a file_write rule's text limits it to. The writer describes such a rule as
// "Write .csv, .json to ~/Downloads" (or "... to specified directories"), and that text is
// what the author read and saved, so the rule holds exactly that: the folders of its pattern,
// and only files of those types inside them. Any other text sets no limit. Extensions are
// returned without the dot, as written.
std::vector<std::string> file_types_in_text(std::string_view text) {
  static const common::Regex sentence(
      R"(^\s*write\s+(\.[a-z0-9_+-]+(?:\s*(?:,|\band\b|\bor\b)\s*\.[a-z0-9_+-]+)*)\s+to\s)",
      PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP);
  static const common::Regex extension(R"(\.([a-z0-9_+-]+))", PCRE2_CASELESS | PCRE2_UTF);
  const std::string valid = common::sanitize_utf8(text);
  common::RegexMatch m;
  if (!common::Matcher(sentence).search(valid, 0, m)) return {};
  const std::string_view list =
      std::string_view(valid).substr(m.group_start, m.group_end - m.group_start);
  std::vector<std::string> types;
  common::Matcher(extension).for_each(list, [&](const common::RegexMatch& e) {
    types.emplace_back(list.substr(e.group_start, e.group_end - e.group_start));
  });
  return types;
}

// True when the last part of `entry` is a file name with one of `types` as its extension.
bool names_file_of_type(const std::string& last, const std::vector<std::string>& types) {
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = common::ascii_lower(last.substr(dot + 1));
  return std::any_of(types.begin(), types.end(), [&](const std::string& type) {
    return common::ascii_lower(type) == extension;
  });
}

// A pattern entry narrowed to files of `types`: a folder becomes one mask per type below it,
// "*" one mask per type anywhere. An entry that is already a mask names its own file type, one
// that names a file of such a type ("~/out/report.csv") is that file, and a drive-letter path
// names nothing here; these stay as they are.
std::vector<std::string> limited_to_types(const std::string& entry,
                                          const std::vector<std::string>& types) {
  const std::size_t slash = entry.rfind('/');
  const std::string last = slash == std::string::npos ? entry : entry.substr(slash + 1);
  if (types.empty() || (entry != "*" && last.find_first_of("*?") != std::string::npos) ||
      names_file_of_type(last, types) || entry.find('\\') != std::string::npos) {
    return {entry};
  }
  std::vector<std::string> out;
  for (const auto& type : types) {
    if (entry == "*") {
      out.push_back("*." + type);
    } else {
      out.push_back(entry + (entry.back() == '/' ? "*." : "/*.") + type);
    }
  }
  return out;
}

// One path entry as a pattern alternative, or nullopt for "*" (every path).
std::optional<std::string> path_alternative(const std::string& entry) {
  if (entry == "*") return std::nullopt;
  // A drive-letter path names nothing on this system; it keeps its literal meaning.
  if (entry.find('\\') != std::string::npos) return "^" + escape_literal(entry) + "$";
  const std::size_t slash = entry.rfind('/');
  const std::string last = slash == std::string::npos ? entry : entry.substr(slash + 1);
  const bool mask = last.find_first_of("*?") != std::string::npos;
  if (mask && slash == std::string::npos) return "(?:^|/)" + mask_pattern(last) + "$";
  std::string folder = normalise_path(absolute_folder(mask ? entry.substr(0, slash) : entry));
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string below = folder == "/" ? "^/" : "^" + escape_literal(folder) + "(?:/|$)";
  if (!mask) return below;
  const std::string prefix = folder == "/" ? "^/" : "^" + escape_literal(folder) + "/";
  return prefix + "(?:.*/)?" + mask_pattern(last) + "$";
}

// A program entry as a pattern alternative, or nullopt for "*" (every program): a bare name
// is the program's last name anywhere; a path is as for files.
std::optional<std::string> program_alternative(const std::string& entry) {
  if (entry == "*") return std::nullopt;
  if (entry.find('/') == std::string::npos && entry != "~") {
    return "(?:^|/)" + glob_pattern(entry) + "$";
  }
  return path_alternative(entry);
}

// The folder an ALLOW file entry lets the agent change files in, or nullopt when it names
// every folder ("*", a file type anywhere).
std::optional<std::string> folder_of_entry(const std::string& entry) {
  if (entry == "*") return std::nullopt;
  const std::size_t slash = entry.rfind('/');
  const std::string last = slash == std::string::npos ? entry : entry.substr(slash + 1);
  const bool mask = last.find_first_of("*?") != std::string::npos;
  if (mask && slash == std::string::npos) return std::nullopt;
  std::string folder = normalise_path(absolute_folder(mask ? entry.substr(0, slash) : entry));
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A mask inside a folder name ("~/out*/x.csv") leaves the folder open below its fixed part.
  const std::size_t wild = folder.find_first_of("*?");
  if (wild != std::string::npos) {
    folder = folder.substr(0, folder.rfind('/', wild));
    if (folder.empty()) folder = "/";
  }
  return folder;
}

Verdict verdict_of(const SavedPolicy& saved, const SavedRule& rule) {
  const std::string action = common::ascii_lower(rule.action);
  if (action == "allow") return Verdict::ALLOW;
  if (action == "deny") return Verdict::DENY;
  if (action == "kill") return Verdict::KILL;
  if (action == "quarantine") return Verdict::QUARANTINE;
  bad_rule(saved, rule, "unknown action " + rule.action + " (ALLOW, DENY, KILL or QUARANTINE)");
}

struct CategoryState {
  bool has_allow = false;
  bool closed = false;  // a rule for every target has been added
};

}  // namespace

std::string_view to_string(OnViolation on_violation) {
  return on_violation == OnViolation::FREEZE ? "freeze" : "report";
}

OnViolation on_violation_from_text(std::string_view text) {
  if (text == "report") return OnViolation::REPORT;
  if (text == "freeze") return OnViolation::FREEZE;
  throw ValueError("on_violation must be \"report\" or \"freeze\", not \"" + std::string(text) +
                   "\"");
}

CompiledPolicy compile_saved_policy(const SavedPolicy& saved) {
  CompiledPolicy out;
  Policy& p = out.policy;
  p.name = saved.name;
  p.description = saved.description;
  if (!saved.version.empty()) p.version = saved.version;
  p.default_verdict = Verdict::ALLOW;
  std::map<C, CategoryState> states;
  auto add = [&](C category, std::string pattern, Verdict verdict, const std::string& text,
                 bool every_target) {
    CategoryState& state = states[category];
    if (verdict == Verdict::ALLOW) state.has_allow = true;
    state.closed = state.closed || every_target;
    p.rules.emplace_back(category, std::move(pattern), verdict, text);
  };

  // The envelope's folders: per file category that has an ALLOW list, the folders it names.
  std::map<std::string, std::vector<std::string>> allow_folders;
  bool writes_everywhere = false;
  // Whether every file_write rule so far allows whole folders or files and nothing else.
  bool writes_by_folder = true;
  // The file_write rules as added.
  struct AddedRule {
    std::string pattern;
    Verdict verdict;
    std::string text;
    bool every_target;
  };
  std::vector<AddedRule> write_rules;
  // file_read rules a run cannot hold: refusals by a mask, and allow lists.
  std::vector<std::string> reads_not_held;
  bool reads_allow_listed = false;
  // Refused to read by name: hidden in a run, so not to be written there either (a write into
  // the cover would vanish with the run).
  struct HiddenRule {
    std::string path;
    Verdict verdict;
    std::string text;
  };
  std::vector<HiddenRule> hidden_rules;

  for (const SavedRule& rule : saved.rules) {
    const std::string category = rule.category.value_or("general");
    if (category == "violation") {
      out.on_violation = OnViolation::FREEZE;
      continue;
    }
    if (category == "general") continue;
    const Verdict verdict = verdict_of(saved, rule);
    const std::string pattern_text = rule.pattern.value_or("*");
    const std::vector<std::string> entries = alternatives(pattern_text);
    if (entries.empty()) bad_rule(saved, rule, "empty pattern");
    const std::string text = rule.text && !rule.text->empty()
                                 ? *rule.text
                                 : rule.action + " " + category + " " + pattern_text;
    if (category == "net_connect" || category == "net_dns") {
      std::vector<std::string> hosts;
      bool every = false;
      for (const auto& e : entries) {
        if (auto alt = host_alternative(saved, rule, e)) {
          hosts.push_back(std::move(*alt));
        } else {
          every = true;
        }
      }
      const std::string pattern =
          every ? ".*" : kSchemePart + common::join(hosts, "|") + kAfterHost;
      // The same hosts for connections and for name lookups: a host the author refused is
      // refused however the agent reaches for it.
      for (C c : {C::NET_CONNECT, C::NET_DNS}) add(c, pattern, verdict, text, every);
      out.judges_network = true;
    } else if (category == "file_write" || category == "file_read" || category == "file_delete") {
      const std::vector<std::string> types = category == "file_write" && rule.text
                                                 ? file_types_in_text(*rule.text)
                                                 : std::vector<std::string>{};
      std::vector<std::string> paths;
      bool every = false;
      for (const auto& e : entries) {
        for (const auto& limited : limited_to_types(e, types)) {
          if (auto alt = path_alternative(limited)) {
            paths.push_back("(?:" + *alt + ")");
          } else {
            every = true;
          }
        }
      }
      const std::string pattern = every ? ".*" : common::join(paths, "|");
      add(category_from_value(category), pattern, verdict, text, every);
      if (category == "file_write") {
        write_rules.push_back({pattern, verdict, text, every});
        writes_by_folder = writes_by_folder && verdict == Verdict::ALLOW && types.empty() &&
                           std::none_of(entries.begin(), entries.end(), [](const std::string& e) {
                             return e.find_first_of("*?\\") != std::string::npos;
                           });
      }
      if (category == "file_read") {
        if (verdict == Verdict::ALLOW) {
          reads_allow_listed = true;
        } else {
          for (const auto& e : entries) {
            if (e == "*" || e.find_first_of("*?\\") != std::string::npos) {
              reads_not_held.push_back(e);
            } else if (auto path = folder_of_entry(e); path && *path != "/") {
              hidden_rules.push_back({*path, verdict, text});
              out.unreadable_paths.push_back(std::move(*path));
            } else {
              reads_not_held.push_back(e);
            }
          }
        }
      }
      if (verdict == Verdict::ALLOW && category != "file_read") {
        auto& folders = allow_folders[category];
        for (const auto& e : entries) {
          if (e.find('\\') != std::string::npos) continue;  // names nothing on this system
          if (auto folder = folder_of_entry(e)) {
            folders.push_back(std::move(*folder));
          } else {
            writes_everywhere = true;
          }
        }
      }
    } else if (category == "process_exec") {
      std::vector<std::string> programs;
      bool every = false;
      for (const auto& e : entries) {
        if (auto alt = program_alternative(e)) {
          programs.push_back("(?:" + *alt + ")");
        } else {
          every = true;
        }
        if (verdict == Verdict::ALLOW) {
          if (e == "*") {
            out.exec_folders.push_back("/");
          } else if (e.find('/') != std::string::npos || e == "~") {
            if (auto folder = folder_of_entry(e)) out.exec_folders.push_back(std::move(*folder));
          }
        }
      }
      add(C::PROCESS_EXEC, every ? ".*" : common::join(programs, "|"), verdict, text, every);
    } else if (category == "privilege_escalation") {
      std::vector<std::string> calls;
      bool every = false;
      for (const auto& e : entries) {
        if (e == "*") {
          every = true;
        } else {
          calls.push_back(escape_literal(e));
        }
      }
      add(C::PRIVILEGE_ESCALATION, every ? ".*" : "^(?:" + common::join(calls, "|") + ")\\b",
          verdict, text, every);
    } else {
      bad_rule(saved, rule,
               "unknown category " + category +
                   " (net_connect, net_dns, file_write, file_read, file_delete, process_exec, "
                   "privilege_escalation, general or violation)");
    }
  }
  // The kernel grants writing and deleting beneath a folder together: where the policy limits
  // writes to its folders, deletions are held to those folders and the ones file_delete
  // allows (deleting is a kind of writing; a policy that names no deletions allows none
  // elsewhere).
  if (!writes_everywhere && allow_folders.count("file_write") != 0) {
    const auto& writes = allow_folders["file_write"];
    const auto& deletes = allow_folders["file_delete"];
    out.write_folders_exact =
        writes_by_folder &&
        std::all_of(deletes.begin(), deletes.end(), [&](const std::string& folder) {
          return std::any_of(writes.begin(), writes.end(), [&](const std::string& w) {
            return w == "/" || folder == w || folder.starts_with(w + "/");
          });
        });
    std::vector<std::string> folders = writes;
    folders.insert(folders.end(), deletes.begin(), deletes.end());
    out.write_folders = std::move(folders);
  }

  // What the bot may not read is hidden from it in a run: writing or deleting there is refused
  // before any other rule is asked, so nothing it writes vanishes with the cover. The folders
  // it may write beneath such a path are put back in the cover as they are, and stay its to
  // write. Where a hidden path lies in the envelope's folders, the kernel's envelope no longer
  // holds the writing rule alone.
  for (auto it = hidden_rules.rbegin(); it != hidden_rules.rend(); ++it) {
    std::vector<std::string> kept;
    for (const auto& folder : out.write_folders.value_or(std::vector<std::string>{})) {
      if (folder.starts_with(it->path + "/")) {
        kept.push_back(escape_literal(folder.substr(it->path.size() + 1)) + "(?:/|$)");
      }
    }
    const std::string pattern =
        "^" + escape_literal(it->path) +
        (kept.empty() ? "(?:/|$)" : "(?:$|/(?!(?:" + common::join(kept, "|") + ")))");
    for (C c : {C::FILE_DELETE, C::FILE_WRITE}) {
      p.rules.emplace(p.rules.begin(), c, pattern, it->verdict, it->text);
    }
    for (const auto& folder : out.write_folders.value_or(std::vector<std::string>{})) {
      if (folder == "/" || it->path == folder || it->path.starts_with(folder + "/")) {
        out.write_folders_exact = false;
      }
    }
  }

  // Deleting a file is writing it away: after its own file_delete rules, a deletion meets the
  // file_write rules (a bot that may save .csv files in ~/Downloads may delete those, not the
  // user's other files there).
  for (const AddedRule& r : write_rules) {
    add(C::FILE_DELETE, r.pattern, r.verdict, r.text, r.every_target);
  }

  // In a category with an allow list, what the list does not name is refused.
  for (const auto& [category, state] : states) {
    if (!state.has_allow || state.closed) continue;
    const bool net = category == C::NET_CONNECT || category == C::NET_DNS;
    p.rules.emplace_back(category, ".*", Verdict::DENY,
                         net ? "Any other host (not allowed by the policy)"
                             : "Any other path (not allowed by the policy)");
  }
  // Keep the authored order per category but group the closing rules after their category's
  // rules: a closing rule only ever follows the rules of its own category, so appending them
  // at the end keeps every category's first-match order.

  if (!reads_not_held.empty()) {
    out.reading_not_held =
        "Reading is refused in a supervised run only for folders and files named in full "
        "(they are hidden from the bot); not held there: " +
        common::join(reads_not_held, ", ") + ".";
  }
  if (reads_allow_listed) {
    out.reading_not_held +=
        std::string(out.reading_not_held.empty() ? "" : " ") +
        "A supervised run cannot limit reading to the files a policy names: its file_read "
        "ALLOW rules are not held there (name the folders and files the bot may not read "
        "instead).";
  }
  if (!out.reading_not_held.empty()) out.warnings.push_back(out.reading_not_held);
  if (p.rules.empty()) {
    out.warnings.push_back(
        "This policy checks nothing: it names no websites, folders or file types, so nothing "
        "a bot does is judged by it. Name the websites, folders or file types the bot may use.");
  } else if (!out.judges_network) {
    out.warnings.push_back(
        "Network access is not checked: the policy names no websites (say \"no network\" to "
        "refuse every host).");
  }
  return out;
}

CompiledPolicy load_compiled_policy(const std::string& name) {
  return compile_saved_policy(load_saved_policy(name));
}

}  // namespace zelto::policy
