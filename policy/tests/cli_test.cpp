// The launcher's policy commands, run as a real subprocess: build/bin/zelto sits next to
// this test binary.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "zelto/policy/demo.hpp"
#include "zelto/policy/loader.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

namespace fs = std::filesystem;

// Exit status of the launcher, or -1 when it did not exit normally (for example when a signal
// ended it), plus the whole of what it wrote to stdout and stderr.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each test gets a scratch folder named after this process id and the test name, so tests never
// share files. HOME points there while the test runs, so policies the launcher saves land inside
// it and are removed with it.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // /proc/self/exe resolves to this test binary, so the launcher is looked up in the same
    // folder. This needs Linux's /proc.
    zelto_ = fs::read_symlink("/proc/self/exe").parent_path() / "zelto";
    // An ASSERT failing in SetUp ends the test before any command runs.
    ASSERT_TRUE(fs::exists(zelto_)) << zelto_;
    dir_ = fs::temp_directory_path() /
           ("zelto_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder must exist before HOME is pointed at it and before the first run writes its stdin
    // file there.
    fs::create_directories(dir_);
    // Saved policies live under the test's own HOME.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // HOME is put back exactly as it was: restored if it was set, unset if it was not, so later
    // tests in this process see the original environment.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // This removes the stdin, stdout and stderr files along with any policies saved under the
    // test's HOME.
    fs::remove_all(dir_);
  }

  // Reads the file byte for byte. If the file cannot be opened, nothing is streamed and the result
  // is an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Overwrites any earlier file of that name and returns its full path. Binary mode keeps line
  // feeds exactly as given.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // Runs the launcher with `args` (already shell-quoted where needed) and `input` on stdin.
  Outcome run(const std::string& args, const std::string& input = "") {
    // The stdin file is rewritten on every run, so an empty input gives the launcher an empty
    // stdin rather than the test's own.
    const fs::path in = write("stdin", input);
    // The launcher and redirection paths are single-quoted for the shell; `args` goes in as given,
    // so callers quote their own paths.
    const std::string cmd = "'" + zelto_.string() + "' " + args + " <'" + in.string() + "' >'" +
                            (dir_ / "stdout").string() + "' 2>'" + (dir_ / "stderr").string() + "'";
    // std::system returns the wait status of the shell that ran the command, which is decoded
    // below.
    const int raw = std::system(cmd.c_str());
    // The redirections truncate stdout and stderr on each run, so an Outcome holds only this run's
    // output.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(dir_ / "stdout"), read(dir_ / "stderr")};
  }

  fs::path zelto_;
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

// The command's output must equal, byte for byte, what the library demonstration writes into a
// stream, so the command adds nothing around it.
TEST_F(Launcher, DemoMatchesTheLibraryDemonstration) {
  std::ostringstream expected;
  run_policy_demo(expected);
  const Outcome r = run("policy demo");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.str());
}

TEST_F(Launcher, ShowAndHash) {
  const Outcome shown =
      run("policy show browser_screenshot_only --allow example.com --allow b.test");
  EXPECT_EQ(shown.status, 0);
  const Policy policy = PolicyTemplates::browser_screenshot_only({{"example.com", "b.test"}});
  // show prints the policy's text form followed by exactly one line feed.
  EXPECT_EQ(shown.out, PolicyLoader::to_text(policy) + "\n");

  // The printed text is read back as a policy file, so show's output must load and hash the same
  // as the policy built here.
  const fs::path file = write("p.json", shown.out);
  const Outcome hashed = run("policy hash '" + file.string() + "'");
  EXPECT_EQ(hashed.status, 0);
  EXPECT_EQ(hashed.out, policy.get_policy_hash() + "\n");

  // A misspelled template name exits with 2, and the error lists every known template name.
  const Outcome unknown = run("policy show web_scrap");
  EXPECT_EQ(unknown.status, 2);
  for (const auto& name : PolicyTemplates::names()) {
    EXPECT_NE(unknown.err.find(name), std::string::npos) << name;
  }
  // A policy file whose name is not a string fails to load: exit 1, and the error names the field.
  const Outcome bad = run("policy hash '" + write("bad.json", R"({"name": 1})").string() + "'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("name"), std::string::npos);
}

TEST_F(Launcher, EvalPrintsOneLinePerEventAndStopsAtABadLine) {
  const fs::path policy = dir_ / "web.json";
  PolicyLoader::to_json(PolicyTemplates::web_scrape({{"example.com"}}), policy.string());
  const std::string events =
      R"({"timestamp": 1.5, "category": "net_connect", "target": "https://example.com/a", "pid": 7, "details": {}})"
      "\n"
      R"({"timestamp": 2, "category": "file_read", "target": "/etc/shadow"})"
      "\n\n"
      R"({"timestamp": 3, "category": "net_dns", "target": "x", "details": [1]})"
      "\n"
      R"({"timestamp": 4, "category": "net_dns", "target": "x"})"
      "\n";
  // Each judged event gives one JSON object on its own line, with its fields in this fixed order.
  const std::string first_two =
      R"({"verdict": "ALLOW", "rule": "Allow HTTP(S) to whitelisted domains", "category": "net_connect", "target": "https://example.com/a", "confidence": 1.0})"
      "\n"
      R"({"verdict": "KILL", "rule": "Kill on reading sensitive system paths", "category": "file_read", "target": "/etc/shadow", "confidence": 1.0})"
      "\n";
  // The events are given once as a file argument and once on stdin; both must produce the same
  // output and status.
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "stdin" : "file");
    const fs::path file = write("events.jsonl", events);
    const Outcome r = from_stdin
                          ? run("policy eval '" + policy.string() + "'", events)
                          : run("policy eval '" + policy.string() + "' '" + file.string() + "'");
    // The status is 1 even though a KILL was printed, because bad input decides the status over
    // the verdicts.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, first_two);
    EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
  }

  const Outcome ok = run("policy eval '" + policy.string() + "'",
                         R"({"timestamp": 1, "category": "process_spawn", "target": "sh"})"
                         "\n");
  // A single DENY and nothing bad gives status 3.
  EXPECT_EQ(ok.status, 3);
  EXPECT_EQ(
      ok.out,
      R"({"verdict": "DENY", "rule": "No child process spawning allowed", "category": "process_spawn", "target": "sh", "confidence": 1.0})"
      "\n");

  // A policy file that does not exist ends with 1 before any event is read.
  const Outcome bad_policy = run("policy eval '" + (dir_ / "missing.json").string() + "'");
  EXPECT_EQ(bad_policy.status, 1);
  EXPECT_FALSE(bad_policy.err.empty());
}

// Scripts read the verdicts from the exit status: 0 when everything was allowed, 3 when
// anything was not, 1 for bad input (judging stops at the first bad line, or with --keep-going
// every bad line is reported and counted).
TEST_F(Launcher, EvalExitStatusSaysWhatTheVerdictsWere) {
  const fs::path policy = dir_ / "web.json";
  PolicyLoader::to_json(PolicyTemplates::web_scrape({{"example.com"}}), policy.string());
  // The web_scrape template built with example.com allows that host and kills the one in `killed`.
  const std::string allowed =
      R"({"timestamp": 1, "category": "net_connect", "target": "https://example.com/"})"
      "\n";
  const std::string killed =
      R"({"timestamp": 2, "category": "net_connect", "target": "https://evil.example/"})"
      "\n";
  const std::string eval = "policy eval '" + policy.string() + "'";
  EXPECT_EQ(run(eval, allowed).status, 0);
  // Empty input judges nothing, which counts as everything allowed.
  EXPECT_EQ(run(eval, "").status, 0);
  // A KILL among the verdicts counts as not allowed, like a DENY.
  EXPECT_EQ(run(eval, allowed + killed).status, 3);

  // The target string is never closed, so the line is not valid JSON.
  const std::string bad = R"({"timestamp": 3, "category": "net_connect", "target": "x)"
                          "\n";
  const Outcome stopped = run(eval, bad + allowed);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err, "line 1: not valid JSON: a string is not closed\n");

  const Outcome kept = run(eval + " --keep-going", allowed + bad + killed + "[]\n");
  EXPECT_EQ(kept.status, 1);
  // Each verdict is one line, so counting line feeds counts the judged events.
  EXPECT_EQ(std::count(kept.out.begin(), kept.out.end(), '\n'), 2);
  EXPECT_EQ(kept.err,
            "line 2: not valid JSON: a string is not closed\n"
            "line 4: an event must be a JSON object, not array\n"
            "2 bad lines of 4; 2 events judged\n");
}

// The fault: a long line without a line feed was read whole (twice its size in memory)
// before the line limit applied. Now the launcher's memory stays small whatever the line.
TEST_F(Launcher, EvalRefusesAnOverlongLineWithoutHoldingIt) {
  const fs::path policy = dir_ / "web.json";
  PolicyLoader::to_json(PolicyTemplates::web_scrape({{"example.com"}}), policy.string());
  const fs::path events = dir_ / "events.jsonl";
  {
    std::ofstream out(events, std::ios::binary);
    // 64 chunks of 1 << 20 bytes make a first line of 64 MiB with no line feed, 64 times the
    // 1048576-byte limit.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << chunk;
    // The second line is valid and is still judged because --keep-going is given.
    out << "\n"
        << R"({"timestamp": 1, "category": "net_dns", "target": "example.com"})";
  }
  const Outcome r =
      run("policy eval --keep-going '" + policy.string() + "' '" + events.string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(R"("verdict": "ALLOW")"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("line 1: line longer than 1048576 bytes"), std::string::npos) << r.err;
  struct rusage usage {};
  // RUSAGE_CHILDREN covers every finished child this process has waited for, including the shells
  // std::system started in earlier runs. On Linux, ru_maxrss is the largest resident size of any
  // one of them in kilobytes, so 40 * 1024 means 40 MiB, below the 64 MiB line.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 40 * 1024) << "kilobytes at most in any child so far";
}

// A saved policy is shown and judged by its name, as the rules every part of the shield judges
// by; template whitelist entries are host names that match only themselves.
TEST_F(Launcher, SavedPoliciesByNameAndLiteralWhitelists) {
  // Saving from plain words stores the policy under the test's HOME, where later commands find it
  // by name.
  ASSERT_EQ(run("policy save gh --from-text 'Only browse github.com'").status, 0);
  const Outcome shown = run("policy show gh");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // show prints a saved policy as JSON that from_dict reads back. The saved name becomes the
  // policy's name, and its default verdict stays ALLOW; other websites are refused by an explicit
  // rule, as the events below show.
  const Policy compiled = PolicyLoader::from_dict(nlohmann::json::parse(shown.out));
  EXPECT_EQ(compiled.name, "gh");
  EXPECT_EQ(compiled.default_verdict, Verdict::ALLOW);
  EXPECT_EQ(run("policy hash gh").out, compiled.get_policy_hash() + "\n");
  // --allow only applies to templates, so using it with a saved policy's name exits with 2.
  EXPECT_EQ(run("policy show gh --allow a.com").status, 2);

  // In the second target, a JSON-escaped character that is not an ASCII dot follows github.com, so
  // the host must not count as github.com.
  const std::string events =
      R"({"timestamp": 1, "category": "net_connect", "target": "https://api.github.com/"})"
      "\n"
      R"({"timestamp": 2, "category": "net_connect", "target": "http://github.com\u3002evil.example/"})"
      "\n";
  const Outcome judged = run("policy eval gh", events);
  // One event is allowed and one denied, so the status is 3.
  EXPECT_EQ(judged.status, 3) << judged.err;
  EXPECT_NE(judged.out.find(R"({"verdict": "ALLOW", "rule": "Access github.com")"),
            std::string::npos)
      << judged.out;
  EXPECT_NE(judged.out.find(R"({"verdict": "DENY", "rule": "All other websites")"),
            std::string::npos)
      << judged.out;
  // A name that is neither a saved policy nor a file exits with 1.
  EXPECT_EQ(run("policy eval nope").status, 1);
  // A folder of the policy's name where the command is run is not taken for a policy file.
  fs::create_directory(dir_ / "gh");
  // The shell std::system starts inherits this process's working directory, so changing it here
  // makes the launcher run beside the gh folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const Outcome beside_folder = run("policy eval gh", events);
  const Outcome hashed_beside_folder = run("policy hash gh");
  // The working directory is restored right after the two runs, before any check, so later tests
  // start from the original directory.
  fs::current_path(cwd);
  EXPECT_EQ(beside_folder.out, judged.out) << beside_folder.err;
  EXPECT_EQ(hashed_beside_folder.out, compiled.get_policy_hash() + "\n");

  // A pattern, a path and a name with a space are each refused as a template whitelist entry, with
  // exit 2.
  for (const char* entry : {"'.*'", "'github.com/x'", "'a b'"}) {
    SCOPED_TRACE(entry);
    const Outcome refused = run(std::string("policy show web_scrape --allow ") + entry);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("not a host name"), std::string::npos) << refused.err;
  }
  const Outcome web = run("policy show web_scrape --allow api.github.com");
  ASSERT_EQ(web.status, 0);
  const fs::path file = write("web.json", web.out);
  // api-github.com differs from the whitelisted api.github.com, and web_scrape kills hosts outside
  // its whitelist.
  const Outcome lookalike = run("policy eval '" + file.string() + "'",
                                R"({"timestamp": 1, "category": "net_connect", "target": )"
                                R"("https://api-github.com/"})"
                                "\n");
  EXPECT_NE(lookalike.out.find(R"("verdict": "KILL")"), std::string::npos) << lookalike.out;
}

// `zelto policy eval NAME` judges by what a saved policy's words say: only the file types its
// write rule names, a host refused inside an allowed one, and a hand-written file in the order
// its author wrote.
TEST_F(Launcher, SavedPolicyVerdictsFollowTheirWords) {
  // Two policies come from plain words. A third is written by hand under HOME/.zelto/policies,
  // where `policy eval hand` finds it by name.
  ASSERT_EQ(run("policy save csv --from-text 'save csv files to ~/Downloads'").status, 0);
  ASSERT_EQ(run("policy save gh --from-text 'only github.com, never gist.github.com'").status, 0);
  fs::create_directories(dir_ / ".zelto" / "policies");
  // The YAML mixes quoted and bare scalars and ends with a trailing comment. Its ALLOW for
  // github.com comes before the DENY for gist.github.com, and the write rule's description names
  // .csv.
  write(".zelto/policies/hand.yaml",
        "name: hand\n"
        "rules:\n"
        "  - action: ALLOW\n"
        "    category: \"net_connect\"\n"
        "    pattern: \"github.com\"\n"
        "  - action: DENY\n"
        "    category: net_connect\n"
        "    pattern: gist.github.com\n"
        "  - action: ALLOW\n"
        "    category: file_write\n"
        "    pattern: '~/Downloads'\n"
        "    description: 'Write .csv to ~/Downloads'  # as the writer words it\n");
  // ~ in the saved rules expands to HOME, which is dir_ during the test.
  const std::string downloads = (dir_ / "Downloads").string();
  struct Case {
    const char* policy;
    const char* category;
    std::string target;
    const char* verdict;
  };
  // The REPORT.CSV row shows that file types match regardless of case. The report.csv written
  // directly in HOME is refused because it lies outside Downloads. The hand policy allows
  // gist.github.com because its rules are judged in the order written.
  const Case cases[] = {
      {"csv", "file_write", downloads + "/report.csv", "ALLOW"},
      {"csv", "file_write", downloads + "/sub/REPORT.CSV", "ALLOW"},
      {"csv", "file_write", downloads + "/run.sh", "DENY"},
      {"csv", "file_write", dir_.string() + "/report.csv", "DENY"},
      {"gh", "net_connect", "https://gist.github.com/x", "DENY"},
      {"gh", "net_connect", "https://api.github.com/", "ALLOW"},
      {"gh", "net_dns", "gist.github.com", "DENY"},
      {"hand", "net_connect", "https://gist.github.com/x", "ALLOW"},
      {"hand", "file_write", downloads + "/a.csv", "ALLOW"},
      {"hand", "file_write", downloads + "/a.sh", "DENY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.target);
    nlohmann::json event = {{"timestamp", 1}, {"category", c.category}, {"target", c.target}};
    const Outcome r = run(std::string("policy eval ") + c.policy, event.dump() + "\n");
    // ASSERT stops the case before its output is parsed when the status is already wrong; ALLOW
    // must give 0 and anything else 3.
    ASSERT_EQ(r.status, std::string(c.verdict) == "ALLOW" ? 0 : 3) << r.err;
    // value() yields an empty string when the output has no verdict field, so the check fails
    // instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(r.out).value("verdict", ""), c.verdict) << r.out;
  }
}

}  // namespace
}  // namespace zelto::policy
