// Turns a free-text description of what a bot may do into a JSON policy draft holding rules, a
// warning, a suggested name, the hosts, paths and extensions found, a summary sentence and a
// confidence score. The 8-bit code unit width is defined before pcre2.h is included, because that
// header requires it. Compiled-once regexes pick out hosts, paths, file extensions and restriction
// words, and whole_matches and group_matches_lower gather each kind without duplicates.
// parse_policy_description then builds host rules, with negated_at choosing allow or block for
// each host from its clause. It adds file-write rules, a fallback for text that names nothing
// specific, and a closing violation rule. Finally it composes the summary and the score from the
// same gathered lists.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "zelto/console/policy_parser.hpp"

#include <pcre2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "authoring_regex.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

using detail::Matcher;
using detail::Regex;
using detail::RegexMatch;
using json = nlohmann::ordered_json;

// Case-insensitive, with Unicode-aware \b and \w, as a reader of the sentence would expect.
constexpr std::uint32_t kOptions = PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP;

// The host expression refuses to stop in front of "-" or ".<letter or digit>", so "shop.co.nz"
// yields no host instead of the different host "shop.co".
const Regex& DOMAIN_RE() {
  // The regex is built once, on the first call, and shared by every later call; C++ makes that
  // first construction thread-safe. Each label is 1 to 63 letters, digits or inner hyphens and
  // ends with a dot, and the last label must be one of the listed endings. So "api.github.com"
  // matches whole, while "localhost" does not match.
  static const Regex re(
      R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:com|org|net|edu|gov|io|dev|co|uk|de|fr|jp|au|ca|in|us|info|biz|app|ai|me)\b(?!-|\.[a-zA-Z0-9]))",
      kOptions);
  return re;
}

// The first branch may not start inside a word, after ":" or after "/", so the path of a URL
// ("https://example.com/api") or "and/or" is not taken for a folder.
const Regex& PATH_RE() {
  // There are three alternatives: a Unix or home-relative path, a Windows drive path such as
  // C:\data, or one of the listed folder names standing as a bare word, such as "Downloads".
  static const Regex re(
      R"((?<![\w:/])(?:~/|/[a-zA-Z])[a-zA-Z0-9/_.-]+|(?:[A-Z]:\\)[a-zA-Z0-9\\/_.-]+|\b(?:Downloads|Documents|Desktop|Home|tmp|Pictures|Recipes|Notes|Meetings)\b)",
      kOptions);
  return re;
}

const Regex& EXT_RE() {
  // The dot must sit right before the word, so "report.csv" yields "csv" while a bare "csv" does
  // not. The captured word, without its dot, is what group_matches_lower keeps.
  static const Regex re(
      R"(\.\b(csv|txt|json|pdf|html|xml|log|md|yaml|yml|xlsx|docx|png|jpg|mp3|mp4)\b)", kOptions);
  return re;
}

const Regex& FILETYPE_RE() {
  // Catches a type named in words, as in "CSV files" or "text output"; the captured type word is
  // mapped afterwards by file_type_extension.
  static const Regex re(
      R"(\b(csv|json|pdf|html|xml|yaml|yml|xlsx|docx|txt|text|markdown)\s+(?:file|document|output)s?\b)",
      kOptions);
  return re;
}

const Regex& ALLOW_VERBS() {
  // Used only when the description names no host, path or extension, to list the activities it
  // mentions in the general allow rule.
  static const Regex re(
      R"(\b(scrape|scrapes|scraping|save|saves|saving|read|reads|reading|browse|browses|browsing|download|downloads|downloading|fetch|fetches|fetching|access|accesses|accessing|write|writes|writing|visit|visits|visiting|collect|collects|collecting|crawl|crawls|crawling|parse|parses|parsing|check|checks|checking|post|posts|posting|organize|organizes|organizing|create|creates|creating|move|moves|moving|rename|renames|renaming|find|finds|finding|search|searches|searching)\b)",
      kOptions);
  return re;
}

const Regex& DENY_VERBS() {
  // A single match anywhere marks the whole description as restrictive, which adds the catch-all
  // DENY rules. "only" counts too, so "only github.com" is enough.
  static const Regex re(
      R"(\b(should\s+not|must\s+not|cannot|can\'t|shouldn\'t|mustn\'t|never|no\s+other|nothing\s+else|only|exclusively|restrict|block|deny|forbid|prevent)\b)",
      kOptions);
  return re;
}

// Where a clause begins: after a sentence mark followed by white space (or the end), after a
// line break, or after a word that turns the sentence ("github.com but never facebook.com").
const Regex& CLAUSE_MARK_RE() {
  static const Regex re(R"([.!?;](?=\s|\z)|\R|\b(?:but|except|than|only|just|besides|unless)\b)",
                        kOptions);
  return re;
}

// Words that negate the hosts named after them in the same clause.
const Regex& NEGATION_RE() {
  // The curly-apostrophe spellings are listed so that pasted text still negates. Unlike
  // DENY_VERBS, which judges the whole text, this list is applied per host within its clause.
  static const Regex re(
      "\\b(?:never|not|no|don't|dont|don\u2019t|cannot|can't|can\u2019t|won't|won\u2019t|"
      "mustn't|mustn\u2019t|shouldn't|shouldn\u2019t|avoid|block|deny|forbid|prevent|without|"
      "exclude)\\b",
      kOptions);
  return re;
}

// Maps the two type words that are not extensions themselves; every other word FILETYPE_RE can
// capture is already one, such as "csv".
std::string file_type_extension(const std::string& word) {
  if (word == "text") return "txt";
  if (word == "markdown") return "md";
  return word;
}

void add_unique(std::vector<std::string>& list, std::string value) {
  // Keeps first-seen order; a linear search is enough for the few items one description names.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A found item and the byte offset of its first appearance.
struct Found {
  std::vector<std::string> items;
  // Holds the same length and order as items, so first_offsets[i] is where items[i] first occurs.
  // A repeated value returns early, which keeps the earliest offset.
  std::vector<std::size_t> first_offsets;
  void add(std::string value, std::size_t offset) {
    if (std::find(items.begin(), items.end(), value) != items.end()) return;
    items.push_back(std::move(value));
    first_offsets.push_back(offset);
  }
};

Found whole_matches(const Regex& re, std::string_view text) {
  Found found;
  Matcher(re).for_each(text, [&](const RegexMatch& m) {
    // Stores each match's whole span together with its starting byte.
    found.add(std::string(text.substr(m.start, m.end - m.start)), m.start);
  });
  return found;
}

std::vector<std::string> group_matches_lower(const Regex& re, std::string_view text) {
  std::vector<std::string> found;
  Matcher(re).for_each(text, [&](const RegexMatch& m) {
    // Keeps the captured group lowercased, so "CSV" and "csv" count once.
    add_unique(found, common::ascii_lower(text.substr(m.group_start, m.group_end - m.group_start)));
  });
  return found;
}

// True when a negating word stands inside the clause that leads up to byte `at`.
bool negated_at(std::string_view text, std::size_t at) {
  std::size_t clause_start = 0;
  Matcher marks(CLAUSE_MARK_RE());
  RegexMatch m;
  std::size_t offset = 0;
  // Walks the clause marks from the start and keeps the end of the last one that finishes at or
  // before `at`. For "Use github.com but never facebook.com", the mark "but" sets the clause start
  // for facebook.com, while github.com keeps 0.
  while (offset < at && marks.search(text, offset, m) && m.end <= at) {
    clause_start = m.end;
    // Steps past an empty match so the next search cannot repeat at the same offset.
    offset = m.end > m.start ? m.end : m.end + 1;
  }
  Matcher negation(NEGATION_RE());
  // The text is cut at `at`, so only negations before the host count. In the example, "never" lies
  // between "but" and facebook.com, so that host is blocked. A host at offset 0 has an empty
  // clause and is never negated.
  return clause_start < at && negation.search(text.substr(0, at), clause_start, m);
}

json rule(const char* action, std::string text, const char* category, std::string pattern) {
  // Every rule carries the same five keys in this order, since ordered_json keeps insertion order,
  // and every rule starts enabled.
  json r = json::object();
  r["action"] = action;
  r["text"] = std::move(text);
  r["category"] = category;
  r["pattern"] = std::move(pattern);
  r["enabled"] = true;
  return r;
}

json violation_rule() {
  // The "*" pattern applies this rule to anything.
  return rule("KILL", "If violated: Freeze and alert you", "violation", "*");
}

// "a and b and c", or "a, b and N more" past three.
std::string host_list_text(const std::vector<std::string>& hosts) {
  // Five hosts a to e give "a, b and 3 more", while three give "a and b and c".
  if (hosts.size() > 3) {
    return hosts[0] + ", " + hosts[1] + " and " + std::to_string(hosts.size() - 2) + " more";
  }
  return common::join(hosts, " and ");
}

std::string dotted_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> dotted;
  // For example, {"csv", "md"} becomes ".csv, .md".
  for (const auto& e : extensions) dotted.push_back("." + e);
  return common::join(dotted, ", ");
}

}  // namespace

json parse_policy_description(std::string_view description) {
  const std::string text = common::sanitize_utf8(description);
  // Length is counted in UTF-8 characters of the sanitized text, not in bytes; text over the limit
  // throws before anything is parsed.
  if (common::utf8_length(text) > MAX_DESCRIPTION_CHARS) throw ValueError(DESCRIPTION_TOO_LONG);

  // Step 1: what the text names.
  const Found hosts = whole_matches(DOMAIN_RE(), text);
  const std::vector<std::string>& domains = hosts.items;
  const std::vector<std::string> paths = whole_matches(PATH_RE(), text).items;
  std::vector<std::string> extensions = group_matches_lower(EXT_RE(), text);
  for (auto& word : group_matches_lower(FILETYPE_RE(), text)) {
    add_unique(extensions, file_type_extension(word));
  }
  const bool has_restrictions = detail::regex_contains(DENY_VERBS(), text);

  // Step 2: hosts, each allowed or (when negated in its clause) blocked.
  json rules = json::array();
  json warning = nullptr;
  std::vector<std::string> allowed, blocked;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    // Each host is judged only at its first mention, so a host allowed once and negated later
    // stays allowed.
    if (negated_at(text, hosts.first_offsets[i])) {
      blocked.push_back(domains[i]);
      rules.push_back(rule("DENY", "Block " + domains[i], "net_connect", domains[i]));
    } else {
      allowed.push_back(domains[i]);
      rules.push_back(rule("ALLOW", "Access " + domains[i], "net_connect", domains[i]));
    }
  }
  // Blocking all other hosts needs both a restriction word and at least one allowed host. "never
  // facebook.com" on its own blocks that host and leaves the rest open.
  const bool deny_other_hosts = has_restrictions && !allowed.empty();
  if (deny_other_hosts) rules.push_back(rule("DENY", "All other websites", "net_connect", "*"));

  std::string suggested_name = "custom-policy";
  if (!domains.empty()) {
    const std::string& first = allowed.empty() ? domains.front() : allowed.front();
    // An allowed host is preferred, so "github.com" gives "github-policy"; when every host is
    // blocked, the first blocked one supplies the name.
    suggested_name = first.substr(0, first.find('.')) + "-policy";
  }

  // Step 3: file writes.
  if (!extensions.empty() || !paths.empty()) {
    const std::string ext_text = extensions.empty() ? "files" : dotted_extensions(extensions);
    const std::string path_text =
        paths.empty() ? "specified directories" : common::join(paths, ", ");
    rules.push_back(rule("ALLOW", "Write " + ext_text + " to " + path_text, "file_write",
                         paths.empty() ? "*" : common::join(paths, "|")));
    if (has_restrictions) rules.push_back(rule("DENY", "All other file writes", "file_write", "*"));
  }
  // Closes any non-empty rule list with the violation rule. The broad case below adds its own
  // because the list is still empty when it is reached.
  if (!rules.empty()) rules.push_back(violation_rule());

  // Step 4: nothing specific named, so the policy stays broad.
  if (domains.empty() && paths.empty() && extensions.empty()) {
    warning =
        "This policy is very broad. The more specific you are about what your bot should do, the "
        "better Zelto can protect you. Try mentioning specific websites, file types, or folder "
        "paths.";
    // For "scrape and save stuff", the allow rule reads "General activity: scrape, save".
    const std::vector<std::string> verbs = group_matches_lower(ALLOW_VERBS(), text);
    if (!verbs.empty()) {
      rules.push_back(
          rule("ALLOW", "General activity: " + common::join(verbs, ", "), "general", "*"));
    }
    rules.push_back(rule("DENY", "All unspecified activity (policy is broad)", "general", "*"));
    rules.push_back(violation_rule());
  }

  // Step 5: the summary sentence.
  std::vector<std::string> parts;
  if (!allowed.empty()) parts.push_back("allows access to " + host_list_text(allowed));
  if (!blocked.empty()) parts.push_back("blocks " + host_list_text(blocked));
  if (deny_other_hosts) parts.push_back("blocks all other websites");
  std::string ext_summary =
      !extensions.empty() ? dotted_extensions(extensions) : (!paths.empty() ? "files" : "");
  if (!ext_summary.empty()) {
    std::vector<std::string> first_paths(paths.begin(),
                                         paths.begin() + std::min<std::size_t>(paths.size(), 2));
    const std::string path_summary =
        paths.empty() ? "specified directories" : common::join(first_paths, " and ");
    parts.push_back("allows writing " + ext_summary + " to " + path_summary);
  }
  if (has_restrictions && (!paths.empty() || !extensions.empty())) {
    parts.push_back("blocks all other file writes");
  }
  if (parts.empty()) parts.push_back("provides broad monitoring (consider being more specific)");

  // Step 6: confidence.
  int confidence = 0;
  // Two or more hosts give the full 30 and each path gives 10, up to 20. For example, two hosts, a
  // restriction word, one path and an extension in text over 80 characters score 30+25+10+15+10 =
  // 90.
  if (!domains.empty()) confidence += std::min<int>(15 * static_cast<int>(domains.size()), 30);
  if (has_restrictions) confidence += 25;
  if (!paths.empty()) confidence += std::min<int>(10 * static_cast<int>(paths.size()), 20);
  if (!extensions.empty()) confidence += 15;
  if (common::utf8_length(text) > 80) confidence += 10;
  // The cap keeps the score within 0 to 100.
  confidence = std::min(confidence, 100);

  json result = json::object();
  result["rules"] = std::move(rules);
  result["warning"] = std::move(warning);
  result["suggested_name"] = suggested_name;
  result["domains"] = domains;
  result["paths"] = paths;
  result["extensions"] = extensions;
  // Parts are joined with "; ", as in "This policy allows access to github.com; blocks all other
  // websites.".
  result["summary"] = "This policy " + common::join(parts, "; ") + ".";
  result["confidence"] = confidence;
  return result;
}

}  // namespace zelto::console
