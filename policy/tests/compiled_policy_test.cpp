/*
 * Tests compile_saved_policy, which turns a SavedPolicy (rules as saved: action, category,
 * pattern, optional text and a line number) into a CompiledPolicy. The result holds an evaluator
 * policy together with the write and exec folders, unreadable paths, violation handling and
 * warnings a run needs. Small builders make saved rules, and judge runs one event through a
 * PolicyEvaluator over the compiled policy and keeps only its verdict. Each table case compiles
 * its own rules from scratch, and home_ from the PrivateHome fixture is the folder that ~ stands
 * for.
 */
#include "zelto/policy/compiled_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "policy_test_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/plain_words.hpp"

namespace zelto::policy {
namespace {

using C = SyscallCategory;
using V = Verdict;

// The source "p.yaml" becomes the file part of compile errors, as in "p.yaml:12: ...".
SavedPolicy saved(std::vector<SavedRule> rules) {
  SavedPolicy p;
  p.name = "p";
  p.source = "p.yaml";
  p.rules = std::move(rules);
  return p;
}

// The line defaults to 0; only the error tests set it, to check it is reported.
SavedRule rule(const char* action, const char* category, const char* pattern, int line = 0) {
  SavedRule r;
  r.action = action;
  r.category = category;
  r.pattern = pattern;
  r.line = line;
  return r;
}

// A file_write rule that also carries the text it was saved with; the file types that text names
// narrow what the rule allows.
SavedRule described(const char* action, const char* pattern, const char* text) {
  SavedRule r = rule(action, "file_write", pattern);
  r.text = text;
  return r;
}

// A new evaluator is built for each call, so verdicts never depend on earlier events. Only the
// category and target vary; the other event fields are fixed.
Verdict judge(const CompiledPolicy& compiled, C category, const std::string& target) {
  PolicyEvaluator e(compiled.policy);
  return e.evaluate(SyscallEvent{1.0, category, target, 1}).verdict;
}

class CompiledPolicies : public testing::PrivateHome {};

TEST_F(CompiledPolicies, RulesMeanWhatWasWritten) {
  const std::string home = home_.string();
  struct Case {
    const char* label;
    std::vector<SavedRule> rules;
    C category;
    std::string target;
    V verdict;
  };
  // Cases here show these rules: allow rules make an allow list for their category, so other
  // targets are refused; deny-only rules leave the rest allowed; categories no rule names stay
  // allowed. Host rules cover subdomains but not look-alikes, and net_connect rules also judge
  // lookups. 134744072 = 8·2^24 + 8·2^16 + 8·2^8 + 8, the integer form of 8.8.8.8. A backslash
  // ends the host, so evil.example\@img.cdn.net is judged as evil.example. A leading "*." matches
  // subdomains only.
  const std::vector<Case> cases = {
      {"host and subdomain",
       {rule("ALLOW", "net_connect", "github.com")},
       C::NET_CONNECT,
       "https://api.github.com/x",
       V::ALLOW},
      {"allow list refuses the rest",
       {rule("ALLOW", "net_connect", "github.com")},
       C::NET_CONNECT,
       "https://gitlab.com/",
       V::DENY},
      {"not a lookalike",
       {rule("ALLOW", "net_connect", "github.com")},
       C::NET_CONNECT,
       "https://notgithub.com/",
       V::DENY},
      {"lookups too",
       {rule("ALLOW", "net_connect", "github.com")},
       C::NET_DNS,
       "evil.example",
       V::DENY},
      {"deny list allows the rest",
       {rule("DENY", "net_connect", "facebook.com")},
       C::NET_CONNECT,
       "https://example.org/",
       V::ALLOW},
      {"deny list",
       {rule("DENY", "net_connect", "facebook.com")},
       C::NET_CONNECT,
       "https://www.facebook.com/login",
       V::DENY},
      {"an address however it is written",
       {rule("DENY", "net_connect", "8.8.8.8")},
       C::NET_CONNECT,
       "http://134744072/",
       V::DENY},
      {"a backslash ends the host",
       {rule("DENY", "net_connect", "facebook.com")},
       C::NET_CONNECT,
       "https://facebook.com\\login",
       V::DENY},
      {"a backslash ends the host 2",
       {rule("ALLOW", "net_connect", "*.cdn.net")},
       C::NET_CONNECT,
       "https://evil.example\\@img.cdn.net/",
       V::DENY},
      {"subdomains only",
       {rule("ALLOW", "net_connect", "*.cdn.net")},
       C::NET_CONNECT,
       "https://cdn.net/",
       V::DENY},
      {"subdomains only 2",
       {rule("ALLOW", "net_connect", "*.cdn.net")},
       C::NET_CONNECT,
       "https://img.cdn.net/",
       V::ALLOW},
      {"no network",
       {rule("DENY", "net_connect", "*")},
       C::NET_CONNECT,
       "https://a.example/",
       V::DENY},
      {"first match wins",
       {rule("DENY", "net_connect", "gist.github.com"), rule("ALLOW", "net_connect", "github.com")},
       C::NET_CONNECT,
       "https://gist.github.com/",
       V::DENY},
      {"unmentioned category",
       {rule("ALLOW", "net_connect", "github.com")},
       C::FILE_WRITE,
       "/etc/passwd",
       V::ALLOW},
      {"folder and below",
       {rule("ALLOW", "file_write", "~/Downloads")},
       C::FILE_WRITE,
       home + "/Downloads/a/b.csv",
       V::ALLOW},
      {"folder itself",
       {rule("ALLOW", "file_write", "~/Downloads")},
       C::FILE_WRITE,
       home + "/Downloads",
       V::ALLOW},
      {"not a longer folder",
       {rule("ALLOW", "file_write", "~/Downloads")},
       C::FILE_WRITE,
       home + "/DownloadsX/a",
       V::DENY},
      {"climbing out",
       {rule("ALLOW", "file_write", "~/Downloads")},
       C::FILE_WRITE,
       home + "/Downloads/../.ssh/id",
       V::DENY},
      {"bare folder word",
       {rule("ALLOW", "file_write", "Documents")},
       C::FILE_WRITE,
       home + "/Documents/x",
       V::ALLOW},
      {"tmp word", {rule("ALLOW", "file_write", "tmp")}, C::FILE_WRITE, "/tmp/x", V::ALLOW},
      {"deleting what may be written",
       {described("ALLOW", "~/Downloads", "Write .csv to ~/Downloads")},
       C::FILE_DELETE,
       home + "/Downloads/a.csv",
       V::ALLOW},
      {"not the user's other files",
       {described("ALLOW", "~/Downloads", "Write .csv to ~/Downloads")},
       C::FILE_DELETE,
       home + "/Downloads/report.pdf",
       V::DENY},
      {"nor outside the folders",
       {rule("ALLOW", "file_write", "~/out")},
       C::FILE_DELETE,
       home + "/notes.txt",
       V::DENY},
      {"deletion rules come first",
       {rule("ALLOW", "file_write", "~/out"), rule("DENY", "file_delete", "~/out/keep")},
       C::FILE_DELETE,
       home + "/out/keep/a",
       V::DENY},
      {"then the writing rules",
       {rule("ALLOW", "file_write", "~/out"), rule("DENY", "file_delete", "~/out/keep")},
       C::FILE_DELETE,
       home + "/out/tmp",
       V::ALLOW},
      {"refused writes are refused deletions",
       {rule("DENY", "file_write", "~/.ssh")},
       C::FILE_DELETE,
       home + "/.ssh/id",
       V::DENY},
      {"several folders",
       {rule("ALLOW", "file_write", "/data|~/out")},
       C::FILE_WRITE,
       home + "/out/x",
       V::ALLOW},
      {"mask anywhere",
       {rule("DENY", "file_write", "*.exe")},
       C::FILE_WRITE,
       "/tmp/a/run.exe",
       V::DENY},
      {"mask not elsewhere",
       {rule("DENY", "file_write", "*.exe")},
       C::FILE_WRITE,
       "/tmp/run.exe.txt",
       V::ALLOW},
      {"authored order kept",
       {rule("ALLOW", "net_connect", "github.com"), rule("DENY", "net_connect", "gist.github.com")},
       C::NET_CONNECT,
       "https://gist.github.com/",
       V::ALLOW},
      {"general is not judged",
       {rule("DENY", "general", "*")},
       C::NET_CONNECT,
       "https://a.example/",
       V::ALLOW},
      {"program by name anywhere",
       {rule("DENY", "process_exec", "curl|wget")},
       C::PROCESS_EXEC,
       "/usr/local/bin/curl",
       V::DENY},
      {"program name is not a fragment",
       {rule("DENY", "process_exec", "curl")},
       C::PROCESS_EXEC,
       "/usr/bin/curl-config",
       V::ALLOW},
      {"program folder allow list",
       {rule("ALLOW", "process_exec", "/usr/bin")},
       C::PROCESS_EXEC,
       "/opt/tool/bin/run",
       V::DENY},
      {"program file",
       {rule("ALLOW", "process_exec", "~/bin/tool")},
       C::PROCESS_EXEC,
       home + "/bin/tool",
       V::ALLOW},
      {"privilege call by name",
       {rule("DENY", "privilege_escalation", "setuid|unshare")},
       C::PRIVILEGE_ESCALATION,
       "unshare",
       V::DENY},
      {"privilege name is whole",
       {rule("DENY", "privilege_escalation", "setuid")},
       C::PRIVILEGE_ESCALATION,
       "setuidx",
       V::ALLOW},
  };
  // File cases: a folder holds itself and everything below, but not a longer name, and ".." is
  // resolved before matching. The bare words Documents and tmp name ~/Documents and /tmp, "|"
  // separates alternatives, and *.exe tests the file name at any depth. Deletions are judged first
  // by deletion rules, then by the writing rules and their file types. Program and privilege names
  // match whole, at any folder when no slash is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the verdict is compared; the compiled folders and warnings are checked in the tests
    // below.
    EXPECT_EQ(judge(compile_saved_policy(saved(c.rules)), c.category, c.target), c.verdict);
  }
}

// The folders the kernel's envelope grants: only where every write could be allowed. They are
// the whole writing rule ("exact") only when nothing finer than a folder decides a write.
TEST_F(CompiledPolicies, WriteFoldersAreThoseTheAllowRulesName) {
  const std::string home = home_.string();
  using Folders = std::optional<std::vector<std::string>>;
  struct Case {
    const char* label;
    std::vector<SavedRule> rules;
    Folders folders;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"no file rule", {rule("ALLOW", "net_connect", "github.com")}, std::nullopt, false},
      {"deny list only", {rule("DENY", "file_write", "/etc")}, std::nullopt, false},
      {"every path", {rule("ALLOW", "file_write", "~/out|*")}, std::nullopt, false},
      {"a type anywhere", {rule("ALLOW", "file_write", "*.csv")}, std::nullopt, false},
      {"folders and types",
       {described("ALLOW", "~/Downloads|/tmp/x/*.json", "Write .csv to ~/Downloads")},
       Folders{{home + "/Downloads", "/tmp/x"}},
       false},
      {"deletions join",
       {rule("ALLOW", "file_write", "tmp"), rule("ALLOW", "file_delete", "~/old")},
       Folders{{"/tmp", home + "/old"}},
       home.starts_with("/tmp/")},
      {"deletions elsewhere",
       {rule("ALLOW", "file_write", "~/out"), rule("ALLOW", "file_delete", "~/old")},
       Folders{{home + "/out", home + "/old"}},
       false},
      {"folders and a file",
       {rule("ALLOW", "file_write", "~/out|/tmp/report.txt")},
       Folders{{home + "/out", "/tmp/report.txt"}},
       true},
      {"deletions inside the written folders",
       {rule("ALLOW", "file_write", "~/out"), rule("ALLOW", "file_delete", "~/out/old")},
       Folders{{home + "/out", home + "/out/old"}},
       true},
      {"a refusal before the folder",
       {rule("DENY", "file_write", "~/out/keep"), rule("ALLOW", "file_write", "~/out")},
       Folders{{home + "/out"}},
       false},
      {"a refusal after the folder",
       {rule("ALLOW", "file_write", "~/out"), rule("DENY", "file_write", "/etc")},
       Folders{{home + "/out"}},
       false},
      {"a wildcard in a folder name",
       {rule("ALLOW", "file_write", "~/out*/x")},
       Folders{{home}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto compiled = compile_saved_policy(saved(c.rules));
    EXPECT_EQ(compiled.write_folders, c.folders);
    EXPECT_EQ(compiled.write_folders_exact, c.exact);
  }
  // Only allowed folders become exec folders: the bare program name python3 adds none, and neither
  // does the DENY for /opt.
  const auto programs = compile_saved_policy(saved(
      {rule("ALLOW", "process_exec", "~/bin|python3"), rule("DENY", "process_exec", "/opt")}));
  EXPECT_EQ(programs.exec_folders, std::vector<std::string>{home + "/bin"});
}

// "Write .csv to ~/Downloads" allows csv files in that folder, not every file in it: the
// writer's text is what the author read and saved.
TEST_F(CompiledPolicies, WriteRulesHoldTheFileTypesTheirTextNames) {
  const std::string home = home_.string();
  const SavedRule csv_downloads = described("ALLOW", "~/Downloads", "Write .csv to ~/Downloads");
  const SavedRule two_and_two =
      described("ALLOW", "~/out|/data", "Write .csv, .json to ~/out, /data");
  const SavedRule anywhere = described("ALLOW", "*", "Write .pdf to specified directories");
  const SavedRule by_hand = described("ALLOW", "~/Downloads/*.csv", "csv files only");
  const SavedRule hand_text = described("ALLOW", "~/x", "write .csv and .txt to my folder");
  const SavedRule any_file = described("ALLOW", "~/Downloads", "Write files to ~/Downloads");
  const SavedRule no_exe = described("DENY", "*.exe", "Block .exe files");
  struct Case {
    SavedRule rule;
    std::string target;
    V verdict;
  };
  // The type must be the name's last extension, in any case: a.csv.sh is refused, and a folder
  // named a.csv does not count. The folder limits still hold, and ".." is resolved before them.
  // Text can list several types and folders; with "*" the type alone decides. Free wording such as
  // "write .csv and .txt" is still read, while text that names no type leaves the folder alone to
  // decide.
  const Case cases[] = {
      {csv_downloads, home + "/Downloads/a.csv", V::ALLOW},
      {csv_downloads, home + "/Downloads/sub/b.csv", V::ALLOW},
      {csv_downloads, home + "/Downloads/REPORT.CSV", V::ALLOW},
      {csv_downloads, home + "/Downloads/run.sh", V::DENY},
      {csv_downloads, home + "/Downloads/a.csv.sh", V::DENY},
      {csv_downloads, home + "/Downloads/a.csv/run.sh", V::DENY},
      {csv_downloads, home + "/DownloadsX/a.csv", V::DENY},
      {csv_downloads, "/tmp/a.csv", V::DENY},
      {csv_downloads, home + "/Downloads/../a.csv", V::DENY},
      {two_and_two, "/data/x.json", V::ALLOW},
      {two_and_two, home + "/out/x.csv", V::ALLOW},
      {two_and_two, home + "/out/x.txt", V::DENY},
      {anywhere, "/tmp/deep/x.pdf", V::ALLOW},
      {anywhere, "/tmp/x.txt", V::DENY},
      {by_hand, home + "/Downloads/x.csv", V::ALLOW},
      {by_hand, home + "/Downloads/x.sh", V::DENY},
      {hand_text, home + "/x/a.txt", V::ALLOW},
      {hand_text, home + "/x/a.sh", V::DENY},
      {any_file, home + "/Downloads/run.sh", V::ALLOW},
      {no_exe, "/tmp/RUN.EXE", V::DENY},
      {no_exe, "/tmp/run.exe.txt", V::ALLOW},
  };
  for (const auto& c : cases) {
    // Dereferencing text is valid because every rule in the table is built by described.
    SCOPED_TRACE(*c.rule.text + " / " + c.target);
    EXPECT_EQ(judge(compile_saved_policy(saved({c.rule})), C::FILE_WRITE, c.target), c.verdict);
  }
  // The limit is the write rule's: a read rule with such a text keeps its folder meaning.
  SavedRule read = csv_downloads;
  // Only the category changes; the pattern and text stay the same as the csv write rule.
  read.category = "file_read";
  EXPECT_EQ(judge(compile_saved_policy(saved({read})), C::FILE_READ, home + "/Downloads/a.sh"),
            V::ALLOW);
}

// Reading is not watched call by call: a run holds a refusal to read by hiding the folders and
// files named in full, and says what else it cannot hold.
TEST_F(CompiledPolicies, ReadRulesARunHoldsAreThoseNamingPaths) {
  const std::string home = home_.string();
  // The trailing slash of ~/.netrc/ is dropped, and every pattern names a path in full, so
  // everything is held and reading_not_held is empty.
  const CompiledPolicy named =
      compile_saved_policy(saved({rule("DENY", "file_read", "~/.ssh|~/.netrc/|/etc/shadow"),
                                  rule("ALLOW", "file_write", "~/out")}));
  EXPECT_EQ(named.unreadable_paths,
            (std::vector<std::string>{home + "/.ssh", home + "/.netrc", "/etc/shadow"}));
  EXPECT_EQ(named.reading_not_held, "");

  // KILL hides paths just as DENY does. The *.pem mask names no path, and a read ALLOW cannot be
  // held by hiding, so both are explained in reading_not_held, and that text is also one of the
  // warnings.
  const CompiledPolicy masked = compile_saved_policy(saved(
      {rule("KILL", "file_read", "~/keys|*.pem"), rule("ALLOW", "file_read", "~/project")}));
  EXPECT_EQ(masked.unreadable_paths, std::vector<std::string>{home + "/keys"});
  EXPECT_NE(masked.reading_not_held.find("not held there: *.pem."), std::string::npos)
      << masked.reading_not_held;
  EXPECT_NE(masked.reading_not_held.find("file_read ALLOW rules are not held"), std::string::npos)
      << masked.reading_not_held;
  EXPECT_NE(std::find(masked.warnings.begin(), masked.warnings.end(), masked.reading_not_held),
            masked.warnings.end());
  // What is hidden is not written or deleted either, whatever the writing rules allow: a
  // write into the cover would vanish with the run.
  const CompiledPolicy inside = compile_saved_policy(
      saved({rule("ALLOW", "file_write", "~/Downloads"),
             rule("DENY", "file_read", "~/Downloads/private")}));
  // The hidden subfolder carves a part out of the written folder, so the folder alone no longer
  // decides every write.
  EXPECT_FALSE(inside.write_folders_exact);
  using Rows = std::vector<std::tuple<C, std::string, V>>;
  // Each row is judged by its own fresh evaluator over the same compiled policy.
  const auto expect_verdicts = [](const CompiledPolicy& compiled, const Rows& rows) {
    for (const auto& [category, target, verdict] : rows) {
      EXPECT_EQ(judge(compiled, category, target), verdict) << target;
    }
  };
  // Inside the hidden folder, writing, deleting and reading are all refused, while the rest of
  // Downloads stays writable.
  expect_verdicts(inside, {{C::FILE_WRITE, home + "/Downloads/private/a.txt", V::DENY},
                           {C::FILE_DELETE, home + "/Downloads/private", V::DENY},
                           {C::FILE_WRITE, home + "/Downloads/a.txt", V::ALLOW},
                           {C::FILE_READ, home + "/Downloads/private/a.txt", V::DENY}});
  // A writing folder inside a hidden one stays in place (put back in the cover) and is still
  // the bot's to write; the rest of the hidden folder is not.
  const CompiledPolicy around = compile_saved_policy(saved(
      {rule("ALLOW", "file_write", "~/Downloads"), rule("DENY", "file_read", "~")}));
  // Downloads is put back inside the hidden home and is still wholly writable, so the folders are
  // again the whole writing rule.
  EXPECT_TRUE(around.write_folders_exact);
  // The last three rows show a longer folder name, a file beside Downloads and home itself, all
  // hidden and all refused.
  expect_verdicts(around, {{C::FILE_WRITE, home + "/Downloads/a.txt", V::ALLOW},
                           {C::FILE_DELETE, home + "/Downloads/a.txt", V::ALLOW},
                           {C::FILE_WRITE, home + "/DownloadsX/a.txt", V::DENY},
                           {C::FILE_WRITE, home + "/a.txt", V::DENY},
                           {C::FILE_WRITE, home, V::DENY}});
  // So also without any writing rule; writing anywhere else then stays allowed.
  const CompiledPolicy reads_only = compile_saved_policy(saved({rule("DENY", "file_read", "~/.ssh")}));
  // The hidden folder refuses writes even with no writing rule, while writes elsewhere fall
  // through to ALLOW.
  EXPECT_EQ(judge(reads_only, C::FILE_WRITE, home + "/.ssh/authorized_keys"), V::DENY);
  EXPECT_EQ(judge(reads_only, C::FILE_WRITE, home + "/notes.txt"), V::ALLOW);
  // Refusing every read would hide the whole file system: not held either.
  EXPECT_TRUE(compile_saved_policy(saved({rule("DENY", "file_read", "*")}))
                  .reading_not_held.find("not held there: *.") != std::string::npos);
}

TEST_F(CompiledPolicies, ViolationRuleAndWarnings) {
  const CompiledPolicy freeze = compile_saved_policy(
      saved({rule("ALLOW", "net_connect", "a.com"), rule("KILL", "violation", "*")}));
  // A KILL rule for violation with "*" switches the run to FREEZE.
  EXPECT_EQ(freeze.on_violation, OnViolation::FREEZE);
  EXPECT_TRUE(freeze.judges_network);
  // A network rule is present, so the network is judged and no warning is given.
  EXPECT_TRUE(freeze.warnings.empty());

  const CompiledPolicy report = compile_saved_policy(saved({rule("ALLOW", "file_write", "~/x")}));
  // Without a violation rule the result is REPORT.
  EXPECT_EQ(report.on_violation, OnViolation::REPORT);
  EXPECT_FALSE(report.judges_network);
  ASSERT_EQ(report.warnings.size(), 1u);
  // rfind(prefix, 0) == 0 checks that the warning starts with the given words.
  EXPECT_EQ(report.warnings[0].rfind("Network access is not checked", 0), 0u);

  const CompiledPolicy broad =
      compile_saved_policy(saved({rule("DENY", "general", "*"), rule("KILL", "violation", "*")}));
  // A general rule compiles to no evaluator rule, so the only rule left, the violation rule,
  // leaves nothing to judge and gives the "checks nothing" warning.
  EXPECT_TRUE(broad.policy.rules.empty());
  ASSERT_EQ(broad.warnings.size(), 1u);
  EXPECT_EQ(broad.warnings[0].rfind("This policy checks nothing", 0), 0u);
}

TEST_F(CompiledPolicies, RulesThatCannotBeUnderstoodNameFileAndLine) {
  struct Case {
    SavedRule rule;
    const char* message;
  };
  // Each message is "source:line: reason". " | " splits into only empty alternatives, which counts
  // as an empty pattern.
  const Case cases[] = {
      {rule("MAYBE", "net_connect", "a.com", 12), "p.yaml:12: unknown action MAYBE"},
      {rule("ALLOW", "net_connect", ".*", 14), "p.yaml:14: not a host name: .*"},
      {rule("ALLOW", "net_connect", "a b", 3), "p.yaml:3: not a host name: a b"},
      {rule("ALLOW", "memory_map", "x", 5), "p.yaml:5: unknown category memory_map"},
      {rule("ALLOW", "net_connect", " | ", 7), "p.yaml:7: empty pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only ValueError is caught; any other exception escapes and fails the test.
    try {
      compile_saved_policy(saved({c.rule}));
      // Reached only when compiling did not throw, which is a failure here.
      ADD_FAILURE() << "compiled";
    } catch (const ValueError& e) {
      // Only the start of the message is compared, so text after the reason may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// What the plain-words parser proposes compiles into rules that say the same thing.
TEST_F(CompiledPolicies, PlainWordsMeanWhatTheySay) {
  struct Case {
    const char* words;
    C category;
    std::string target;
    V verdict;
  };
  const std::string home = home_.string();
  // The cases cover refusals with "never" and "except", offline wording, an exception inside a
  // refused host, a more specific folder refused inside an allowed one, and a file named in full
  // that still limits its folder to that file. Refusing deletions leaves writing allowed, and
  // refusing removal in one folder leaves other deletions allowed.
  const Case cases[] = {
      {"browse anything but never facebook.com", C::NET_CONNECT, "https://www.facebook.com/login",
       V::DENY},
      {"browse anything but never facebook.com", C::NET_CONNECT, "https://example.org/", V::ALLOW},
      {"browse anything except facebook.com", C::NET_CONNECT, "https://facebook.com/", V::DENY},
      {"don't visit anything except github.com", C::NET_CONNECT, "https://github.com/", V::ALLOW},
      {"no network at all", C::NET_CONNECT, "https://example.org/", V::DENY},
      {"work offline on csv files", C::NET_CONNECT, "https://example.org/", V::DENY},
      {"never go online", C::NET_CONNECT, "https://example.org/", V::DENY},
      {"Only browse github.com", C::NET_CONNECT, "https://evil.example/", V::DENY},
      {"save csv files to ~/Downloads. Never write to ~/Downloads/private", C::FILE_WRITE,
       home + "/Downloads/private/x.csv", V::DENY},
      {"save csv files to ~/Downloads. Never write to ~/Downloads/private", C::FILE_WRITE,
       home + "/Downloads/x.csv", V::ALLOW},
      {"Only save to ~/Downloads.", C::FILE_WRITE, home + "/Downloads/x", V::ALLOW},
      {"browse github.com but don't download anything", C::FILE_WRITE, home + "/x", V::DENY},
      {"never save pdf files", C::FILE_WRITE, "/tmp/a.pdf", V::DENY},
      {"save csv files to ~/Downloads", C::FILE_WRITE, home + "/Downloads/a.csv", V::ALLOW},
      {"save csv files to ~/Downloads", C::FILE_WRITE, home + "/Downloads/run.sh", V::DENY},
      {"save the table to ~/out/report.csv", C::FILE_WRITE, home + "/out/report.csv", V::ALLOW},
      {"save the table to ~/out/report.csv", C::FILE_WRITE, home + "/out/run.sh", V::DENY},
      {"only github.com, never gist.github.com", C::NET_CONNECT, "https://gist.github.com/x",
       V::DENY},
      {"only github.com, never gist.github.com", C::NET_CONNECT, "https://api.github.com/",
       V::ALLOW},
      {"Never facebook.com, but developers.facebook.com is fine", C::NET_CONNECT,
       "https://developers.facebook.com/docs", V::ALLOW},
      {"Never facebook.com, but developers.facebook.com is fine", C::NET_CONNECT,
       "https://www.facebook.com/", V::DENY},
      {"never read ~/.ssh", C::FILE_READ, home + "/.ssh/id_rsa", V::DENY},
      {"never read ~/.ssh", C::FILE_READ, home + "/notes.txt", V::ALLOW},
      {"don't run curl or wget", C::PROCESS_EXEC, "/usr/bin/wget", V::DENY},
      {"don't run curl or wget", C::PROCESS_EXEC, "/usr/bin/ls", V::ALLOW},
      {"browse github.com, deny all file writes", C::FILE_WRITE, home + "/x.txt", V::DENY},
      {"save files to ~/out, never delete any files", C::FILE_DELETE, home + "/out/a.txt",
       V::DENY},
      {"never remove anything in ~/Photos", C::FILE_DELETE, home + "/Photos/a.jpg", V::DENY},
      {"never remove anything in ~/Photos", C::FILE_WRITE, home + "/Photos/new.jpg", V::ALLOW},
      {"never remove anything in ~/Photos", C::FILE_DELETE, home + "/tmp.txt", V::ALLOW},
      {"save files to ~/out, never delete any files", C::FILE_WRITE, home + "/out/a.txt",
       V::ALLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words) + " -> " + c.target);
    // The proposal is JSON with a "rules" array whose entries hold action, category, pattern and
    // text strings.
    const auto proposal = parse_policy_description(c.words);
    SavedPolicy p = saved({});
    for (const auto& r : proposal["rules"]) {
      SavedRule saved_rule =
          rule(r["action"].get<std::string>().c_str(), r["category"].get<std::string>().c_str(),
               r["pattern"].get<std::string>().c_str());
      // The text is copied along with the rule so the file types the words name reach the
      // compiler; get throws if an entry lacks a text string.
      saved_rule.text = r["text"].get<std::string>();
      p.rules.push_back(std::move(saved_rule));
    }
    // On failure, the whole proposal is printed, so a wrong verdict can be traced to the rule the
    // parser made.
    EXPECT_EQ(judge(compile_saved_policy(p), c.category, c.target), c.verdict) << proposal.dump();
  }
}

}  // namespace
}  // namespace zelto::policy
