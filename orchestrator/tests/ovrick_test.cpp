/*
 * Exercises the Ovrick orchestrator by building it from fake components and running real child
 * commands through run_task, then checking the returned TaskResult, the counters, the archived
 * history and the captured log lines. Tests steer the fakes by putting exact paths or URLs into
 * their malicious, failing and matches sets, which decides whether a pre-scan layer (L1 Vindle, L2
 * Tamsik) flags, fails or passes an argument, and whether the broadcast to the colony (L8)
 * succeeds. The fixture turns enclosure off so commands run directly; one test leaves it on to
 * check that a task without a usable sensor is refused. Files made under /tmp are unlinked when
 * each test ends.
 */
#include "zelto/orchestrator/ovrick.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "process_support.hpp"
#include "support.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"

namespace zelto::orchestrator {
namespace {

using testing::FakeGossip;
using testing::FakeQuarantine;
using testing::Fakes;
using testing::FakeScanner;
using testing::FakeThreatDb;
using testing::LogCapture;
using testing::temp_path;

// The finding run_task adds when the Vindle scanner throws; it appears once per task however many
// arguments fail.
constexpr const char* kL1Warning =
    "[WARNING] Vindle encountered an error. Continuing with reduced protection.";
// The matching finding for a Tamsik threat-memory failure, also added at most once per task.
constexpr const char* kL2Warning =
    "[WARNING] Tamsik encountered an error. Continuing with Vindle results only.";

// Gives the fake threat DB a match with only its label and similarity set; every other field keeps
// its default.
components::ThreatMatch match(const std::string& label, double similarity) {
  components::ThreatMatch m;
  m.signature.threat_label = label;
  m.similarity = similarity;
  return m;
}

// Files under /tmp, removed when the test ends.
class TempFiles {
 public:
  // Returns the absolute path; the name relative to /tmp is path.substr(5).
  std::string make(const std::string& stem) {
    // The path holds this process's id, so parallel test processes never share a file.
    std::string path = temp_path(stem);
    // Writing a line makes the path an existing file, which is what makes run_task scan an
    // argument as a file rather than treat it as plain text.
    std::ofstream(path) << "content of " << stem << "\n";
    paths_.push_back(path);
    return path;
  }
  // Unlink errors are ignored, so a file a test already removed does no harm.
  ~TempFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
  }

 private:
  // Every path handed out by make, in creation order.
  std::vector<std::string> paths_;
};

// Members are destroyed in reverse order, so ovrick_ goes first, while the fakes, the files and
// the log capture it was built with still exist.
class OvrickTest : public ::testing::Test {
 protected:
  // Replaces any earlier Ovrick. fakes_.set() is read now, so a test must set its fakes before
  // calling this.
  Ovrick& make(const PolicyRegistry& registry = POLICY_REGISTRY) {
    ovrick_ = std::make_unique<Ovrick>("node_t", nullptr, fakes_.set(), registry);
    // The layers are what these tests watch; enclosed children have tests of their own.
    ovrick_->set_enclosed(false);
    return *ovrick_;
  }
  // Counts the per-task summary warnings, which appear only when a layer failed and the task went
  // on to run.
  int degraded_lines() const { return log_.count_containing("Degraded layers"); }

  LogCapture log_;
  Fakes fakes_;
  TempFiles files_;
  std::unique_ptr<Ovrick> ovrick_;
};

// Only the scanner, the gossip and the sensor are present; Stavel shows as present because the
// default registry has templates, and Dravel follows the gossip fake.
TEST_F(OvrickTest, ConstructionLogsEveryComponent) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  fakes_.gossip = std::make_shared<FakeGossip>();
  fakes_.sensor = true;
  make();
  // One initialization line, then one line per component in this fixed order, each marked present
  // or absent.
  const std::vector<std::string> expected = {
      "INFO | zelto.manager | Ovrick initialized: node_t",
      "INFO | zelto.manager |   ✅ Stavel",
      "INFO | zelto.manager |   ✅ Vindle",
      "INFO | zelto.manager |   ❌ Threat DB",
      "INFO | zelto.manager |   ❌ Quarantine",
      "INFO | zelto.manager |   ✅ Dravel",
      "INFO | zelto.manager |   ✅ Sensor",
  };
  EXPECT_EQ(log_.lines(), expected);
  // The gossip component is handed the node id at construction.
  EXPECT_EQ(fakes_.gossip->node, "node_t");
}

// An empty node id becomes "zelto_" plus eight lowercase hex digits, 14 characters in all; a null
// config becomes an empty object and any non-object config throws TypeError.
TEST_F(OvrickTest, DefaultsForNodeIdAndConfig) {
  Ovrick ovrick("", nullptr, {});
  ASSERT_EQ(ovrick.node_id().size(), 14u);
  EXPECT_EQ(ovrick.node_id().substr(0, 6), "zelto_");
  EXPECT_EQ(ovrick.node_id().find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(ovrick.config(), nlohmann::json::object());
  EXPECT_EQ(Ovrick("x", {{"k", 1}}, {}).config()["k"], 1);
  EXPECT_THROW(Ovrick("x", nlohmann::json::array({1}), {}), TypeError);
}

// Enclosure is on by default here; without a sensor, or when its factory throws, the task must be
// refused rather than run unenclosed.
TEST_F(OvrickTest, TaskThatCannotBeEnclosedIsNotRun) {
  const std::string marker = temp_path("ran-unenclosed");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<components::ZeltoSensorV2>()> make_sensor;
    std::string why;
  } cases[] = {
      {"no sensor component", nullptr, "the sensor component is not loaded"},
      {"sensor that cannot be made",
       []() -> std::shared_ptr<components::ZeltoSensorV2> { throw Error("broken library"); },
       "the sensor could not be made: broken library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set per case, so one case's sensor factory cannot leak into the next.
    components::ComponentSet set = fakes_.set();
    set.make_sensor = c.make_sensor;
    Ovrick o("n", nullptr, set);
    ASSERT_TRUE(o.enclosed());
    const TaskResult r = o.run_task({"touch", marker});
    EXPECT_EQ(r.status, TaskStatus::ERROR);
    // rfind at position 0 is a prefix test: the error starts with kNotEnclosedError and the
    // reason, and may carry more after it.
    EXPECT_EQ(r.error.rfind(std::string(kNotEnclosedError) + c.why, 0), 0u) << r.error;
    EXPECT_FALSE(r.exit_code.has_value());
    // A refused task counts toward total_tasks but toward none of the safe, killed or blocked
    // counters.
    EXPECT_EQ(o.total_tasks(), 1);
    EXPECT_EQ(o.total_safe() + o.total_killed() + o.total_blocked(), 0);
    // The marker never appearing proves touch was not run.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
}

// A factory that throws is logged as an ERROR and leaves the component absent; a factory returning
// null also leaves it absent.
TEST_F(OvrickTest, ComponentThatFailsToStartIsAbsent) {
  components::ComponentSet set;
  set.make_tamsik = []() -> std::shared_ptr<components::ThreatPatternDatabase> {
    throw ValueError("threats.json: not a list");
  };
  set.make_vindle = [] { return std::shared_ptr<components::InputScanner>(); };
  Ovrick ovrick("n", nullptr, set);
  EXPECT_FALSE(ovrick.has_threat_db());
  EXPECT_FALSE(ovrick.has_vindle());
  EXPECT_TRUE(log_.contains(
      "ERROR | zelto.manager | Threat DB could not be started: threats.json: not a list"));
  EXPECT_TRUE(log_.contains("INFO | zelto.manager |   ❌ Threat DB"));
}

// With no templates and no fakes the task runs bare: the type defaults to code_execution, no
// policy is chosen and no "Policy:" line is logged.
TEST_F(OvrickTest, BareRunWithoutAnyLayer) {
  PolicyRegistry no_templates;
  Ovrick& o = make(no_templates);
  TaskResult r = o.run_task({"echo", "hi"});
  EXPECT_EQ(r.status, TaskStatus::COMPLETED);
  EXPECT_EQ(r.output, "hi\n");
  EXPECT_EQ(r.task_type, "code_execution");
  EXPECT_TRUE(r.policy_used.empty());
  EXPECT_TRUE(r.threats_detected.empty());
  // Task ids are "task_" plus 8 characters (13 in all); cell ids are "cell_" plus 6 (11 in all).
  EXPECT_EQ(r.task_id.size(), 13u);
  EXPECT_EQ(r.cell_id.size(), 11u);
  EXPECT_EQ(r.cell_id.substr(0, 5), "cell_");
  EXPECT_GE(r.end_time, r.start_time);
  // The duration is exactly end_time minus start_time, not a separately measured clock.
  EXPECT_DOUBLE_EQ(r.duration_seconds, r.end_time - r.start_time);
  EXPECT_TRUE(
      log_.contains("INFO | zelto.manager | [" + r.task_id + "] Task type: code_execution"));
  EXPECT_EQ(log_.count_containing("Policy:"), 0);
  EXPECT_EQ(degraded_lines(), 0);
  // The task map holds the full result by id; the history holds its to_dict form.
  EXPECT_EQ(o.tasks().at(r.task_id).output, "hi\n");
  EXPECT_EQ(o.task_history().back(), r.to_dict());
}

// The registry is looked up by task type; a type with no template still runs, with an empty
// policy_used and no Policy log line.
TEST_F(OvrickTest, PolicyIsResolvedForTheTaskType) {
  Ovrick& o = make();
  TaskResult r = o.run_task({"true"}, "web_scrape");
  const std::string expected = POLICY_REGISTRY.find("web_scrape")->name;
  EXPECT_EQ(r.policy_used, expected);
  EXPECT_TRUE(log_.contains("INFO | zelto.manager | [" + r.task_id + "] Policy: " + expected));

  TaskResult unknown = o.run_task({"true"}, "no_such_type");
  EXPECT_EQ(unknown.status, TaskStatus::COMPLETED);
  EXPECT_TRUE(unknown.policy_used.empty());
  EXPECT_EQ(log_.count_containing("[" + unknown.task_id + "] Policy"), 0);
}

// After every task, total_tasks must equal safe plus blocked plus killed plus errors. Here three
// COMPLETED (even exit 7 and a SIGKILL count as safe), two ERROR, one BLOCKED and one KILLED give
// 3+1+1+2 = 7.
TEST_F(OvrickTest, StatusesAndCountersStayConsistent) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  const std::string bad = files_.make("bad.bin");
  fakes_.scanner->malicious.insert(bad);
  Ovrick& o = make();
  // How each ended, as a shell reports it: exit code (128 + signal, 124 at the time limit).
  const std::optional<int> none;
  struct Case {
    std::vector<std::string> command;
    double timeout;
    TaskStatus expected;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {{"echo", "ok"}, 10.0, TaskStatus::COMPLETED, 0, none},
      {{"sh", "-c", "exit 7"}, 10.0, TaskStatus::COMPLETED, 7, none},
      {{"sh", "-c", "kill -9 $$"}, 10.0, TaskStatus::COMPLETED, 137, 9},
      {{"zelto-no-such-program"}, 10.0, TaskStatus::ERROR, none, none},
      {{}, 10.0, TaskStatus::ERROR, none, none},
      {{"cat", bad}, 10.0, TaskStatus::BLOCKED, none, none},
      {{"sleep", "30"}, 0.2, TaskStatus::KILLED, 124, 9},
  };
  int errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    // An empty task type lets run_task pick the type itself; the timeout is in seconds.
    TaskResult r = o.run_task(c.command, "", c.timeout);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    // to_dict writes JSON null when there is no exit code, not 0.
    EXPECT_EQ(r.to_dict()["exit_code"], c.exit_code ? nlohmann::json(*c.exit_code) : nullptr);
    // The bool adds 1 for each ERROR, the one outcome with no counter of its own.
    errors += r.status == TaskStatus::ERROR;
    EXPECT_EQ(o.total_tasks(), o.total_safe() + o.total_blocked() + o.total_killed() + errors);
  }
  EXPECT_EQ(o.total_tasks(), 7);
  EXPECT_EQ(o.total_safe(), 3);
  EXPECT_EQ(o.total_blocked(), 1);
  EXPECT_EQ(o.total_killed(), 1);
  EXPECT_EQ(o.tasks().size(), 7u);
}

// A start failure reports errno 2 and the program name in quotes; its arguments are left out.
TEST_F(OvrickTest, StartFailuresEndInError) {
  Ovrick& o = make();
  TaskResult missing = o.run_task({"zelto-no-such-program", "--flag"});
  EXPECT_EQ(missing.error, "[Errno 2] No such file or directory: 'zelto-no-such-program'");
  TaskResult empty = o.run_task({});
  EXPECT_EQ(empty.status, TaskStatus::ERROR);
  EXPECT_EQ(empty.task_type, "code_execution");
  EXPECT_FALSE(empty.error.empty());
  EXPECT_TRUE(empty.output.empty());
}

// NaN and infinity throw ValueError before anything is counted or archived, so totals and history
// stay empty.
TEST_F(OvrickTest, NonFiniteTimeoutIsRefusedBeforeAnythingIsRecorded) {
  Ovrick& o = make();
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(o.run_task({"true"}, "", t), ValueError);
  }
  EXPECT_EQ(o.total_tasks(), 0);
  EXPECT_TRUE(o.task_history().empty());
}

// A relative argument is joined onto /tmp, the folder the child runs in, without normalising, so
// the scanner sees "/tmp/./name".
TEST_F(OvrickTest, PreScanBlocksRelativePathsAsTheChildSeesThem) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  fakes_.threat_db = std::make_shared<FakeThreatDb>();
  const std::string bad = files_.make("payload.sh");
  const std::string marker = temp_path("ran");
  // The fake matches exact strings, so only the unnormalised /tmp form can flag this file.
  fakes_.scanner->malicious.insert("/tmp/./" + bad.substr(5));
  Ovrick& o = make();
  // Relative to /tmp, where the child would run it, not to this process's folder.
  TaskResult r = o.run_task({"sh", "-c", "touch " + marker, "./" + bad.substr(5)});
  // A pre-scan block stops the task before the threat DB is asked and before a cell is given
  // (empty cell_id), and the child never runs.
  EXPECT_EQ(r.status, TaskStatus::BLOCKED);
  EXPECT_EQ(r.threats_detected,
            std::vector<std::string>{"Pre-scan blocked: ['bad thing', 'worse thing']"});
  EXPECT_EQ(fakes_.scanner->file_calls.back(), "/tmp/./" + bad.substr(5));
  EXPECT_TRUE(fakes_.threat_db->calls.empty());
  EXPECT_TRUE(r.cell_id.empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(o.total_blocked(), 1);
}

// URL arguments go to the URL scan; an argument naming an existing file is scanned as a file by
// its /tmp path. A flagged URL adds a finding but does not block: the task still completes.
TEST_F(OvrickTest, UrlsAreScannedUnlessTheyNameAFile) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  fakes_.scanner->malicious.insert("https://evil.example/x");
  const std::string http_file = files_.make("http-notes.txt");
  Ovrick& o = make();
  TaskResult r =
      o.run_task({"echo", "https://evil.example/x", "https://fine.example", http_file.substr(5)});
  EXPECT_EQ(r.status, TaskStatus::COMPLETED);
  EXPECT_EQ(r.threats_detected,
            std::vector<std::string>{"URL flagged: ['bad thing', 'worse thing']"});
  EXPECT_EQ(fakes_.scanner->url_calls,
            (std::vector<std::string>{"https://evil.example/x", "https://fine.example"}));
  EXPECT_EQ(fakes_.scanner->file_calls, std::vector<std::string>{http_file});
}

// Scanning goes on past each failing argument, so the malicious file after two failures is still
// found and blocks the task.
TEST_F(OvrickTest, ScannerFailureDoesNotSkipLaterArguments) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  const std::string odd1 = files_.make("odd1"), odd2 = files_.make("odd2");
  const std::string bad = files_.make("hidden.bin");
  fakes_.scanner->failing = {odd1, odd2};
  fakes_.scanner->malicious.insert(bad);
  Ovrick& o = make();
  TaskResult r = o.run_task({"cat", odd1, odd2, bad});
  EXPECT_EQ(r.status, TaskStatus::BLOCKED);
  // The layer is degraded once, though it failed twice.
  EXPECT_EQ(r.threats_detected, (std::vector<std::string>{
                                    kL1Warning, "Pre-scan blocked: ['bad thing', 'worse thing']"}));
  // Each failure is logged with the task id and the scanner's own error text; two failures give
  // two lines.
  EXPECT_TRUE(log_.contains("ERROR | zelto.manager | [" + r.task_id +
                            "] L1 Vindle error: cannot read " + odd1));
  EXPECT_EQ(log_.count_containing("L1 Vindle error"), 2);
  EXPECT_EQ(degraded_lines(), 0);  // a blocked task ends before the summary
}

// The threat DB still checks a file the scanner failed on; similarity is printed with three
// decimals, 0.87 becoming 0.870.
TEST_F(OvrickTest, FailingScannerThenKnownThreat) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  fakes_.threat_db = std::make_shared<FakeThreatDb>();
  const std::string sample = files_.make("sample.bin");
  fakes_.scanner->failing.insert(sample);
  fakes_.threat_db->matches[sample] = match("EICAR test file", 0.87);
  Ovrick& o = make();
  TaskResult r = o.run_task({"cat", sample});
  EXPECT_EQ(r.status, TaskStatus::BLOCKED);
  EXPECT_EQ(
      r.threats_detected,
      (std::vector<std::string>{kL1Warning, "Known threat: EICAR test file (similarity=0.870)"}));
  EXPECT_EQ(degraded_lines(), 0);
  EXPECT_EQ(o.total_blocked(), 1);
}

// An invalid match (NaN, above one, below zero, empty label) is handled like a thrown error: one
// L2 error line, the warning finding, a degraded summary, and the task still completes.
TEST_F(OvrickTest, ThreatMemoryFailuresDegradeTheLayer) {
  const std::string file = files_.make("input.txt");
  const double nan = std::nan("");
  struct Case {
    const char* name;
    bool throws;
    components::ThreatMatch match;
  } cases[] = {
      {"raises", true, {}},
      {"similarity not a number", false, match("label", nan)},
      {"similarity above one", false, match("label", 1.5)},
      {"similarity below zero", false, match("label", -0.1)},
      {"no label", false, match("", 0.9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture and fakes, so the single error line it counts belongs to that
    // case alone.
    LogCapture log;
    Fakes fakes;
    fakes.threat_db = std::make_shared<FakeThreatDb>();
    if (c.throws) {
      fakes.threat_db->failing.insert(file);
    } else {
      fakes.threat_db->matches[file] = c.match;
    }
    Ovrick o("n", nullptr, fakes.set());
    o.set_enclosed(false);
    TaskResult r = o.run_task({"cat", file});
    EXPECT_EQ(r.status, TaskStatus::COMPLETED);
    EXPECT_EQ(r.threats_detected, std::vector<std::string>{kL2Warning});
    EXPECT_EQ(log.count_containing("] L2 Tamsik error: "), 1);
    EXPECT_TRUE(
        log.contains("WARNING | zelto.manager | [" + r.task_id + "] Degraded layers: L2 Tamsik"));
  }
}

// A failure on the first file does not stop the second being checked; similarity 1.0 prints as
// 1.000.
TEST_F(OvrickTest, ThreatMemoryFailureDoesNotSkipLaterArguments) {
  fakes_.threat_db = std::make_shared<FakeThreatDb>();
  const std::string odd = files_.make("odd"), known = files_.make("known");
  fakes_.threat_db->failing.insert(odd);
  fakes_.threat_db->matches[known] = match("Known dropper", 1.0);
  TaskResult r = make().run_task({"cat", odd, known});
  EXPECT_EQ(r.status, TaskStatus::BLOCKED);
  EXPECT_EQ(r.threats_detected, (std::vector<std::string>{
                                    kL2Warning, "Known threat: Known dropper (similarity=1.000)"}));
}

// Findings keep the order they arose: the flagged URL, the L1 failure on the broken URL, the L2
// failure on the file, then the timeout.
TEST_F(OvrickTest, KilledTaskIsBroadcastWithTheFirstThreeFindings) {
  fakes_.scanner = std::make_shared<FakeScanner>();
  fakes_.threat_db = std::make_shared<FakeThreatDb>();
  fakes_.gossip = std::make_shared<FakeGossip>();
  const std::string odd = files_.make("odd");
  fakes_.scanner->malicious.insert("https://evil.example");
  fakes_.scanner->failing.insert("https://broken.example");
  fakes_.threat_db->failing.insert(odd);
  Ovrick& o = make();
  const std::vector<std::string> command = {
      "sh", "-c", "sleep 30", "https://evil.example", "https://broken.example", odd};
  TaskResult r = o.run_task(command, "", 0.3);
  ASSERT_EQ(r.status, TaskStatus::KILLED);
  const std::vector<std::string> findings = {"URL flagged: ['bad thing', 'worse thing']",
                                             kL1Warning, kL2Warning, "Timeout exceeded: 0.3s"};
  EXPECT_EQ(r.threats_detected, findings);
  // A killed task keeps neither the child's output nor an error text.
  EXPECT_TRUE(r.output.empty());
  EXPECT_TRUE(r.error.empty());

  ASSERT_EQ(fakes_.gossip->sent.size(), 1u);
  const components::ThreatBroadcastArgs& sent = fakes_.gossip->sent[0];
  // kill_reason is a bracketed, quoted list of only the first three findings; the timeout, fourth,
  // is left out.
  EXPECT_EQ(sent.kill_reason,
            "['" + findings[0] + "', '" + findings[1] + "', '" + findings[2] + "']");
  // threat_hash is the SHA-256 hex of the command joined with single spaces.
  EXPECT_EQ(
      sent.threat_hash,
      common::sha256_hex("sh -c sleep 30 https://evil.example https://broken.example " + odd));
  // No type was passed, so the label carries the type run_task chose for this command.
  EXPECT_EQ(sent.threat_label, "Killed task: api_interaction");
  EXPECT_EQ(sent.threat_type, "runtime_kill");
  EXPECT_EQ(sent.severity, 0.8);
  // The broadcast always carries severity 0.8 and a feature vector of 15 zeros here.
  EXPECT_EQ(sent.feature_vector, std::vector<double>(15, 0.0));
  EXPECT_TRUE(
      log_.contains("INFO | zelto.manager | Threat broadcast: Killed task: api_interaction"));
  EXPECT_TRUE(log_.contains("WARNING | zelto.manager | [" + r.task_id +
                            "] Degraded layers: L1 Vindle, L2 Tamsik"));
}

// A failing broadcast is logged as an L8 error and named in the degraded summary, but adds no
// finding: only the timeout remains.
TEST_F(OvrickTest, BroadcastFailureDegradesTheColonyLayer) {
  fakes_.gossip = std::make_shared<FakeGossip>();
  fakes_.gossip->fail = true;
  Ovrick& o = make();
  TaskResult r = o.run_task({"sleep", "30"}, "", 0.1);
  EXPECT_EQ(r.status, TaskStatus::KILLED);
  EXPECT_EQ(r.threats_detected, std::vector<std::string>{"Timeout exceeded: 0.1s"});
  EXPECT_TRUE(log_.contains("ERROR | zelto.manager | [" + r.task_id +
                            "] L8 Vezivu Network error: peer exchange down"));
  EXPECT_TRUE(log_.contains("WARNING | zelto.manager | [" + r.task_id +
                            "] Degraded layers: L8 Vezivu Network"));
}

// Calls the broadcast directly on a hand-made result; with no findings kill_reason is "[]".
TEST_F(OvrickTest, ThreatHashCoversTheSpaceJoinedCommand) {
  fakes_.gossip = std::make_shared<FakeGossip>();
  Ovrick& o = make();
  TaskResult r;
  r.command = {"abcd", "e"};
  r.task_type = "code_execution";
  o._broadcast_threat(r);
  ASSERT_EQ(fakes_.gossip->sent.size(), 1u);
  // SHA-256 of the six bytes "abcd e".
  EXPECT_EQ(fakes_.gossip->sent[0].threat_hash,
            "dc66b4677a75143cc633e1fe34b11bd020a740d1bde855b2bca652dd7421ca12");
  EXPECT_EQ(fakes_.gossip->sent[0].kill_reason, "[]");
}

// The colony learns the file a killed task ran, never the program or a system file: every other
// shield would block those.
TEST_F(OvrickTest, BroadcastNamesTheScriptAKilledTaskRanNotItsProgram) {
  fakes_.gossip = std::make_shared<FakeGossip>();
  Ovrick& o = make();
  // mkdtemp fills in the six X characters and returns null on failure.
  char folder[] = "/tmp/zelto-content-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/evil.sh";
  std::ofstream(script) << "sleep 30\n";
  // folder + 5 skips "/tmp/", giving a path relative to the task's working folder.
  const std::string relative = std::string(folder + 5) + "/evil.sh";  // from /tmp, where it runs
  // content_path is the first argument after the program that names a regular file outside the
  // system paths; the program itself, /bin/sh and folders never qualify, and a relative path is
  // resolved against /tmp.
  struct Case {
    const char* label;
    std::vector<std::string> command;
    std::string content_path;
  } cases[] = {
      {"script after the interpreter", {"sh", script}, script},
      {"relative to the task folder", {"sh", relative}, script},
      {"the program itself is not content", {script}, ""},
      {"system files are skipped", {"/usr/bin/env", "/bin/sh", script}, script},
      {"only system files", {"env", "/bin/sh", "-c", "sleep 9"}, ""},
      {"a folder is not content", {"ls", folder}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TaskResult r;
    r.command = c.command;
    r.task_type = "code_execution";
    o._broadcast_threat(r);
    EXPECT_EQ(fakes_.gossip->sent.back().content_path, c.content_path);
  }
  // Removes the folder together with the script written into it.
  std::filesystem::remove_all(folder);
}

// 1001 tasks are archived: the history keeps only the newest MAX_HISTORY, dropping task_0, while
// the task map keeps all 1001.
TEST_F(OvrickTest, HistoryKeepsTheLatestThousandAndTheMapKeepsAll) {
  Ovrick& o = make();
  for (int i = 0; i <= 1000; ++i) {
    TaskResult r;
    r.task_id = "task_" + std::to_string(i);
    o._archive_task(r);
  }
  EXPECT_EQ(o.task_history().size(), MAX_HISTORY);
  EXPECT_EQ(o.task_history().front()["task_id"], "task_1");
  EXPECT_EQ(o.task_history().back()["task_id"], "task_1000");
  EXPECT_EQ(o.tasks().size(), 1001u);
  EXPECT_TRUE(o.tasks().count("task_0"));
}

// The id source gives 32-character strings, 'a' for its first three calls, then 'b'. The first
// task takes two draws (task id, cell id); the second task's first draw repeats "aaaaaaaa", so a
// fourth draw yields the b id. Empty commands end quickly in ERROR.
TEST_F(OvrickTest, TaskIdCollisionIsDrawnAgain) {
  Ovrick& o = make();
  int calls = 0;
  o.set_id_source([&calls] { return std::string(32, ++calls <= 3 ? 'a' : 'b'); });
  TaskResult first = o.run_task({}, "", 5.0);   // draws its id and its cell id
  TaskResult second = o.run_task({}, "", 5.0);  // draws the same id again, then a new one
  EXPECT_EQ(first.task_id, "task_aaaaaaaa");
  EXPECT_EQ(second.task_id, "task_bbbbbbbb");
  EXPECT_EQ(o.tasks().size(), 2u);
  // The collision leaves the first task's stored entry untouched.
  EXPECT_EQ(o.tasks().at("task_aaaaaaaa").start_time, first.start_time);
}

// active_policies, threat_signatures and quarantine_active come from the registry and the fakes'
// stats; comparing dumps also checks key order.
TEST_F(OvrickTest, StatsReportCountersAndComponents) {
  fakes_.threat_db = std::make_shared<FakeThreatDb>();
  fakes_.quarantine = std::make_shared<FakeQuarantine>();
  Ovrick& o = make();
  o.run_task({"true"});
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "node_id": "node_t", "total_tasks": 1, "total_safe": 1, "total_blocked": 0,
    "total_killed": 0, "active_policies": 6, "threat_signatures": 7, "quarantine_active": 3,
    "components": {"stavel": true, "vindle": false, "threat_db": true, "quarantine": true,
                   "dravel": false, "sensor": false}})");
  EXPECT_EQ(o.get_stats().dump(), expected.dump());

  // Quarantine stats lacking the expected key make get_stats throw KeyError instead of reporting
  // zero.
  fakes_.quarantine->stats = {{"other", 1}};
  EXPECT_THROW(o.get_stats(), KeyError);
}

// With no components and no templates every count is zero and every component flag false; Stavel
// is marked absent because no templates loaded.
TEST_F(OvrickTest, StatsWithoutComponentsOrTemplates) {
  PolicyRegistry no_templates;
  const nlohmann::ordered_json stats = make(no_templates).get_stats();
  EXPECT_EQ(stats["active_policies"], 0);
  EXPECT_EQ(stats["threat_signatures"], 0);
  EXPECT_EQ(stats["quarantine_active"], 0);
  for (const auto& [name, present] : stats["components"].items()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(present.get<bool>());
  }
  EXPECT_TRUE(log_.contains("INFO | zelto.manager |   ❌ Stavel"));
}

}  // namespace
}  // namespace zelto::orchestrator
