#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/event_json.hpp"
#include "zelto/supervision/judge.hpp"
#include "zelto/supervision/run_record.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using policy::SyscallCategory;
using Strings = std::vector<std::string>;

policy::CompiledPolicy compiled(std::vector<std::array<const char*, 3>> rules) {
  policy::SavedPolicy saved;
  saved.name = "p";
  for (const auto& [action, category, pattern] : rules) {
    policy::SavedRule r;
    r.action = action;
    r.category = category;
    r.pattern = pattern;
    saved.rules.push_back(r);
  }
  return policy::compile_saved_policy(saved);
}

policy::SyscallEvent connect(const std::string& url) {
  return {1.0, SyscallCategory::NET_CONNECT, url, 7};
}

std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

class RunRecords : public testing::PrivateHome {
 protected:
  // A fresh record of a run of "agent".
  static std::shared_ptr<RunRecord> agent_record() {
    RunStart start;
    start.command = "agent";
    start.start_time = 1.0;
    return RunRecord::create(start);
  }
};

TEST_F(RunRecords, JudgementsSayWhatTheRunMustDo) {
  struct Case {
    const char* label;
    std::optional<policy::OnViolation> override_;
    const char* url;
    bool violation;
    RunAction action;
  };
  const auto policy = [] {
    return compiled({{"ALLOW", "net_connect", "a.com"},
                     {"KILL", "net_connect", "doom.example"},
                     {"KILL", "violation", "*"}});
  };
  const Case cases[] = {
      {"allowed", std::nullopt, "https://a.com/", false, RunAction::NONE},
      {"the policy freezes", std::nullopt, "https://b.com/", true, RunAction::FREEZE},
      {"overridden to report", policy::OnViolation::REPORT, "https://b.com/", true,
       RunAction::REPORT},
      {"a KILL rule kills", policy::OnViolation::REPORT, "https://doom.example/", true,
       RunAction::KILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunJudge judge(policy(), nullptr, c.override_);
    const Judgement j = judge.judge(connect(c.url));
    EXPECT_EQ(j.violation, c.violation);
    EXPECT_EQ(j.action, c.action);
  }

  RunJudge judge(policy(), nullptr);
  EXPECT_EQ(judge.judge(connect("https://B.com./x")).host, "b.com");
  judge.allow_host("b.com");
  const Judgement allowed = judge.judge(connect("https://b.com/y"));
  EXPECT_FALSE(allowed.violation);
  EXPECT_TRUE(allowed.allowed_by_operator);
  EXPECT_EQ(allowed.decision.verdict, policy::Verdict::DENY);  // the policy's own answer
  EXPECT_EQ(allowed.action, RunAction::NONE);
}

// Lines held for a block reach the file on their own within a short time, and a violation's
// line is written at once with every held line before it, in order: whatever the run does next
// (killed, frozen), the record already says why.
TEST_F(RunRecords, HeldLinesAreWrittenInTimeAndBeforeAViolation) {
  auto record = RunRecord::create(RunStart{});
  const fs::path events = record->dir() / "events.jsonl";
  RunJudge judge(compiled({{"ALLOW", "net_connect", "a.com"}}), record);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(judge.judge_until(connect("https://a.com/1"), far, true));
  ASSERT_TRUE(judge.judge_until(connect("https://a.com/2"), far, true));
  ASSERT_TRUE(judge.judge_until(connect("https://b.com/3"), far, true)->violation);
  std::vector<json> lines = read_lines(events);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i]["event"]["target"].get<std::string>().ends_with(std::to_string(i + 1)));
  }
  ASSERT_TRUE(judge.judge_until(connect("https://a.com/4"), far, true));
  // No flush and nothing after it: the line still arrives.
  for (int i = 0; i < 500 && lines.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = read_lines(events);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[3]["violation"].get<bool>());
  record->finish({"completed", 0, 1, 1, 2.0});
  EXPECT_EQ(json::parse(testing::read_text(record->dir() / "run.json"))["events"], 4);
}

// Several event sources judge at once; every event is judged and recorded exactly once.
TEST_F(RunRecords, JudgeServesConcurrentSourcesTsan) {
  auto record = agent_record();
  RunJudge judge(compiled({{"ALLOW", "net_connect", "a.com"}}), record);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> violations{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string host = (i % 2 == 0) ? "a.com" : "t" + std::to_string(t) + ".example";
        // Half the sources hold their record lines back for block writes; finish() writes them.
        if (judge.judge(connect("https://" + host + "/" + std::to_string(i)), t % 2 == 0)
                .violation) {
          ++violations;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, kThreads * kEach / 2);
  record->finish({"completed", 0, 0, 0, 2.0});
  const auto lines = read_lines(record->dir() / "events.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : lines) {
    const policy::SyscallEvent event = policy::event_from_json(line["event"]);
    EXPECT_EQ(line["violation"], event.target.find("a.com") == std::string::npos);
    EXPECT_EQ(line["decision"]["target"], event.target);
  }
}

// Sources that hold the agent judge with a deadline among sources that do not: each gets its
// judgement while the deadline is ahead, and none when it has passed; nothing is lost.
TEST_F(RunRecords, JudgementsWithADeadlineAmongOtherSourcesTsan) {
  auto record = agent_record();
  RunJudge judge(compiled({{"ALLOW", "net_connect", "a.com"}}), record);
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<int> judged{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto event = connect("https://a.com/" + std::to_string(t) + "/" + std::to_string(i));
        if (t % 2 == 0) {
          judge.judge(event);
          ++judged;
        } else if (judge.judge_until(event, std::chrono::steady_clock::now() +
                                                std::chrono::seconds(30))) {
          ++judged;
        } else {
          ++missing;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(judged, kThreads * kEach);
  EXPECT_EQ(missing, 0);
  EXPECT_FALSE(judge.judge_until(connect("https://a.com/late"),
                                 std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  record->finish({"completed", 0, 0, 0, 2.0});
  // The late one is in the record too.
  EXPECT_EQ(read_lines(record->dir() / "events.jsonl").size(),
            static_cast<std::size_t>(kThreads * kEach + 1));
}

TEST_F(RunRecords, SummaryAtStartAndEndAndBounds) {
  RunStart start;
  start.command = "python3 bot.py";
  start.policy = "p";
  start.policy_hash = "0123456789abcdef";
  start.on_violation = "freeze";
  start.start_time = 1700000000.5;
  auto record = RunRecord::create(start);
  const fs::path run_json = record->dir() / "run.json";
  EXPECT_EQ(record->dir().parent_path(), common::zelto_runs_dir());
  json summary = json::parse(testing::read_text(run_json));
  EXPECT_EQ(summary["id"], record->id());
  EXPECT_EQ(summary["command"], "python3 bot.py");
  EXPECT_TRUE(summary["ended"].is_null());
  struct stat st {};
  ASSERT_EQ(::stat(record->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The events file stops at its cap; the rest is counted.
  const std::string line(1000, 'x');
  const std::size_t fits = RunRecord::kMaxEventBytes / (line.size() + 1);
  for (std::size_t i = 0; i < fits + 5; ++i) record->append_event(line);
  record->finish({"killed", 137, 3, 1, 1700000009.0});
  record->finish({"completed", 0, 0, 0, 0.0});  // the first end stands
  summary = json::parse(testing::read_text(run_json));
  EXPECT_EQ(summary["ended"], "killed");
  EXPECT_EQ(summary["exit_status"], 137);
  EXPECT_EQ(summary["violations"], 3);
  EXPECT_EQ(summary["unresolved_violations"], 1);
  EXPECT_EQ(summary["events"], fits);
  EXPECT_EQ(summary["events_dropped"], 5);
  EXPECT_LE(fs::file_size(record->dir() / "events.jsonl"), RunRecord::kMaxEventBytes);
  Strings keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.size(), 13u);

  // Only the newest runs are kept.
  for (std::size_t i = 0; i < RunRecord::kMaxRuns + 3; ++i) RunRecord::create(start);
  const Strings ids = RunRecord::list_run_ids();
  EXPECT_EQ(ids.size(), RunRecord::kMaxRuns);
  EXPECT_FALSE(fs::exists(record->dir()));

  // The list the console shows: newest first, bounded, a summary that cannot be read left out.
  json runs = RunRecord::list_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], ids[ids.size() - 1]);
  EXPECT_EQ(runs[2]["id"], ids[ids.size() - 3]);
  std::ofstream(common::zelto_runs_dir() / ids.back() / "run.json") << "{\"id\": ";
  runs = RunRecord::list_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], ids[ids.size() - 2]);
  // Summaries edited by hand so that they no longer name their run are left out too.
  std::ofstream(common::zelto_runs_dir() / ids[ids.size() - 2] / "run.json") << "{\"id\": 5}";
  std::ofstream(common::zelto_runs_dir() / ids[ids.size() - 3] / "run.json")
      << "{\"id\": \"" << ids[0] << "\"}";
  runs = RunRecord::list_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], ids[ids.size() - 4]);
  EXPECT_EQ(RunRecord::list_runs().size(), RunRecord::kMaxRuns - 3);
}

// A run under a policy with the violation rule is frozen at the violation, and records how it
// ended; a KILL rule ends the run.
TEST_F(RunRecords, ViolationsFreezeOrKillTheRunAsThePolicySaysTsan) {
  testing::write_text(policies_dir() / "freeze.yaml",
                      "name: freeze\nrules:\n"
                      "  - {action: ALLOW, category: net_connect, pattern: a.com}\n"
                      "  - {action: KILL, category: net_connect, pattern: doom.example}\n"
                      "  - {action: KILL, category: violation, pattern: '*'}\n");
  // The child waits after the violation, so the freeze meets a live run.
  const fs::path go = home_ / "go";
  auto run = RunSession::create("echo https://a.com/; echo https://b.com/; while [ ! -e " +
                                    go.string() + " ]; do sleep 0.01; done; echo after",
                                "freeze");
  run->start(nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return run->status() == "frozen"; }));
  EXPECT_EQ(run->on_violation(), "freeze");
  const Strings lines = run->to_dict()["output"].get<Strings>();
  const auto at =
      std::find(lines.begin(), lines.end(), "[ZELTO] VIOLATION: Unauthorized access to b.com");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  // Who froze the run and at which host, and what the operator can do.
  EXPECT_EQ(*(at + 1),
            "[ZELTO] Process FROZEN by policy freeze at a violation (b.com): waiting for you to "
            "allow b.com for the rest of this run, resume or kill");
  EXPECT_TRUE(run->allow_once());  // allows b.com and resumes
  EXPECT_EQ(run->status(), "running");
  std::ofstream(go).put('\n');
  ASSERT_TRUE(testing::wait_until([&] { return run->exit_code().has_value(); }));
  EXPECT_EQ(run->status(), "completed");
  const json summary =
      json::parse(testing::read_text(common::zelto_runs_dir() / run->record_id() / "run.json"));
  EXPECT_EQ(summary["ended"], "completed");
  EXPECT_EQ(summary["exit_status"], 0);
  EXPECT_EQ(summary["violations"], 1);
  EXPECT_EQ(summary["unresolved_violations"], 0);
  EXPECT_EQ(summary["policy_hash"].get<std::string>().size(), 16u);

  auto doomed = RunSession::create("echo https://doom.example/; sleep 1000", "freeze");
  doomed->start(nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return doomed->exit_code().has_value(); }));
  EXPECT_EQ(doomed->status(), "killed");
  EXPECT_EQ(doomed->exit_code(), -9);
  const Strings doomed_lines = doomed->to_dict()["output"].get<Strings>();
  EXPECT_NE(std::find(doomed_lines.begin(), doomed_lines.end(),
                      "[ZELTO] Process KILLED by policy freeze: its rule kills the run at a "
                      "violation (doom.example)"),
            doomed_lines.end());
  EXPECT_EQ(doomed_lines.back(), "[ZELTO] Process exited (code 137: killed by signal 9)");
  const json ended =
      json::parse(testing::read_text(common::zelto_runs_dir() / doomed->record_id() / "run.json"));
  EXPECT_EQ(ended["ended"], "killed");
  EXPECT_EQ(ended["exit_status"], 137);
}

// What the record keeps is also handed to the run's sink (the colony's, when the shield has
// joined one): the start, each kept event with whether it was a violation, the end.
class RecordingSink final : public RunRecordSink {
 public:
  void started(const std::string& id, const nlohmann::ordered_json& summary) override {
    std::lock_guard lock(mutex);
    calls.push_back("start " + id + " " + summary["command"].get<std::string>());
  }
  void event(const std::string& id, const std::string& line, bool violation) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(violation ? "violation " : "event ") + id + " " +
                    json::parse(line)["host"].get<std::string>());
  }
  void ended(const std::string& id, const nlohmann::ordered_json& summary) override {
    std::lock_guard lock(mutex);
    calls.push_back("end " + id + " " + summary["ended"].get<std::string>());
  }
  Strings snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  Strings calls;
};

TEST_F(RunRecords, TheRunsSinkIsToldTheRecordAsItIsWritten) {
  testing::write_text(policies_dir() / "report.yaml",
                      "name: report\nrules:\n"
                      "  - {action: ALLOW, category: net_connect, pattern: a.com}\n");
  auto sink = std::make_shared<RecordingSink>();
  RunOptions options;
  options.record_sink = sink;
  auto run = RunSession::create("echo https://a.com/ https://b.com/", "report", options);
  run->start(nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return sink->snapshot().size() == 4; }));
  const std::string id = run->record_id();
  EXPECT_EQ(sink->snapshot(), (Strings{"start " + id + " echo https://a.com/ https://b.com/",
                                       "event " + id + " a.com", "violation " + id + " b.com",
                                       "end " + id + " completed"}));
}

}  // namespace
}  // namespace zelto::supervision
