// The run session's line listener, as the terminal shield uses it: every line exactly once and
// in output order, also while another thread works the controls, and controls called from the
// listener itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {
using policy::save_policy_yaml;
namespace {

using namespace std::chrono_literals;

// Polls the condition every 5 ms until it holds or the limit passes, then checks once more, so a
// condition that turns true right at the deadline still counts; false comes back only when that
// last check fails too.
template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Gathers the listener's lines from whatever thread calls it; in_listener counts the calls under
// way at once, so a second call entering before the first leaves sets overlapped, which the first
// test requires to stay false.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> in_listener{0};
  std::atomic<bool> overlapped{false};

  void add(const std::string& line) {
    if (++in_listener > 1) overlapped = true;
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    --in_listener;
  }
  // Returns a copy taken under the mutex, so a test can inspect the lines while the listener may
  // still be adding more.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A run counts as ended here only when the session has an exit code and the listener has delivered
// as many lines as the session's output_total; waiting on both means the collected lines are
// compared only once the listener has the full count.
bool ended(const RunSession& run, Collected& seen) {
  if (!run.exit_code()) return false;
  return seen.copy().size() == run.to_dict()["output_total"].get<std::size_t>();
}

// A private HOME for the policy files of this test binary.
class ListenerTest : public ::testing::Test {
 protected:
  // The folder is named by this process's id, so saved policies from test binaries running side by
  // side do not mix; setenv replaces any HOME already set.
  void SetUp() override {
    home_ =
        std::filesystem::temp_directory_path() / ("zelto-listener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
};

TEST_F(ListenerTest, EveryLineOnceInOrderWhileControlsRunOnAnotherThread) {
  auto run = RunSession::create("i=0; while [ $i -lt 3000 ]; do echo n$i; i=$((i+1)); done");
  Collected seen;
  run->set_line_listener([&seen](const std::string& line, bool) { seen.add(line); });
  run->start(nullptr);
  std::atomic<bool> stop{false};
  // Freezes, resumes and allows once in a tight loop for as long as the 3000 numbered lines
  // stream, so every control call races the line delivery.
  std::thread controls([&] {
    while (!stop) {
      // resume is called only after a freeze that reported success.
      if (run->freeze()) run->resume();
      run->allow_once();
    }
  });
  ASSERT_TRUE(wait_until([&] { return ended(*run, seen); }));
  // The control thread stops only after the run has ended, so the controls were at work during the
  // whole output.
  stop = true;
  controls.join();

  const auto lines = seen.copy();
  EXPECT_FALSE(seen.overlapped) << "two threads called the listener at once";
  std::vector<std::string> numbered;
  // Only the lines starting with n come from the shell; the session's own "[ZELTO]" lines are
  // mixed in and filtered out here.
  for (const auto& line : lines) {
    if (line.starts_with("n")) numbered.push_back(line);
  }
  ASSERT_EQ(numbered.size(), 3000u);
  for (std::size_t i = 0; i < numbered.size(); ++i) ASSERT_EQ(numbered[i], "n" + std::to_string(i));
  // The listener saw what the session kept, in the same order.
  const auto kept = run->to_dict()["output"];
  // The session's kept output may be shorter than everything the listener saw, so its entries are
  // compared with the tail of the listener's lines.
  ASSERT_GE(lines.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(lines[lines.size() - kept.size() + i], kept[i].get<std::string>());
  }
  EXPECT_TRUE(lines.back().starts_with("[ZELTO] Process exited (code "));
}

TEST_F(ListenerTest, ListenerMayCallTheControls) {
  // The saved policy "gh" allows net_connect only for github.com, so echoing another address gives
  // a violation line, and the listener then freezes the run from inside its own call.
  save_policy_yaml("gh",
                   nlohmann::json::parse(
                       R"([{"action":"ALLOW","category":"net_connect","pattern":"github.com"}])"));
  // exec sleep 30 keeps the process alive long enough to be frozen and then killed.
  auto run = RunSession::create("echo https://evil.example.org; exec sleep 30", "gh");
  Collected seen;
  run->set_line_listener([&seen, raw = run.get()](const std::string& line, bool) {
    seen.add(line);
    if (line.starts_with("[ZELTO] VIOLATION: ")) raw->freeze();
  });
  run->start(nullptr);
  ASSERT_TRUE(wait_until([&] { return run->status() == "frozen"; }));
  ASSERT_TRUE(wait_until([&] {
    const auto lines = seen.copy();
    return !lines.empty() && lines.back() == "[ZELTO] Process FROZEN by operator";
  }));
  EXPECT_TRUE(run->kill());
  ASSERT_TRUE(wait_until([&] { return ended(*run, seen); }));
  // 137 is 128 plus 9, the number of the signal kill sends.
  EXPECT_EQ(seen.copy().back(), "[ZELTO] Process exited (code 137: killed by signal 9)");
}

TEST_F(ListenerTest, BlockedRunLinesArriveBeforeStartReturns) {
  // A scanner that rates every command MALICIOUS, so start blocks the run; both lines must already
  // be collected when start returns, with no waiting.
  class Refuse : public components::InputScanner {
    components::ScanResult scan_file(const std::string&) override { return {}; }
    components::ScanResult scan_url(const std::string&) override { return {}; }
    components::ScanResult scan_command(const std::vector<std::string>&) override {
      components::ScanResult r;
      r.threat_level = components::ThreatLevel::MALICIOUS;
      r.threats = {"bad"};
      return r;
    }
  } scanner;
  auto run = RunSession::create("anything");
  Collected seen;
  run->set_line_listener([&seen](const std::string& line, bool) { seen.add(line); });
  run->start(&scanner);
  EXPECT_EQ(seen.copy(), (std::vector<std::string>{"[ZELTO] Command blocked by Threat Scanner",
                                                   "[ZELTO] Threat: bad"}));
}

}  // namespace
}  // namespace zelto::supervision
