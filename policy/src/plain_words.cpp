#define PCRE2_CODE_UNIT_WIDTH 8
#include "zelto/policy/plain_words.hpp"

#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/regex.hpp"
#include "zelto/common/text.hpp"

namespace zelto::policy {
namespace {

using common::Matcher;
using common::Regex;
using common::RegexMatch;
using json = nlohmann::ordered_json;

// Case-insensitive, with Unicode-aware \b and \w, as a reader of the sentence would expect.
constexpr std::uint32_t kOptions = PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP;

// The host expression refuses to stop in front of "-" or ".<letter or digit>", so "shop.co.nz"
// yields no host instead of the different host "shop.co".
const Regex& DOMAIN_RE() {
  static const Regex re(
      R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:com|org|net|edu|gov|io|dev|co|uk|de|fr|jp|au|ca|in|us|info|biz|app|ai|me)\b(?!-|\.[a-zA-Z0-9]))",
      kOptions);
  return re;
}

// The first branch may not start inside a word, after ":" or after "/", so the path of a URL
// ("https://example.com/api") or "and/or" is not taken for a folder.
const Regex& PATH_RE() {
  static const Regex re(
      R"((?<![\w:/])(?:~/|/[a-zA-Z])[a-zA-Z0-9/_.-]+|(?:[A-Z]:\\)[a-zA-Z0-9\\/_.-]+|\b(?:Downloads|Documents|Desktop|Home|tmp|Pictures|Recipes|Notes|Meetings)\b)",
      kOptions);
  return re;
}

const Regex& EXT_RE() {
  static const Regex re(
      R"(\.\b(csv|txt|json|pdf|html|xml|log|md|yaml|yml|xlsx|docx|png|jpg|mp3|mp4)\b)", kOptions);
  return re;
}

const Regex& FILETYPE_RE() {
  static const Regex re(
      R"(\b(csv|json|pdf|html|xml|yaml|yml|xlsx|docx|txt|text|markdown)\s+(?:file|document|output)s?\b)",
      kOptions);
  return re;
}

const Regex& ALLOW_VERBS() {
  static const Regex re(
      R"(\b(scrape|scrapes|scraping|save|saves|saving|read|reads|reading|browse|browses|browsing|download|downloads|downloading|fetch|fetches|fetching|access|accesses|accessing|write|writes|writing|visit|visits|visiting|collect|collects|collecting|crawl|crawls|crawling|parse|parses|parsing|check|checks|checking|post|posts|posting|organize|organizes|organizing|create|creates|creating|move|moves|moving|rename|renames|renaming|find|finds|finding|search|searches|searching)\b)",
      kOptions);
  return re;
}

const Regex& DENY_VERBS() {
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
  static const Regex re(
      "\\b(?:never|not|no|don't|dont|don\u2019t|cannot|can't|can\u2019t|won't|won\u2019t|"
      "mustn't|mustn\u2019t|shouldn't|shouldn\u2019t|avoid|block|deny|forbid|prevent|without|"
      "exclude|protect|protects|(?:stay|keep)(?:\\s+[\\w']+){0,2}?\\s+(?:out|away)|away\\s+from|"
      "hands\\s+off)\\b",
      kOptions);
  return re;
}

std::string file_type_extension(const std::string& word) {
  if (word == "text") return "txt";
  if (word == "markdown") return "md";
  return word;
}

// A found item and the byte offset of its first appearance.
struct Found {
  std::vector<std::string> items;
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
    found.add(std::string(text.substr(m.start, m.end - m.start)), m.start);
  });
  return found;
}

// Folders as written, without the sentence punctuation that may follow them ("~/Downloads.").
Found folder_matches(std::string_view text) {
  Found found;
  Matcher(PATH_RE()).for_each(text, [&](const RegexMatch& m) {
    std::string path(text.substr(m.start, m.end - m.start));
    while (path.size() > 1 && (path.back() == '.' || path.back() == '-')) path.pop_back();
    if (path != "~" && path != "/") found.add(std::move(path), m.start);
  });
  return found;
}

Found group_matches_lower(const Regex& re, std::string_view text) {
  Found found;
  Matcher(re).for_each(text, [&](const RegexMatch& m) {
    found.add(common::ascii_lower(text.substr(m.group_start, m.group_end - m.group_start)),
              m.start);
  });
  return found;
}

// The clause that leads up to byte `at`: where it starts, and whether the turning word that
// began it is "except" (which flips the sense of what follows).
struct Clause {
  std::size_t start = 0;
  std::size_t previous_start = 0;
  std::size_t mark_start = 0;
  bool after_except = false;
};

Clause clause_at(std::string_view text, std::size_t at) {
  Clause clause;
  Matcher marks(CLAUSE_MARK_RE());
  RegexMatch m;
  std::size_t offset = 0;
  while (offset < at && marks.search(text, offset, m) && m.end <= at) {
    clause.previous_start = clause.start;
    clause.mark_start = m.start;
    clause.start = m.end;
    clause.after_except = common::ascii_lower(text.substr(m.start, m.end - m.start)) == "except";
    offset = m.end > m.start ? m.end : m.end + 1;
  }
  return clause;
}

bool negation_between(std::string_view text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  Matcher negation(NEGATION_RE());
  RegexMatch m;
  return negation.search(text.substr(0, to), from, m);
}

// Words that name what is left out: "outside (of)", "anywhere but", "other than".
#define ZELTO_EXCLUSION_WORDS \
  R"((?:outside(?:\s+of)?|anywhere\s+(?:but|except|other\s+than)|other\s+than))"

const Regex& EXCLUSION_RE() {
  static const Regex re(R"(\b)" ZELTO_EXCLUSION_WORDS R"(\s)", kOptions);
  return re;
}

// Where "outside ~/out", "outside of example.com", "anywhere but ~/out" or "other than the
// folder ~/out" begins, when the name at byte `at` is named so.
std::optional<std::size_t> named_by_exclusion(std::string_view text, std::size_t at) {
  static const Regex re(
      R"(\b)" ZELTO_EXCLUSION_WORDS
      R"(\s+(?:the\s+)?(?:(?:folders?|directory|directories|site|sites|website|websites|domain|domains)\s+)?$)",
      kOptions);
  std::size_t from = at > 64 ? at - 64 : 0;
  while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  RegexMatch m;
  if (!Matcher(re).search(text.substr(0, at), from, m)) return std::nullopt;
  return m.start;
}
#undef ZELTO_EXCLUSION_WORDS

// "Block facebook.com, allow github.com": a comma after a refused name, followed by a verb
// that allows, turns the clause around. Without a name before it the comma only lists verbs
// ("never read, write or delete ~/x") and turns nothing. Where the allowing part begins, if so.
std::optional<std::size_t> positive_turn_before(std::string_view text, std::size_t start,
                                                std::size_t at) {
  static const Regex allowing(
      R"(^,\s*(?:and\s+|but\s+|then\s+|just\s+)?(?:allow|allows|let|lets|permit|permits|use|uses|visit|visits|browse|browses|save|saves|write|writes|access|open|opens|fetch|fetches|download|downloads|go\s+to|put|puts|store|stores)\b)",
      kOptions);
  // The first name in the clause, then the last comma after it that turns: one pass each.
  if (at <= start) return std::nullopt;
  const std::string_view clause = text.substr(0, at);
  RegexMatch m;
  std::size_t first_name = at;
  if (Matcher(DOMAIN_RE()).search(clause, start, m)) first_name = m.start;
  if (Matcher(PATH_RE()).search(clause, start, m)) first_name = std::min(first_name, m.start);
  for (std::size_t comma = clause.rfind(','); comma != std::string_view::npos && comma > first_name;
       comma = comma == 0 ? std::string_view::npos : clause.rfind(',', comma - 1)) {
    if (allowing.contains(clause.substr(comma), true)) return comma + 1;
  }
  return std::nullopt;
}

// True when what is named at byte `at` is refused: a negating word stands inside its clause,
// or the clause follows "except" after one that was not negated ("anything except x"); after a
// negated one ("nothing except x", "don't ... except x") the exception is allowed.
//
// "outside" (or "anywhere but", "other than") just before the name turns it around: "never write
// outside ~/out" refuses everything but ~/out, so ~/out itself is allowed.
bool negated_at(std::string_view text, std::size_t at) {
  if (const auto exclusion = named_by_exclusion(text, at)) {
    return !negation_between(text, clause_at(text, *exclusion).start, *exclusion);
  }
  const Clause clause = clause_at(text, at);
  if (const auto turn = positive_turn_before(text, clause.start, at)) {
    return negation_between(text, *turn, at);
  }
  const bool negated = negation_between(text, clause.start, at);
  if (!clause.after_except) return negated;
  const bool before = negation_between(text, clause.previous_start, clause.mark_start);
  return before ? negated : !negated;
}

// Phrases that refuse every host: "no network", "no internet (access)", "offline", "never go
// online", "without network".
const Regex& NO_NETWORK_RE() {
  static const Regex re(
      R"(\b(?:(?:no|without|never\s+use\s+the)\s+(?:network|internet|web)(?:\s+access)?|offline|never\s+go\s+online|not?\s+online|stay\s+off\s?line)\b)",
      kOptions);
  return re;
}

// Every file write refused: "no file writes", "deny all writes", "read-only", "never write
// any files", "must not modify anything".
const Regex& NO_WRITES_RE() {
  static const Regex re(
      "\\b(?:no|deny|block|forbid|prevent|disallow)\\s+(?:all\\s+|any\\s+)?(?:file\\s+)?"
      "(?:writes|writing)\\b|\\bread[- ]only\\b|\\b(?:never|not|no|don't|dont|don\u2019t|"
      "mustn't|mustn\u2019t|cannot|can't|can\u2019t)\\s+(?:write|save|modify|change|create)\\s+"
      "(?:any\\s+|to\\s+any\\s+)?(?:files?|anything|to\\s+disk)\\b"
      "(?!\\s+(?:anywhere|outside|other\\s+than|except|but|elsewhere))",
      kOptions);
  return re;
}

// Every deletion refused: "don't delete anything", "never remove any files", "no deletions".
const Regex& NO_DELETES_RE() {
  static const Regex re(
      "\\b(?:(?:never|not|no|don't|dont|don\u2019t|mustn't|mustn\u2019t|cannot|can't|can\u2019t)\\s+"
      "(?:delete|remove|erase|wipe)\\s+(?:any\\s+)?(?:files?|anything|folders?)|no\\s+"
      "(?:file\\s+)?(?:deletions|deleting))\\b",
      kOptions);
  return re;
}

// The verb that says what is done to a folder named after it in its clause: reading ("never
// read ~/.ssh", "stay out of", "don't touch"), deleting ("don't delete anything in ~/Photos") or
// writing ("never write to", "don't save in"). Group 1 holds a reading verb, group 2 (by its
// text) tells deleting from writing.
const Regex& FOLDER_VERB_RE() {
  static const Regex re(
      R"(\b(?:(read|reads|reading|open|opens|opening|view|views|look|looks|looking|access|accesses|accessing|see|touch|touches|touching|enter|enters|list|lists|browse|browses|snoop|out\s+of|away\s+from|hands\s+off)|write|writes|writing|save|saves|saving|store|stores|put|puts|modify|modifies|change|changes|delete|deletes|deleting|remove|removes|removing|erase|erases|wipe|wipes|create|creates|download|downloads|move|moves|rename|renames)\b)",
      kOptions);
  return re;
}

enum class FolderUse { read, write, remove };

// A folder refused by what follows its name: "~/.ssh is off limits", "leave ~/Photos alone",
// "~/.aws must stay private" (not even read), "keep ~/Documents safe", "~/src is read-only"
// (not written).
std::optional<FolderUse> refused_after(std::string_view text, std::size_t end) {
  static const Regex re(
      R"(^[\s,]*(?:(?:folder|directory|dir)\b[\s,]*)?(?:(?:is|are|stays?|remains?|must|should|has\s+to|have\s+to|to)\s+)*(?:(?:be|stay|remain|kept|left)\s+)?(?:(off[- ]limits|private|alone|hidden|secret)|safe|protected|untouched|read[- ]only)\b)",
      kOptions);
  if (end > text.size()) return std::nullopt;
  RegexMatch m;
  if (!Matcher(re).search(text.substr(end), 0, m)) return std::nullopt;
  return m.group_end > m.group_start ? FolderUse::read : FolderUse::write;
}

FolderUse folder_use(std::string_view verb) {
  const std::string v = common::ascii_lower(verb);
  for (const char* stem : {"delet", "remov", "eras", "wipe"}) {
    if (v.starts_with(stem)) return FolderUse::remove;
  }
  return FolderUse::write;
}

// A program start refused by name: "don't run curl or wget", "never use sudo". The list after
// the verb is read word by word, and only the programs below count.
const Regex& RUN_LIST_RE() {
  static const Regex re(
      R"(\b(?:run|runs|running|execute|executes|executing|use|uses|using|call|calls|calling|start|starts|starting|launch|launches|launching|invoke|invokes)\s+((?:[a-z0-9][a-z0-9._+-]*)(?:\s*(?:,|\bor\b|\band\b|\bnor\b)\s*(?:[a-z0-9][a-z0-9._+-]*))*))",
      kOptions);
  return re;
}

bool known_program(std::string_view word) {
  static constexpr std::string_view kPrograms[] = {
      "curl",  "wget",    "nc",      "ncat",    "netcat",  "socat",  "telnet",    "ssh",
      "scp",   "sftp",    "rsync",   "ftp",     "sudo",    "su",     "doas",      "pkexec",
      "rm",    "dd",      "mkfs",    "shred",   "chmod",   "chown",  "crontab",   "systemctl",
      "kill",  "pkill",   "killall", "python",  "python3", "perl",   "ruby",      "node",
      "php",   "bash",    "sh",      "zsh",     "git",     "docker", "podman",    "pip",
      "pip3",  "npm",     "npx",     "apt",     "apt-get", "yum",    "dnf",       "brew",
      "nmap",  "tcpdump", "gcc",     "make",    "java",    "go",     "powershell"};
  return std::find(std::begin(kPrograms), std::end(kPrograms), word) != std::end(kPrograms);
}

const Regex& DOWNLOAD_RE() {
  static const Regex re(R"(\bdownload(?:s|ing)?\b)", kOptions);
  return re;
}

json rule(const char* action, std::string text, const char* category, std::string pattern) {
  json r = json::object();
  r["action"] = action;
  r["text"] = std::move(text);
  r["category"] = category;
  r["pattern"] = std::move(pattern);
  r["enabled"] = true;
  return r;
}

json violation_rule() {
  return rule("KILL", "If violated: Freeze and alert you", "violation", "*");
}

// "a and b and c", or "a, b and N more" past three.
std::string host_list_text(const std::vector<std::string>& hosts) {
  if (hosts.size() > 3) {
    return hosts[0] + ", " + hosts[1] + " and " + std::to_string(hosts.size() - 2) + " more";
  }
  return common::join(hosts, " and ");
}

std::string dotted_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> dotted;
  for (const auto& e : extensions) dotted.push_back("." + e);
  return common::join(dotted, ", ");
}

// Splits found items into the allowed and the refused ones.
void split_by_negation(std::string_view text, const Found& found, std::vector<std::string>& allowed,
                       std::vector<std::string>& refused) {
  for (std::size_t i = 0; i < found.items.size(); ++i) {
    (negated_at(text, found.first_offsets[i]) ? refused : allowed).push_back(found.items[i]);
  }
}

// True when `narrow` is a subdomain of `broad` ("gist.github.com" of "github.com"), in any case.
bool subdomain_of(const std::string& narrow, const std::string& broad) {
  return narrow.size() > broad.size() && narrow.ends_with(broad) &&
         narrow[narrow.size() - broad.size() - 1] == '.';
}

// The order in which host rules are written. Compiled rules are tried first match first, so a
// host refused inside an allowed one ("only github.com, never gist.github.com"), or allowed
// inside a refused one, must come before the broader rule or it would never be reached. Every
// such pair is put narrower first; otherwise the order of appearance stays.
std::vector<std::size_t> narrower_first(const std::vector<std::string>& hosts,
                                        const std::vector<bool>& allowed) {
  const std::size_t n = hosts.size();
  std::vector<std::string> lower;
  for (const auto& h : hosts) lower.push_back(common::ascii_lower(h));
  // before[i][j]: rule i must be written before rule j. Being a subdomain is a strict order, so
  // there are no cycles.
  std::vector<std::vector<bool>> before(n, std::vector<bool>(n, false));
  std::vector<std::size_t> waiting_for(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (allowed[i] != allowed[j] && subdomain_of(lower[i], lower[j])) {
        before[i][j] = true;
        ++waiting_for[j];
      }
    }
  }
  std::vector<std::size_t> order;
  std::vector<bool> written(n, false);
  while (order.size() < n) {
    std::size_t next = 0;
    while (written[next] || waiting_for[next] != 0) ++next;
    written[next] = true;
    order.push_back(next);
    for (std::size_t j = 0; j < n; ++j) {
      if (before[next][j]) --waiting_for[j];
    }
  }
  return order;
}

}  // namespace

json parse_policy_description(std::string_view description) {
  const std::string text = common::sanitize_utf8(description);
  if (common::utf8_length(text) > MAX_DESCRIPTION_CHARS) throw ValueError(DESCRIPTION_TOO_LONG);

  // Step 1: what the text names.
  const Found hosts = whole_matches(DOMAIN_RE(), text);
  const std::vector<std::string>& domains = hosts.items;
  const Found folders = folder_matches(text);
  const std::vector<std::string>& paths = folders.items;
  Found extension_words = group_matches_lower(EXT_RE(), text);
  const Found type_words = group_matches_lower(FILETYPE_RE(), text);
  for (std::size_t i = 0; i < type_words.items.size(); ++i) {
    extension_words.add(file_type_extension(type_words.items[i]), type_words.first_offsets[i]);
  }
  const std::vector<std::string>& extensions = extension_words.items;
  // "Nothing outside example.com" restricts as "only example.com" does.
  const bool has_restrictions =
      DENY_VERBS().contains(text, true) || EXCLUSION_RE().contains(text, true);
  bool no_network = false;
  Matcher(NO_NETWORK_RE()).for_each(text, [&](const RegexMatch&) { no_network = true; });
  // "download" as a verb; the folder word ("never write to ~/Downloads") is a folder.
  auto inside_folder = [&](std::size_t at) {
    for (std::size_t i = 0; i < folders.items.size(); ++i) {
      const std::size_t start = folders.first_offsets[i];
      if (at >= start && at < start + folders.items[i].size()) return true;
    }
    return false;
  };
  bool no_downloads = false;
  Matcher(DOWNLOAD_RE()).for_each(text, [&](const RegexMatch& m) {
    no_downloads = no_downloads || (!inside_folder(m.start) && negated_at(text, m.start));
  });
  bool no_writes = false;
  Matcher(NO_WRITES_RE()).for_each(text, [&](const RegexMatch&) { no_writes = true; });
  bool no_deletes = false;
  Matcher(NO_DELETES_RE()).for_each(text, [&](const RegexMatch&) { no_deletes = true; });
  // Programs the text refuses to let the bot start.
  Found refused_programs;
  Matcher(RUN_LIST_RE()).for_each(text, [&](const RegexMatch& m) {
    if (!negated_at(text, m.start)) return;
    const std::string list = common::ascii_lower(text.substr(m.group_start, m.group_end - m.group_start));
    for (std::string word : common::split_whitespace(list)) {
      while (!word.empty() && word.back() == ',') word.pop_back();
      if (known_program(word)) refused_programs.add(word, m.start);
    }
  });

  // Step 2: hosts, each allowed or (when negated in its clause) blocked.
  json rules = json::array();
  json warning = nullptr;
  std::vector<std::string> allowed, blocked;
  std::vector<bool> host_allowed;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    const bool refused = negated_at(text, hosts.first_offsets[i]);
    (refused ? blocked : allowed).push_back(domains[i]);
    host_allowed.push_back(!refused);
  }
  for (const std::size_t i : narrower_first(domains, host_allowed)) {
    rules.push_back(host_allowed[i]
                        ? rule("ALLOW", "Access " + domains[i], "net_connect", domains[i])
                        : rule("DENY", "Block " + domains[i], "net_connect", domains[i]));
  }
  const bool deny_other_hosts = (has_restrictions && !allowed.empty()) || no_network;
  if (no_network) {
    rules.push_back(rule("DENY", allowed.empty() ? "No network access" : "All other websites",
                         "net_connect", "*"));
  } else if (deny_other_hosts) {
    rules.push_back(rule("DENY", "All other websites", "net_connect", "*"));
  }

  std::string suggested_name = "custom-policy";
  if (!domains.empty()) {
    const std::string& first = allowed.empty() ? domains.front() : allowed.front();
    suggested_name = first.substr(0, first.find('.')) + "-policy";
  }

  // Step 3: file writes. Refused folders and file types come first, so an allowed folder
  // never lets through what the text refused inside it.
  std::vector<std::string> allowed_paths, blocked_paths, allowed_exts, blocked_exts;
  split_by_negation(text, folders, allowed_paths, blocked_paths);
  std::vector<std::optional<FolderUse>> refused_by_what_follows;
  for (std::size_t i = 0; i < folders.items.size(); ++i) {
    refused_by_what_follows.push_back(
        refused_after(text, folders.first_offsets[i] + folders.items[i].size()));
    if (refused_by_what_follows.back()) {
      std::erase(allowed_paths, folders.items[i]);
      if (std::find(blocked_paths.begin(), blocked_paths.end(), folders.items[i]) ==
          blocked_paths.end()) {
        blocked_paths.push_back(folders.items[i]);
      }
    }
  }
  split_by_negation(text, extension_words, allowed_exts, blocked_exts);
  // A refused folder is refused for reading when the last verb before it in its clause reads
  // ("never read ~/.ssh"); the shield then hides it, so it cannot be written either.
  // `refused`: of the verbs that refuse a folder ("never read, write or delete ~/x") reading is
  // the widest, since a folder it may not read is hidden whole; otherwise the last verb counts.
  const auto use_of = [&](const std::string& path, bool refused) {
    const auto index = static_cast<std::size_t>(
        std::find(folders.items.begin(), folders.items.end(), path) - folders.items.begin());
    if (const auto after = refused_by_what_follows[index]) return *after;
    const auto at = folders.first_offsets[index];
    FolderUse use = FolderUse::write;
    bool any_read = false;  // a reading verb after the clause's last refusing word
    const std::string clause = text.substr(0, at).substr(clause_at(text, at).start);
    std::size_t refusal = 0;
    Matcher(NEGATION_RE()).for_each(clause, [&](const RegexMatch& m) { refusal = m.start; });
    Matcher(FOLDER_VERB_RE()).for_each(clause, [&](const RegexMatch& m) {
      const bool reads = m.group_end > m.group_start;
      any_read = any_read || (reads && m.start >= refusal);
      use = reads ? FolderUse::read
                  : folder_use(std::string_view(clause).substr(m.start, m.end - m.start));
    });
    return refused && any_read ? FolderUse::read : use;
  };
  // A folder the bot only reads ("it reads ~/Pictures and writes into ~/Pictures/sorted") is no
  // place to write when the text names one to write to: reading needs no rule. With no other
  // folder named, the folders stay the write rule's, which keeps the bot's writes there.
  std::vector<std::string> written_paths = allowed_paths;
  std::erase_if(written_paths,
                [&](const std::string& path) { return use_of(path, false) == FolderUse::read; });
  if (!written_paths.empty()) allowed_paths = std::move(written_paths);
  std::vector<std::string> unreadable_paths, unwritable_paths, undeletable_paths;
  for (const auto& path : blocked_paths) {
    const FolderUse use = use_of(path, true);
    (use == FolderUse::read     ? unreadable_paths
     : use == FolderUse::remove ? undeletable_paths
                                : unwritable_paths)
        .push_back(path);
  }
  for (const auto& path : unreadable_paths) {
    rules.push_back(rule("DENY", "Block reading " + path, "file_read", path));
  }
  for (const auto& path : undeletable_paths) {
    rules.push_back(rule("DENY", "Block deleting in " + path, "file_delete", path));
  }
  for (const auto& path : unwritable_paths) {
    rules.push_back(rule("DENY", "Block writes to " + path, "file_write", path));
  }
  if (!refused_programs.items.empty()) {
    rules.push_back(rule("DENY", "Never run " + common::join(refused_programs.items, ", "),
                         "process_exec", common::join(refused_programs.items, "|")));
  }
  if (no_deletes && undeletable_paths.empty()) {
    rules.push_back(rule("DENY", "No file deletions", "file_delete", "*"));
  }
  for (const auto& ext : blocked_exts) {
    rules.push_back(rule("DENY", "Block ." + ext + " files", "file_write", "*." + ext));
  }
  if (no_downloads) rules.push_back(rule("DENY", "No downloads", "file_write", "*"));
  if (!no_downloads && (!allowed_exts.empty() || !allowed_paths.empty())) {
    const std::string ext_text = allowed_exts.empty() ? "files" : dotted_extensions(allowed_exts);
    const std::string path_text =
        allowed_paths.empty() ? "specified directories" : common::join(allowed_paths, ", ");
    rules.push_back(rule("ALLOW", "Write " + ext_text + " to " + path_text, "file_write",
                         allowed_paths.empty() ? "*" : common::join(allowed_paths, "|")));
    if (has_restrictions || no_writes) {
      rules.push_back(rule("DENY", "All other file writes", "file_write", "*"));
    }
  } else if (no_writes && !no_downloads) {
    rules.push_back(rule("DENY", "No file writes", "file_write", "*"));
  }
  if (!rules.empty()) rules.push_back(violation_rule());

  // Step 4: nothing specific named, so the policy stays broad.
  if (domains.empty() && paths.empty() && extensions.empty() && !no_network && !no_downloads &&
      !no_writes && !no_deletes && refused_programs.items.empty()) {
    warning =
        "This policy is very broad. The more specific you are about what your bot should do, the "
        "better Zelto can protect you. Try mentioning specific websites, file types, or folder "
        "paths.";
    const std::vector<std::string> verbs = group_matches_lower(ALLOW_VERBS(), text).items;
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
  if (no_network && allowed.empty()) {
    parts.push_back("blocks all network access");
  } else if (deny_other_hosts) {
    parts.push_back("blocks all other websites");
  }
  if (!unreadable_paths.empty()) parts.push_back("blocks reading " + host_list_text(unreadable_paths));
  if (!undeletable_paths.empty()) {
    parts.push_back("blocks deleting in " + host_list_text(undeletable_paths));
  }
  if (!unwritable_paths.empty()) {
    parts.push_back("blocks writing to " + host_list_text(unwritable_paths));
  }
  if (!refused_programs.items.empty()) {
    parts.push_back("blocks running " + host_list_text(refused_programs.items));
  }
  if (no_deletes && undeletable_paths.empty()) parts.push_back("blocks deleting files");
  if (!blocked_exts.empty()) parts.push_back("blocks writing " + dotted_extensions(blocked_exts));
  if (no_downloads) parts.push_back("blocks all downloads");
  std::string ext_summary = !allowed_exts.empty() ? dotted_extensions(allowed_exts)
                                                  : (!allowed_paths.empty() ? "files" : "");
  if (!ext_summary.empty() && !no_downloads) {
    std::vector<std::string> first_paths(
        allowed_paths.begin(),
        allowed_paths.begin() + std::min<std::size_t>(allowed_paths.size(), 2));
    const std::string path_summary =
        allowed_paths.empty() ? "specified directories" : common::join(first_paths, " and ");
    parts.push_back("allows writing " + ext_summary + " to " + path_summary);
    if (has_restrictions || no_writes) parts.push_back("blocks all other file writes");
  } else if (no_writes && !no_downloads) {
    parts.push_back("blocks all file writes");
  }
  if (parts.empty()) parts.push_back("provides broad monitoring (consider being more specific)");

  // Step 6: confidence.
  int confidence = 0;
  if (!domains.empty()) confidence += std::min<int>(15 * static_cast<int>(domains.size()), 30);
  if (has_restrictions) confidence += 25;
  if (!paths.empty()) confidence += std::min<int>(10 * static_cast<int>(paths.size()), 20);
  if (!extensions.empty()) confidence += 15;
  if (common::utf8_length(text) > 80) confidence += 10;
  confidence = std::min(confidence, 100);

  json result = json::object();
  result["rules"] = std::move(rules);
  result["warning"] = std::move(warning);
  result["suggested_name"] = suggested_name;
  result["domains"] = domains;
  result["paths"] = paths;
  result["extensions"] = extensions;
  result["summary"] = "This policy " + common::join(parts, "; ") + ".";
  result["confidence"] = confidence;
  return result;
}

}  // namespace zelto::policy
