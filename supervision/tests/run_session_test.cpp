/*
 * Tests RunSession from several sides: hosts_in_line, which reads hosts out of output lines;
 * RunJudge's matching of hosts against allow and deny patterns; and real runs of shell commands
 * under saved policies with a fake pre-scanner. The real-run tests go through the RunSessionTsan
 * fixture, which keeps every run it starts so that TearDown can kill each one and wait for it
 * before the private home goes away. Most checks read the snapshot from to_dict(): output lines
 * and their shield flags, violation records and counters, status and exit code. They also drive
 * freeze, resume, kill and allow_once, and check the bounds on stored output, descriptor
 * inheritance and socket ownership. A global environment waits for output threads to end before
 * the process exits.
 */
#include "zelto/supervision/run_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::supervision {
namespace {

// Runs' output threads end after their runs; the process must not exit (and tear down the
// libraries they still use) while one is finishing.
class OutputThreadsEnd : public ::testing::Environment {
 public:
  // Runs once after all tests, waiting up to ten seconds for every run's output thread to finish.
  void TearDown() override {
    zelto::supervision::RunSession::wait_for_output_threads(std::chrono::steady_clock::now() +
                                                            std::chrono::seconds(10));
  }
};
// Registering from a namespace-scope initializer adds the environment before any test runs;
// googletest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kOutputThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new OutputThreadsEnd);

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using policy::save_policy_yaml;
using testing::process_state;
using testing::process_stopped;
using testing::wait_until;

// Judges a command malicious when its first word is "evil"; throws when it is "explode".
class FakeScanner : public components::InputScanner {
 public:
  components::ScanResult scan_file(const std::string&) override { return {}; }
  components::ScanResult scan_url(const std::string&) override { return {}; }
  // Only the first word decides: "evil  --payload x" is caught whatever follows. The two threats
  // come back in this order, which is the order the blocked-command description and output lines
  // use.
  components::ScanResult scan_command(const std::vector<std::string>& words) override {
    components::ScanResult r;
    r.threat_level = components::ThreatLevel::CLEAN;
    if (!words.empty() && words[0] == "explode") throw std::runtime_error("scanner broke");
    if (!words.empty() && words[0] == "evil") {
      r.threat_level = components::ThreatLevel::MALICIOUS;
      r.threats = {"Destructive command", "Known bad word"};
    }
    return r;
  }
};

// Each case gives one output line and every host expected from it, in order.
TEST(RunHostMatching, HostsAreReadFromTheAuthority) {
  struct Case {
    const char* line;
    Strings hosts;
  };
  // The cases show the rules: hosts are lowercased and lose a trailing dot, user info before @ is
  // dropped, %2e becomes a dot, the port is not part of the host, bracketed IPv6 keeps its
  // brackets, and only http and https addresses with a non-empty host count.
  const Case cases[] = {
      {"GET https://example.com/x?y", {"example.com"}},
      {"HTTPS://Example.COM. is up", {"example.com"}},
      {"see https://example.com@evil.io/ now", {"evil.io"}},
      {"http://user:pw@Host.io:8080/p", {"host.io"}},
      {"https://a.com%2eevil.io/", {"a.com.evil.io"}},
      {"two: http://a.com and https://b.org.", {"a.com", "b.org"}},
      {"<a href=\"https://a.com\">me@evil.io</a>", {"a.com"}},
      {"https://[::1]:80/", {"[::1]"}},
      {"ftp://x.com and https:// alone", {}},
      // Every character of the authority belongs to the host.
      {"http://github.com_.evil.example/", {"github.com_.evil.example"}},
      {"http://github.com\u3002evil.example/", {"github.com.evil.example"}},
      {"http://_evil.example", {"_evil.example"}},
      {"https://github.com)evil.example/", {"github.com)evil.example"}},
      // What a sentence adds after an address is not part of it.
      {"(see https://a.com) and [https://b.org], or https://c.net/x).",
       {"a.com", "b.org", "c.net"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The whole ordered list is compared, so an extra, a missing or a reordered host all fail.
    EXPECT_EQ(RunSession::hosts_in_line(c.line), c.hosts);
  }
}

// The patterns show three forms: a plain domain, a "*." wildcard and a mixed-case name with a
// trailing dot.
TEST(RunHostMatching, ListedDomainsAllowThemselvesAndTheirSubdomains) {
  policy::SavedPolicy saved;
  saved.name = "p";
  for (const char* d : {"example.com", "*.cdn.net", "Docs.Org."}) {
    policy::SavedRule r;
    r.action = "ALLOW";
    r.category = "net_connect";
    r.pattern = d;
    saved.rules.push_back(r);
  }
  // The judge is built straight from the compiled policy, with no run behind it.
  RunJudge judge(policy::compile_saved_policy(saved), nullptr);
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},
      {"api.example.com", true},
      {"a.b.example.com", true},
      {"notexample.com", false},
      {"example.com.evil.io", false},
      {"example.co", false},
      {"com", false},
      {"cdn.net", false},
      {"img.cdn.net", true},
      {"docs.org", true},
      {"x.docs.org", true},
      {"evil.io", false},
  };
  for (const auto& [host, allowed] : cases) {
    SCOPED_TRACE(host);
    policy::SyscallEvent event{1.0, policy::SyscallCategory::NET_CONNECT,
                               std::string("https://") + host + "/", 1};
    // A host the policy allows gives no violation; every other host gives one.
    EXPECT_EQ(judge.judge(event).violation, !allowed);
  }
}

class RunSessionTsan : public testing::PrivateHome {
 protected:
  // Each run is killed, then waited on until it has an exit code or has no pid (a run blocked
  // before launch never gets one), so no process outlives the private home.
  void TearDown() override {
    for (auto& run : runs_) {
      run->kill();
      wait_until([&] { return run->exit_code().has_value() || run->pid() == 0; });
    }
    testing::PrivateHome::TearDown();
  }

  // Every run started here uses the fake scanner and is kept for TearDown.
  std::shared_ptr<RunSession> start(const std::string& command,
                                    std::optional<std::string> policy = {}) {
    auto run = RunSession::create(command, std::move(policy));
    run->start(&scanner_);
    runs_.push_back(run);
    return run;
  }
  static bool finished(const std::shared_ptr<RunSession>& run) {
    return wait_until([&] { return run->exit_code().has_value(); });
  }
  static Strings output(const std::shared_ptr<RunSession>& run) {
    return run->to_dict()["output"].get<Strings>();
  }
  static Strings descriptions(const ordered_json& snapshot) {
    Strings out;
    for (const auto& v : snapshot["violations"]) out.push_back(v["description"]);
    return out;
  }
  // Signal 0 sent to the negated group id only probes the group; ESRCH means no process of it is
  // left.
  static bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

  FakeScanner scanner_;
  std::vector<std::shared_ptr<RunSession>> runs_;
};

TEST_F(RunSessionTsan, RecordsExactlyTheDisallowedHosts) {
  save_policy_yaml("web", json::parse(R"([
      {"action": "ALLOW", "category": "net_connect", "pattern": "example.com"},
      {"action": "ALLOW", "category": "net_connect", "pattern": "*.cdn.net"},
      {"action": "DENY", "category": "net_connect", "pattern": "evil.io"}])"));
  auto run = start(
      "printf '%s\\n' 'ok https://example.com/a https://api.example.com/b' "
      "'http://notexample.com' 'https://example.com.evil.io/x' 'https://exam' "
      "'HTTPS://EVIL.IO.' 'https://cdn.net/x https://img.cdn.net/y' "
      "'https://example.com@evil.io/' 'plain text' '[ZELTO] VIOLATION: Unauthorized access to x'",
      "web");
  ASSERT_TRUE(finished(run));
  const ordered_json snap = run->to_dict();
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["exit_code"], 0);
  // The five records appear in the order their hosts first appear, one record per distinct host.
  EXPECT_EQ(descriptions(snap),
            (Strings{"Unauthorized network access: notexample.com",
                     "Unauthorized network access: example.com.evil.io",
                     "Unauthorized network access: exam", "Unauthorized network access: evil.io",
                     "Unauthorized network access: cdn.net"}));
  // evil.io twice: one record, counted, with the time of the second.
  EXPECT_EQ(snap["violations"][3]["count"], 2);
  EXPECT_GE(snap["violations"][3]["last_time"].get<double>(),
            snap["violations"][3]["time"].get<double>());
  EXPECT_EQ(snap["violations"][0]["count"], 1);
  // Totals count every occurrence: five records, with evil.io seen twice, make 6.
  EXPECT_EQ(snap["total_violations"], 6);
  EXPECT_EQ(snap["unresolved_violations"], 6);
  const ordered_json& first = snap["violations"][0];
  EXPECT_EQ(first["type"], "policy");
  EXPECT_EQ(first["severity"], "medium");
  EXPECT_EQ(first["resolved"], false);
  EXPECT_TRUE(first["action"].is_null());

  const Strings lines = snap["output"].get<Strings>();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[ZELTO] Process started (PID ", 0), 0u);
  EXPECT_EQ(lines[1], "[ZELTO] Policy active: web");
  EXPECT_EQ(lines[2], "[ZELTO] Monitoring with Threat Scanner + Policy Protection");
  EXPECT_EQ(lines[3], "ok https://example.com/a https://api.example.com/b");
  EXPECT_EQ(lines[4], "http://notexample.com");
  // The session's violation line comes right after the output line that named the host.
  EXPECT_EQ(lines[5], "[ZELTO] VIOLATION: Unauthorized access to notexample.com");
  EXPECT_EQ(lines.back(), "[ZELTO] Process exited (code 0)");
  // Which lines are the session's own comes from a field, never from their text: the agent's
  // imitation of a violation line is the agent's.
  const std::vector<bool> shield = snap["output_shield"].get<std::vector<bool>>();
  // output_shield has one flag per output line, parallel to "output".
  ASSERT_EQ(shield.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const bool forged = lines[i] == "[ZELTO] VIOLATION: Unauthorized access to x";
    EXPECT_EQ(shield[i], lines[i].starts_with("[ZELTO] ") && !forged);
  }
  Strings keys;
  for (const auto& item : snap.items()) keys.push_back(item.key());
  // ordered_json keeps insertion order, so the snapshot's key order is part of what is checked.
  EXPECT_EQ(keys, (Strings{"command", "policy", "status", "elapsed", "output", "violations",
                           "unresolved_violations", "exit_code", "total_violations", "output_total",
                           "on_violation", "run_id", "sandbox", "events", "event_totals",
                           "output_shield", "enforcement"}));
  // A run created without RunOptions reports itself as sandboxed.
  EXPECT_EQ(snap["sandbox"], true);
}

TEST_F(RunSessionTsan, PolicyLinesTellWhetherHostsAreChecked) {
  struct Case {
    const char* label;
    std::optional<std::string> policy;
    const char* policy_line;  // null: no policy line at all
  };
  save_policy_yaml("files-only", json::parse(R"([
      {"action": "ALLOW", "category": "file_write", "pattern": "*.csv"}])"));
  // Without a policy there is no policy line; with a policy that has no net_connect rule, a line
  // says that hosts are not checked. Either way the evil.io address produces no violation.
  const Case cases[] = {
      {"no policy", std::nullopt, nullptr},
      {"no hosts", "files-only",
       "[ZELTO] Policy files-only names no hosts: network access is not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = start("echo https://evil.io/", c.policy);
    ASSERT_TRUE(finished(run));
    const Strings lines = output(run);
    ASSERT_FALSE(lines.empty());
    // The first line holds the PID, which changes from run to run, so it is copied instead of
    // written out.
    Strings expected = {lines[0]};
    if (c.policy_line) expected.push_back(c.policy_line);
    expected.push_back("[ZELTO] Monitoring with Threat Scanner + Policy Protection");
    expected.push_back("https://evil.io/");
    expected.push_back("[ZELTO] Process exited (code 0)");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(run->to_dict()["total_violations"], 0);
    EXPECT_EQ(run->to_dict()["policy"], c.policy ? json(*c.policy) : json(nullptr));
  }
}

// A run whose policy is missing or cannot be read never starts unchecked.
TEST_F(RunSessionTsan, MissingOrBrokenPolicyRefusesTheRun) {
  EXPECT_THROW(RunSession::create("echo hi", std::string("nope")), LookupError);
  // The shell would run only "echo hi": what runs must be what was checked.
  EXPECT_THROW(RunSession::create(std::string("echo hi\0; rm -rf ~", 17)), ValueError);
  testing::write_text(policies_dir() / "broken.yaml", "name: broken\nrules: [\n");
  EXPECT_THROW(RunSession::create("echo hi", std::string("broken")), ValueError);
  testing::write_text(policies_dir() / "odd.yaml",
                      "name: odd\nrules:\n  - action: ALLOW\n    category: net_connect\n"
                      "    pattern: 'not a host'\n");
  try {
    RunSession::create("echo hi", std::string("odd"));
    ADD_FAILURE() << "created";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("odd.yaml:3: not a host name"), std::string::npos)
        << e.what();
  }
}

TEST_F(RunSessionTsan, MaliciousCommandIsBlockedBeforeLaunch) {
  // The scanner catches the first word, so nothing is launched: no pid, status "blocked", and a
  // pre-scan record already resolved with action "blocked", which leaves unresolved at 0.
  auto run = start("evil  --payload x");
  const ordered_json snap = run->to_dict();
  EXPECT_EQ(snap["status"], "blocked");
  EXPECT_EQ(run->pid(), 0);
  EXPECT_TRUE(snap["exit_code"].is_null());
  EXPECT_EQ(snap["unresolved_violations"], 0);
  EXPECT_EQ(snap["total_violations"], 1);
  const ordered_json& v = snap["violations"][0];
  EXPECT_EQ(v["type"], "pre_scan");
  EXPECT_EQ(v["description"], "Command blocked: Destructive command; Known bad word");
  EXPECT_EQ(v["severity"], "high");
  EXPECT_EQ(v["resolved"], true);
  EXPECT_EQ(v["action"], "blocked");
  EXPECT_EQ(snap["output"],
            json(Strings{"[ZELTO] Command blocked by Threat Scanner",
                         "[ZELTO] Threat: Destructive command", "[ZELTO] Threat: Known bad word"}));
  // With no process, both kill and freeze report that they did nothing.
  EXPECT_FALSE(run->kill());
  EXPECT_FALSE(run->freeze());
}

TEST_F(RunSessionTsan, FailedPreScanIsReportedAndTheCommandRuns) {
  // The scanner throws for "explode", yet the run still goes ahead after a note, and the later
  // echo runs.
  auto run = start("explode ok; echo ran");
  ASSERT_TRUE(finished(run));
  const Strings lines = output(run);
  EXPECT_EQ(lines[0], "[ZELTO] Pre-scan failed: command not scanned");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ran"), lines.end());

  auto unscanned = RunSession::create("echo hi");
  // With no scanner at all, the run writes the same note.
  unscanned->start(nullptr);
  runs_.push_back(unscanned);
  ASSERT_TRUE(finished(unscanned));
  EXPECT_EQ(output(unscanned)[0], "[ZELTO] Pre-scan failed: command not scanned");
}

TEST_F(RunSessionTsan, FreezeStopsTheWholeGroupAndResumeContinues) {
  // The pipe into cat makes several processes in the run's process group, so freezing can be
  // checked beyond the shell.
  auto run = start("while :; do echo tick; sleep 0.01; done | cat");
  const pid_t pid = run->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return run->to_dict()["output_total"] > 5; }));
  // Resuming a run that is not frozen reports false, and so does freezing a run a second time.
  EXPECT_FALSE(run->resume());

  ASSERT_TRUE(run->freeze());
  EXPECT_FALSE(run->freeze());
  EXPECT_EQ(run->status(), "frozen");
  EXPECT_TRUE(wait_until([&] { return process_stopped(pid); }));
  // Every process of the pipeline is stopped, not only the shell.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only numeric entries of /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      // A child that exited just before the stop stays a zombie until the shell resumes.
      if (::getpgid(p) != pid || process_stopped(p)) continue;
      const char state = process_state(p);
      // A state of 0 is accepted along with 'Z'; any other state of a process that is not stopped
      // means the freeze missed it.
      if (state != 'Z' && state != 0) return false;
    }
    return true;
  }));

  ASSERT_TRUE(run->resume());
  EXPECT_TRUE(wait_until([&] { return !process_stopped(pid); }));
  const auto seen = run->to_dict()["output_total"].get<std::uint64_t>();
  // More than three new lines after resume show that the loop really runs again.
  EXPECT_TRUE(wait_until([&] { return run->to_dict()["output_total"] > seen + 3; }));
  const Strings lines = output(run);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ZELTO] Process FROZEN by operator"),
            lines.end());

  ASSERT_TRUE(run->kill());
  ASSERT_TRUE(finished(run));
  EXPECT_EQ(run->status(), "killed");
  // exit_code() is -9 for the signal, while the exit line shows 128 + 9 = 137.
  EXPECT_EQ(run->exit_code(), -9);
  EXPECT_EQ(output(run).back(), "[ZELTO] Process exited (code 137: killed by signal 9)");
  EXPECT_TRUE(wait_until([&] { return group_gone(pid); }));
}

TEST_F(RunSessionTsan, KillReachesEveryProcessAndNotPastTheEnd) {
  auto run = start("sleep 1000 | cat");
  const pid_t pid = run->pid();
  ASSERT_TRUE(run->freeze());
  // A frozen run can still be killed, and the kill reaches the sleep that is blocked in the
  // pipeline.
  ASSERT_TRUE(run->kill());
  ASSERT_TRUE(finished(run));
  EXPECT_EQ(run->exit_code(), -9);
  EXPECT_EQ(run->status(), "killed");
  EXPECT_TRUE(wait_until([&] { return group_gone(pid); }));
  // After the run ends, the shell has been reaped and has no readable state.
  EXPECT_EQ(process_state(pid), 0) << "the shell was left as a zombie";

  auto done = start("true");
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done->status(), "completed");
  EXPECT_FALSE(done->freeze());
  // Nothing is left to kill once the end is recorded: the clean exit stands.
  EXPECT_FALSE(done->kill());
  EXPECT_EQ(done->status(), "completed");
  EXPECT_EQ(output(done).back(), "[ZELTO] Process exited (code 0)");
  // A caller that knows better says who or what stopped the run.
  auto other = start("sleep 1000");
  // A reason passed to freeze or kill takes the place of "by operator" in the line the session
  // writes.
  ASSERT_TRUE(other->freeze("by policy p at a test"));
  ASSERT_TRUE(other->kill("because zelto received SIGTERM"));
  ASSERT_TRUE(finished(other));
  const Strings said = output(other);
  EXPECT_NE(std::find(said.begin(), said.end(), "[ZELTO] Process FROZEN by policy p at a test"),
            said.end());
  EXPECT_NE(
      std::find(said.begin(), said.end(), "[ZELTO] Process KILLED because zelto received SIGTERM"),
      said.end());
}

TEST_F(RunSessionTsan, AllowOnceLetsTheNewestHostThrough) {
  save_policy_yaml("p", json::parse(R"([{"action": "ALLOW", "category": "net_connect",
                                         "pattern": "example.com"}])"));
  const std::string go = (home_ / "go").string();
  // a.io and b.io are reported first; then the shell waits for the "go" file before naming both
  // hosts again.
  auto run = start("echo https://a.io/; echo https://b.io/; while [ ! -e " + go +
                       " ]; do sleep 0.01; done; echo https://b.io/2 https://a.io/2",
                   "p");
  ASSERT_TRUE(wait_until([&] { return run->to_dict()["total_violations"] == 2; }));
  ASSERT_TRUE(run->freeze());
  // allow_once acts on the newest record (b.io at index 1), resolves it as "allowed", and resumes
  // the frozen run.
  EXPECT_TRUE(run->allow_once());
  ordered_json snap = run->to_dict();
  EXPECT_EQ(snap["status"], "running");  // allowing resumes a frozen run
  EXPECT_EQ(snap["violations"][1]["resolved"], true);
  EXPECT_EQ(snap["violations"][1]["action"], "allowed");
  EXPECT_EQ(snap["violations"][0]["resolved"], false);
  EXPECT_EQ(snap["unresolved_violations"], 1);
  const Strings tail(snap["output"].end() - 2, snap["output"].end());
  EXPECT_EQ(tail, (Strings{"[ZELTO] b.io allowed by operator for the rest of this run",
                           "[ZELTO] Process RESUMED by operator"}));

  std::ofstream(go).put('\n');
  ASSERT_TRUE(finished(run));
  snap = run->to_dict();
  // b.io is not reported again; a.io still is, merged into its first record.
  EXPECT_EQ(descriptions(snap),
            (Strings{"Unauthorized network access: a.io", "Unauthorized network access: b.io"}));
  // a.io's second sighting merges into its first record, so its count becomes 2.
  // unresolved_violations counts occurrences, so that one record alone makes 2.
  EXPECT_EQ(snap["violations"][0]["count"], 2);
  EXPECT_EQ(snap["unresolved_violations"], 2);
  EXPECT_TRUE(run->allow_once());  // both of a.io's
  EXPECT_EQ(run->to_dict()["unresolved_violations"], 0);
  EXPECT_TRUE(run->allow_once());  // nothing left: no change, no line
  EXPECT_EQ(run->to_dict()["unresolved_violations"], 0);
  // Only the first of the two allow_once calls above wrote a line. The run had already ended, so
  // no "RESUMED" line followed.
  EXPECT_EQ(run->to_dict()["output_total"], snap["output_total"].get<int>() + 1);
}

TEST_F(RunSessionTsan, OutputIsBoundedAndAlwaysValidText) {
  save_policy_yaml("p", json::parse(R"([{"action": "ALLOW", "category": "net_connect",
                                         "pattern": "example.com"}])"));
  // 1500 numbered lines, an invalid byte, a 100 KB line with an address at its very end, and
  // 1500 disallowed decoy hosts after it.
  auto run = start(
      "seq 1 1500; printf 'bad \\377 byte\\n'; head -c 100000 /dev/zero | tr '\\0' a; "
      "echo https://hidden.io/; i=0; while [ $i -lt 1500 ]; do echo https://d$i.io/; "
      "i=$((i+1)); done",
      "p");
  ASSERT_TRUE(finished(run));
  const ordered_json snap = run->to_dict();
  // Only kSnapshotLines lines are kept, while output_total goes on counting every line written.
  EXPECT_EQ(snap["output"].size(), RunSession::kSnapshotLines);
  // 3 start lines, 1500 numbers, the bad line, the cut line and its note, the hidden host's
  // violation, 1500 addresses with 1500 violations, the exit line.
  EXPECT_EQ(snap["output_total"], 3 + 1500 + 1 + 2 + 1 + 3000 + 1);
  EXPECT_EQ(snap["total_violations"], 1501);
  EXPECT_EQ(snap["unresolved_violations"], 1501);
  // Records are capped at kMaxViolationRecords; the first record stays and the rest are the
  // newest.
  EXPECT_EQ(snap["violations"].size(), RunSession::kMaxViolationRecords);
  // The decoys do not push out the first violation; the newest are kept beside it.
  EXPECT_EQ(snap["violations"][0]["description"], "Unauthorized network access: hidden.io");
  EXPECT_EQ(snap["violations"].back()["description"], "Unauthorized network access: d1499.io");
  EXPECT_NO_THROW(snap.dump());
  // allow_once resolves the newest record, d1499.io, leaving 1501 - 1 = 1500 unresolved.
  EXPECT_TRUE(run->allow_once());
  EXPECT_EQ(run->to_dict()["violations"].back()["resolved"], true);
  EXPECT_EQ(run->to_dict()["unresolved_violations"], 1500);

  // A smaller run shows the cut line, its note and the replacement character.
  auto small = start(
      "printf 'bad \\377 byte\\n'; head -c 70000 /dev/zero | tr '\\0' a; "
      "echo https://hidden.io/",
      "p");
  ASSERT_TRUE(finished(small));
  const Strings lines = output(small);
  // Three start lines, then the bad line, the cut line, its note, the violation and the exit line.
  // The address has no line of its own because it ends the long line.
  ASSERT_EQ(lines.size(), 3u + 5u);
  // The invalid byte is replaced by the UTF-8 encoding of the replacement character.
  EXPECT_EQ(lines[3], "bad \xef\xbf\xbd byte");
  // The stored line keeps only the first kMaxLineBytes 'a's, yet the host at the end of the full
  // line is still found.
  EXPECT_EQ(lines[4], std::string(RunSession::kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[5].rfind("[ZELTO] ", 0), 0u);
  EXPECT_EQ(lines[6], "[ZELTO] VIOLATION: Unauthorized access to hidden.io");
}

TEST_F(RunSessionTsan, ChildInheritsOnlyStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto run = start("if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                   " ]; then echo inherited; else echo closed; fi");
  ASSERT_TRUE(finished(run));
  ::close(leaked);
  // With no policy there is no policy line, so the third output line is the command's own.
  EXPECT_EQ(output(run)[2], "closed");
}

// In the enclosure and in a plain process group, a socket held by the run's process or by a
// child that moved to a session of its own (while the run's shell still waits for it) is the
// run's; the test's own socket is not.
TEST_F(RunSessionTsan, SocketsOfTheRunAreRecognised) {
  // The script prints its socket's inode and its own pid, then sleeps until the test ends it.
  const std::string python =
      "python3 -c \"import os, socket, time; s = socket.socket(); "
      "print('inode', os.fstat(s.fileno()).st_ino, os.getpid(), flush=True); "
      "time.sleep(1000)\"";
  for (const bool sandbox : {true, false}) {
    for (const std::string& command : {python, "setsid " + python + "; true"}) {
      SCOPED_TRACE(std::string(sandbox ? "enclosed: " : "process group: ") + command);
      RunOptions options;
      options.sandbox = sandbox;
      auto run = RunSession::create(command, std::nullopt, options);
      run->start(&scanner_);
      runs_.push_back(run);
      unsigned long inode = 0;
      pid_t holder = 0;
      ASSERT_TRUE(wait_until([&] {
        for (const auto& line : output(run)) {
          std::istringstream words(line);
          std::string word;
          // Only the line that starts with "inode" supplies the inode and the pid of the process
          // holding the socket.
          if (words >> word && word == "inode") words >> inode >> holder;
        }
        return inode != 0;
      }));
      EXPECT_TRUE(run->owns_socket(inode));
      const int own = ::socket(AF_INET, SOCK_STREAM, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(own, &st), 0);
      // A socket opened by the test process itself must not count as the run's.
      EXPECT_FALSE(run->owns_socket(st.st_ino));
      ::close(own);
      // Outside the process group the holder outlives the group's end; the test ends it.
      if (!sandbox) ::kill(holder, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace zelto::supervision
