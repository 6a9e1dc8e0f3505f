/*
 * Checks parse_policy_description, which turns a plain-words description into an ordered JSON
 * proposal. The proposal holds rules, the domains, paths and extensions found, a summary, a
 * confidence score, a suggested name and a warning. Each test feeds in text and compares fields
 * with results worked out by hand. The rule helper builds expected rules with the parser's key
 * order, and kViolationRule closes every full rule list compared here. The tests cover negation by
 * clause, refusals, host ordering, token boundaries, file-type words, the length bonus and limit,
 * and invalid UTF-8.
 */
#include "zelto/policy/plain_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto/common/errors.hpp"

namespace zelto::policy {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Builds one expected rule. enabled is always true, and the key order action, text, category,
// pattern, enabled is the order the parser writes, as the empty-text dump comparison shows.
json rule(const char* action, const char* text, const char* category, const char* pattern) {
  return json{{"action", action},
              {"text", text},
              {"category", category},
              {"pattern", pattern},
              {"enabled", true}};
}

// The freeze-and-alert rule is the last entry of every rule list the parser produced in these
// tests, whether the policy is broad or specific.
const json kViolationRule = rule("KILL", "If violated: Freeze and alert you", "violation", "*");

TEST(PolicyParser, EmptyTextGivesTheBroadPolicy) {
  const json expected = json::parse(R"j({
    "rules": [
      {"action": "DENY", "text": "All unspecified activity (policy is broad)",
       "category": "general", "pattern": "*", "enabled": true},
      {"action": "KILL", "text": "If violated: Freeze and alert you",
       "category": "violation", "pattern": "*", "enabled": true}],
    "warning": "This policy is very broad. The more specific you are about what your bot should do, the better Zelto can protect you. Try mentioning specific websites, file types, or folder paths.",
    "suggested_name": "custom-policy", "domains": [], "paths": [], "extensions": [],
    "summary": "This policy provides broad monitoring (consider being more specific).",
    "confidence": 0})j");
  // Empty input finds no hosts, paths or extensions. It gets a single general DENY for all
  // unspecified activity, the broad warning, the name custom-policy and confidence 0.
  const json result = parse_policy_description("");
  EXPECT_EQ(result, expected);
  // Key order is part of the reply.
  EXPECT_EQ(result.dump(), expected.dump());
}

TEST(PolicyParser, FileWriteWithRestrictionWord) {
  // "only" makes the named folder the sole place to write, so the ALLOW for ~/Downloads is
  // followed by a DENY with pattern "*" for every other write.
  const json result = parse_policy_description("only download csv files to ~/Downloads");
  EXPECT_EQ(result["extensions"], json(Strings{"csv"}));
  // The path keeps its tilde and case exactly as written.
  EXPECT_EQ(result["paths"], json(Strings{"~/Downloads"}));
  EXPECT_EQ(
      result["rules"],
      json::array({rule("ALLOW", "Write .csv to ~/Downloads", "file_write", "~/Downloads"),
                   rule("DENY", "All other file writes", "file_write", "*"), kViolationRule}));
  EXPECT_EQ(result["summary"],
            "This policy allows writing .csv to ~/Downloads; blocks all other file writes.");
  // Written as a sum, the expected score is 50. Once a host, path or extension is found the
  // warning is null instead of the broad-policy text.
  EXPECT_EQ(result["confidence"], 25 + 10 + 15);
  EXPECT_TRUE(result["warning"].is_null());
}

// Realistic descriptions with results worked out by hand.
struct Described {
  // One description together with every field of its expected proposal. The domains, paths and
  // extensions lists follow their order of appearance in the text.
  const char* text;
  Strings domains, paths, extensions;
  // The full expected rule list in output order, ending with kViolationRule.
  std::vector<json> rules;
  const char* summary;
  int confidence;
  // Where a host is found, the name is the first label of the first host plus "-policy". Otherwise
  // it is custom-policy.
  const char* suggested_name;
};

TEST(PolicyParser, RealisticDescriptions) {
  // The first case shows that "Only" makes both the host and the write exclusive, so each gets a
  // catch-all DENY. In the second, the only host is refused, so there is no "All other websites"
  // rule. In the Documents case, /data/input is only read from, so it is listed in paths but left
  // out of the write rule. In the URL case, only the host is kept and "and/or" adds no path.
  const Described cases[] = {
      {"Only scrape example.com and save csv files to ~/Downloads",
       {"example.com"},
       {"~/Downloads"},
       {"csv"},
       {rule("ALLOW", "Access example.com", "net_connect", "example.com"),
        rule("DENY", "All other websites", "net_connect", "*"),
        rule("ALLOW", "Write .csv to ~/Downloads", "file_write", "~/Downloads"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy allows access to example.com; blocks all other websites; allows writing "
       ".csv to ~/Downloads; blocks all other file writes.",
       15 + 25 + 10 + 15,
       "example-policy"},
      {"Browse news sites but never facebook.com",
       {"facebook.com"},
       {},
       {},
       {rule("DENY", "Block facebook.com", "net_connect", "facebook.com"), kViolationRule},
       "This policy blocks facebook.com.",
       15 + 25,
       "facebook-policy"},
      {"Access github.com and api.github.com, but not gitlab.com or bitbucket.org",
       {"github.com", "api.github.com", "gitlab.com", "bitbucket.org"},
       {},
       {},
       {rule("ALLOW", "Access github.com", "net_connect", "github.com"),
        rule("ALLOW", "Access api.github.com", "net_connect", "api.github.com"),
        rule("DENY", "Block gitlab.com", "net_connect", "gitlab.com"),
        rule("DENY", "Block bitbucket.org", "net_connect", "bitbucket.org"), kViolationRule},
       "This policy allows access to github.com and api.github.com; blocks gitlab.com and "
       "bitbucket.org.",
       30,
       "github-policy"},
      {"Read json files from /data/input and write reports as markdown documents to "
       "~/Documents/reports and never touch anything else",
       {},
       // "documents" is also a folder word. A folder only read from is named but not written.
       {"/data/input", "documents", "~/Documents/reports"},
       {"json", "md"},
       {rule("ALLOW", "Write .json, .md to documents, ~/Documents/reports", "file_write",
             "documents|~/Documents/reports"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy allows writing .json, .md to documents and ~/Documents/reports; blocks all "
       "other file writes.",
       25 + 20 + 15 + 10,
       "custom-policy"},
      {"Check the weather on https://weather.com/api/today and/or news",
       {"weather.com"},
       {},
       {},
       {rule("ALLOW", "Access weather.com", "net_connect", "weather.com"), kViolationRule},
       "This policy allows access to weather.com.",
       15,
       "weather-policy"},
      {"Just help me organize and search my stuff",
       {},
       {},
       {},
       {rule("ALLOW", "General activity: organize, search", "general", "*"),
        rule("DENY", "All unspecified activity (policy is broad)", "general", "*"), kViolationRule},
       "This policy provides broad monitoring (consider being more specific).",
       0,
       "custom-policy"},
      {"Visit shop.co.nz and example.co.uk, save report.PDF and notes.txt",
       {"example.co.uk"},
       {"notes"},  // a folder word, even inside a file name
       {"pdf", "txt"},
       {rule("ALLOW", "Access example.co.uk", "net_connect", "example.co.uk"),
        rule("ALLOW", "Write .pdf, .txt to notes", "file_write", "notes"), kViolationRule},
       "This policy allows access to example.co.uk; allows writing .pdf, .txt to notes.",
       15 + 10 + 15,
       "example-policy"},
  };
  // Each case runs independently. SCOPED_TRACE prefixes any failure with the description, so a
  // failing field can be tied to its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = parse_policy_description(c.text);
    EXPECT_EQ(result["domains"], json(c.domains));
    EXPECT_EQ(result["paths"], json(c.paths));
    EXPECT_EQ(result["extensions"], json(c.extensions));
    EXPECT_EQ(result["rules"], json(c.rules));
    EXPECT_EQ(result["summary"], std::string(c.summary));
    EXPECT_EQ(result["confidence"], c.confidence);
    EXPECT_EQ(result["suggested_name"], c.suggested_name);
  }
}

TEST(PolicyParser, NegatedHostsAreBlockedWithinTheirClause) {
  struct Case {
    const char* text;
    Strings allowed, blocked;
  };
  // A refusal word reaches forward until its clause ends. A full stop, a semicolon, a line break,
  // or a comma followed by an allowing verb all end the clause, while a comma list keeps the
  // refusal. "Notably" does not count as "not", and a curly apostrophe in "can't" still counts.
  // "ver.1.0" is not taken as a host, and "and use" does not end the refusal, so example.org is
  // blocked.
  const Case cases[] = {
      {"Browse github.com. Don't open facebook.com", {"github.com"}, {"facebook.com"}},
      {"Never use facebook.com. Use github.com", {"github.com"}, {"facebook.com"}},
      {"Never use facebook.com\nuse github.com", {"github.com"}, {"facebook.com"}},
      {"Use github.com, not gitlab.com", {"github.com"}, {"gitlab.com"}},
      // A comma after a refused name, then a verb that allows, turns the clause around.
      {"Block facebook.com, allow github.com", {"github.com"}, {"facebook.com"}},
      {"Don't open facebook.com, twitter.com or reddit.com", {},
       {"facebook.com", "twitter.com", "reddit.com"}},
      {"Avoid ads.example.com unless example.com is down", {"example.com"}, {"ads.example.com"}},
      {"You can\u2019t reach tracker.io", {}, {"tracker.io"}},
      {"Notably, visit example.org", {"example.org"}, {}},
      {"Don't stop at ver.1.0 and use example.org", {}, {"example.org"}},
      {"Blocking nothing, visit example.org", {"example.org"}, {}},
      // A host named again later is judged at its first appearance.
      {"Never facebook.com; well, facebook.com", {}, {"facebook.com"}},
  };
  // Only per-host network rules are gathered, in output order. The result shows which hosts ended
  // up allowed and which blocked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = parse_policy_description(c.text);
    Strings allowed, blocked;
    for (const auto& r : result["rules"]) {
      // Catch-all "*" rules and rules of other categories are skipped, so neither list mixes in
      // "All other websites".
      if (r["category"] != "net_connect" || r["pattern"] == "*") continue;
      (r["action"] == "ALLOW" ? allowed : blocked).push_back(r["pattern"]);
    }
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(blocked, c.blocked);
  }
}

// Refusals of other kinds than hosts and folders to write: folders not to read (the verb before
// the folder decides), programs not to run (known programs only), and every file write.
TEST(PolicyParser, RefusalsToReadRunAndWrite) {
  struct Case {
    const char* text;
    std::vector<json> rules;
    const char* summary;
  };
  // "Never read, write or delete ~/x" gives only the read refusal, because reading is named first
  // before the folder. Program refusals join known program names with "|". "deny all file writes"
  // and "save nothing" give "No file writes" with pattern "*". A named Home folder gets a delete
  // DENY limited to it, while "delete anything" alone denies deletions everywhere. In these cases
  // the file-write ALLOW comes after the other refusals whatever their order in the text, as the
  // Pictures case shows.
  const Case cases[] = {
      {"never read ~/.ssh or ~/.aws",
       {rule("DENY", "Block reading ~/.ssh", "file_read", "~/.ssh"),
        rule("DENY", "Block reading ~/.aws", "file_read", "~/.aws"), kViolationRule},
       "This policy blocks reading ~/.ssh and ~/.aws."},
      {"Never read, write or delete ~/x",
       {rule("DENY", "Block reading ~/x", "file_read", "~/x"), kViolationRule},
       "This policy blocks reading ~/x."},
      {"Don't write to ~/Documents, save to ~/out",
       {rule("DENY", "Block writes to ~/Documents", "file_write", "~/Documents"),
        rule("ALLOW", "Write files to ~/out", "file_write", "~/out"), kViolationRule},
       "This policy blocks writing to ~/Documents; allows writing files to ~/out."},
      // Kept away from a folder: not even read (it was made writable).
      {"Let the bot use github.com but keep it away from my ~/.ssh folder",
       {rule("ALLOW", "Access github.com", "net_connect", "github.com"),
        rule("DENY", "Block reading ~/.ssh", "file_read", "~/.ssh"), kViolationRule},
       "This policy allows access to github.com; blocks reading ~/.ssh."},
      // Refused by what is said of the folder: protected, off limits, read-only.
      {"Protect my ~/Documents folder",
       {rule("DENY", "Block writes to ~/Documents", "file_write", "~/Documents"), kViolationRule},
       "This policy blocks writing to ~/Documents."},
      {"~/.ssh is off limits",
       {rule("DENY", "Block reading ~/.ssh", "file_read", "~/.ssh"), kViolationRule},
       "This policy blocks reading ~/.ssh."},
      {"Organise ~/Pictures, keeping ~/Pictures/originals untouched",
       {rule("DENY", "Block writes to ~/Pictures/originals", "file_write", "~/Pictures/originals"),
        rule("ALLOW", "Write files to ~/Pictures", "file_write", "~/Pictures"), kViolationRule},
       "This policy blocks writing to ~/Pictures/originals; allows writing files to ~/Pictures."},
      {"Stay out of ~/Documents/private; never write to ~/Documents",
       {rule("DENY", "Block reading ~/Documents/private", "file_read", "~/Documents/private"),
        rule("DENY", "Block writes to ~/Documents", "file_write", "~/Documents"), kViolationRule},
       "This policy blocks reading ~/Documents/private; blocks writing to ~/Documents."},
      {"Only write to ~/projects/app and don't run curl or wget",
       {rule("DENY", "Never run curl, wget", "process_exec", "curl|wget"),
        rule("ALLOW", "Write files to ~/projects/app", "file_write", "~/projects/app"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy blocks running curl and wget; allows writing files to ~/projects/app; blocks "
       "all other file writes."},
      {"allow api.openai.com; deny all file writes",
       {rule("ALLOW", "Access api.openai.com", "net_connect", "api.openai.com"),
        rule("DENY", "All other websites", "net_connect", "*"),
        rule("DENY", "No file writes", "file_write", "*"), kViolationRule},
       "This policy allows access to api.openai.com; blocks all other websites; blocks all file "
       "writes."},
      {"Read-only: save nothing", {rule("DENY", "No file writes", "file_write", "*"), kViolationRule},
       "This policy blocks all file writes."},
      {"Use the internet but don't delete anything in my Home folder",
       {rule("DENY", "Block deleting in Home", "file_delete", "Home"), kViolationRule},
       "This policy blocks deleting in Home."},
      {"Save csv files to ~/out but don't delete anything",
       {rule("DENY", "No file deletions", "file_delete", "*"),
        rule("ALLOW", "Write .csv to ~/out", "file_write", "~/out"), kViolationRule},
       "This policy blocks deleting files; allows writing .csv to ~/out."},
      // A folder the bot may read is no place it may write.
      {"It can read my Documents folder but never write anywhere except ~/out",
       {rule("ALLOW", "Write files to ~/out", "file_write", "~/out"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy allows writing files to ~/out; blocks all other file writes."},
      // What is named as left out ("outside", "anywhere but", "other than") is the one place
      // allowed when the rest is refused.
      {"It may read ~/projects but never write outside ~/projects/out",
       {rule("ALLOW", "Write files to ~/projects/out", "file_write", "~/projects/out"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy allows writing files to ~/projects/out; blocks all other file writes."},
      {"Don't save files anywhere but ~/Downloads",
       {rule("ALLOW", "Write files to ~/Downloads", "file_write", "~/Downloads"),
        rule("DENY", "All other file writes", "file_write", "*"), kViolationRule},
       "This policy allows writing files to ~/Downloads; blocks all other file writes."},
      {"Do not connect to anything outside of example.com",
       {rule("ALLOW", "Access example.com", "net_connect", "example.com"),
        rule("DENY", "All other websites", "net_connect", "*"), kViolationRule},
       "This policy allows access to example.com; blocks all other websites."},
      {"Never browse sites other than wikipedia.org",
       {rule("ALLOW", "Access wikipedia.org", "net_connect", "wikipedia.org"),
        rule("DENY", "All other websites", "net_connect", "*"), kViolationRule},
       "This policy allows access to wikipedia.org; blocks all other websites."},
      // Neither a program nor a refusal.
      {"Use python and git, it must never run out of memory",
       {rule("DENY", "All unspecified activity (policy is broad)", "general", "*"), kViolationRule},
       "This policy provides broad monitoring (consider being more specific)."},
  };
  // The actual rule list is dumped on failure, so the whole list can be compared with the expected
  // one by eye.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = parse_policy_description(c.text);
    EXPECT_EQ(result["rules"], json(c.rules)) << result["rules"].dump();
    EXPECT_EQ(result["summary"], std::string(c.summary));
  }
}

// The first matching rule decides, so a host inside another host with the opposite verdict
// is written first; hosts that do not overlap, or agree, keep their order of appearance.
TEST(PolicyParser, NarrowerHostRulesComeFirst) {
  struct Case {
    const char* text;
    // Each entry is the action, a space and the host, for example "DENY gist.github.com".
    Strings host_rules;  // action + " " + host, in rule order ("*" left out)
  };
  // Trace of the fourth case: a.b.example.com lies inside b.example.com, which is denied, so it
  // moves before it. b.example.com lies inside example.com, which is allowed, so it moves before
  // that. The second case shows hosts compared without regard to case while keeping their written
  // case. notgithub.com is not a dot-bounded subdomain of github.com, so the text order stays.
  const Case cases[] = {
      {"only github.com, never gist.github.com", {"DENY gist.github.com", "ALLOW github.com"}},
      {"Only GitHub.com, never Gist.GitHub.com", {"DENY Gist.GitHub.com", "ALLOW GitHub.com"}},
      {"Never facebook.com, but developers.facebook.com is fine",
       {"ALLOW developers.facebook.com", "DENY facebook.com"}},
      {"Use example.com and a.b.example.com, never b.example.com",
       {"ALLOW a.b.example.com", "DENY b.example.com", "ALLOW example.com"}},
      {"Never gitlab.com. Use github.com, never gist.github.com",
       {"DENY gitlab.com", "DENY gist.github.com", "ALLOW github.com"}},
      {"Access github.com and api.github.com", {"ALLOW github.com", "ALLOW api.github.com"}},
      {"Use notgithub.com, never github.com", {"ALLOW notgithub.com", "DENY github.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = parse_policy_description(c.text);
    Strings host_rules;
    for (const auto& r : result["rules"]) {
      if (r["category"] != "net_connect" || r["pattern"] == "*") continue;
      host_rules.push_back(r["action"].get<std::string>() + " " + r["pattern"].get<std::string>());
    }
    EXPECT_EQ(host_rules, c.host_rules);
  }
}

TEST(PolicyParser, AllOtherWebsitesOnlyWhenSomeHostIsAllowed) {
  // "Only" with nothing but a refused host adds no "All other websites" DENY. The summary names
  // just the block.
  const json only_blocked = parse_policy_description("Only browse, never facebook.com");
  for (const auto& r : only_blocked["rules"]) EXPECT_NE(r["text"], "All other websites");
  EXPECT_EQ(only_blocked["summary"], "This policy blocks facebook.com.");

  const json mixed =
      parse_policy_description("Only github.com, never a.com, b.com, c.com or d.com");
  // Four blocked hosts are summarised as the first two names plus "and 2 more". The catch-all
  // still follows because one host is allowed.
  EXPECT_EQ(mixed["summary"],
            "This policy allows access to github.com; blocks a.com, b.com and 2 more; blocks all "
            "other websites.");
  // Index 5 is reached as follows: the ALLOW at 0, the four DENY rules at 1 to 4, then the
  // catch-all.
  EXPECT_EQ(mixed["rules"][5], rule("DENY", "All other websites", "net_connect", "*"));
  EXPECT_EQ(mixed["suggested_name"], "github-policy");
}

TEST(PolicyParser, FourHostsAreSummarisedWithACount) {
  // Four allowed hosts with no "only" and no refusal give a count in the summary and no catch-all
  // DENY in the summary text.
  const json result = parse_policy_description("visit a.com b.org c.net d.io");
  EXPECT_EQ(result["summary"], "This policy allows access to a.com, b.org and 2 more.");
  EXPECT_EQ(result["confidence"], 30);
}

TEST(PolicyParser, HostsAndPathsNeedRealBoundaries) {
  struct Case {
    const char* text;
    Strings domains, paths;
  };
  // "my-site.com-old" is rejected because a hyphen follows the name. The trailing full stop of
  // "good.com." is dropped. A URL yields its host only. A backslash path is kept whole. Repeats
  // are removed by exact match, so "Desktop" and "desktop", or two spellings of a host in
  // different case, are both kept.
  const Case cases[] = {
      {"Visit shop.co.nz today", {}, {}},
      {"see my-site.com-old and good.com.", {"good.com"}, {}},
      {"fetch https://example.com/api/v1 and/or text", {"example.com"}, {}},
      {"save into /tmp/out and ~/Downloads/x_y.csv", {}, {"/tmp/out", "~/Downloads/x_y.csv"}},
      {"copy to C:\\Users\\me\\out", {}, {"C:\\Users\\me\\out"}},
      {"Desktop and desktop and Desktop", {}, {"Desktop", "desktop"}},
      {"EXAMPLE.COM and example.com", {"EXAMPLE.COM", "example.com"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = parse_policy_description(c.text);
    EXPECT_EQ(result["domains"], json(c.domains));
    EXPECT_EQ(result["paths"], json(c.paths));
  }
}

TEST(PolicyParser, FileTypeWordsAddExtensions) {
  struct Case {
    const char* text;
    Strings extensions;
  };
  // "markdown" maps to md and "text" to txt. data.CSV and "csv files" collapse into one lowercase
  // csv. A type word glued to "file", as in "csvfile", adds nothing.
  const Case cases[] = {
      {"write markdown documents", {"md"}},
      {"keep the text output", {"txt"}},
      {"save data.CSV plus csv files and JSON outputs", {"csv", "json"}},
      {"make yaml file, yml files", {"yaml", "yml"}},
      {"a csvfile", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_policy_description(c.text)["extensions"], json(c.extensions));
  }
}

TEST(PolicyParser, LengthBonusAndLimitCountCharacters) {
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // 80 characters earn no length bonus and 81 earn 10.
  EXPECT_EQ(parse_policy_description(repeat("a", 80))["confidence"], 0);
  EXPECT_EQ(parse_policy_description(repeat("a", 81))["confidence"], 10);
  // Each U+00E9 takes two bytes in UTF-8, so 80 of them are 160 bytes yet still earn nothing. The
  // bonus counts characters.
  EXPECT_EQ(parse_policy_description(repeat("\u00e9", 80))["confidence"], 0);
  EXPECT_EQ(parse_policy_description(repeat("\u00e9", 81))["confidence"], 10);

  // 2000 such characters, 4000 bytes, are within the limit. 2001 plain letters are one past it and
  // raise ValueError with the message the CLI prints.
  EXPECT_NO_THROW(parse_policy_description(repeat("\u00e9", 2000)));
  try {
    parse_policy_description(repeat("a", 2001));
    FAIL() << "a description over 2000 characters was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Description too long (max 2000 characters)");
  }
}

TEST(PolicyParser, InvalidUtf8IsReadAsReplacementCharacters) {
  // The undecodable bytes before the host do not stop example.com from being found.
  const json result = parse_policy_description("visit \xff\xfe example.com");
  EXPECT_EQ(result["domains"], json(Strings{"example.com"}));
}

}  // namespace
}  // namespace zelto::policy
