// Tests that wait for real time limits or run the whole demonstration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "process_support.hpp"
#include "support.hpp"
#include "zelto/common/text.hpp"
#include "zelto/orchestrator/demo.hpp"
#include "zelto/orchestrator/ovrick.hpp"

namespace zelto::orchestrator {
namespace {

using testing::LogCapture;
using testing::processes_left;
using testing::temp_path;

// Needs real components; skips when the sensor is not built or the enclosure is unavailable on
// this machine.
TEST(PipelineSlowTest, TwoSecondLimitKillsTheTaskAndEverythingItStarted) {
  LogCapture log;
  components::ComponentSet set = components::load_components();
  if (!set.make_sensor) GTEST_SKIP() << "the sensor component is not built";
  if (const auto support = set.make_sensor()->enclosure_support(); !support.available) {
    GTEST_SKIP() << "no enclosure here: " << support.reason;
  }
  Ovrick ovrick("n", nullptr, std::move(set));
  const std::string started = temp_path("started");
  // Sleeps whose length names this test, so they can be found in any PID namespace; one
  // leaves the session, one is double-forked, and the shell waits for the time limit.
  const std::string mark = "1000." + std::to_string(::getpid());
  const std::string script = "setsid sleep " + mark + "1 & (setsid sh -c 'sleep " + mark +
                             "2 &' &); touch " + started + "; wait";
  const auto begun = std::chrono::steady_clock::now();
  // The shell's wait holds the task until the 2.0 s limit kills it.
  TaskResult r = ovrick.run_task({"sh", "-c", script}, "", 2.0);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

  EXPECT_EQ(r.status, TaskStatus::KILLED);
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.threats_detected, std::vector<std::string>{"Timeout exceeded: 2.0s"});
  // The kill must come no earlier than the limit and within one second after it.
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_GE(r.duration_seconds, 2.0);
  EXPECT_EQ(ovrick.total_killed(), 1);
  // The marker proves the children were started before the kill, so zero survivors below means
  // they were killed, not never launched.
  EXPECT_EQ(::access(started.c_str(), F_OK), 0) << "the task never started its processes";
  ::unlink(started.c_str());
  // processes_left scans /proc for up to a second, ignoring zombies, so a sleep that left the
  // session or was double-forked still counts.
  EXPECT_EQ(processes_left("sleep " + mark), 0u);
}

// Runs the full demo only when every component library loaded; otherwise the load messages explain
// the skip.
TEST(PipelineSlowTest, DemoWithEveryComponentPasses) {
  components::ComponentSet set = components::load_components();
  const bool all_present = set.make_vindle && set.make_tamsik && set.make_quarantine &&
                           set.make_reputation && set.make_gossip && set.sensor;
  if (!all_present) {
    GTEST_SKIP() << "component libraries not built: " << common::join(set.messages, "; ");
  }
  LogCapture log;
  std::ostringstream out;
  EXPECT_TRUE(demo(out, std::move(set)));
  const std::string text = out.str();

  // Counts every "  ✅ " marker; the demo must print exactly five.
  std::size_t checks = 0;
  for (std::size_t at = text.find("  ✅ "); at != std::string::npos;
       at = text.find("  ✅ ", at + 1)) {
    ++checks;
  }
  EXPECT_EQ(checks, 5u) << text;
  EXPECT_EQ(text.find("⚠️"), std::string::npos);
  EXPECT_NE(text.find("  Output: Hello from Zelto!\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Threats: ['Timeout exceeded: 2.0s']\n"), std::string::npos) << text;
  // The output must end with the passing banner between two 60-character rules.
  EXPECT_TRUE(common::ends_with(
      text, std::string(60, '=') + "\n  ALL OVRICK DEMOS PASSED\n" + std::string(60, '=') + "\n"))
      << text;
  for (const char* name : {"Stavel", "Vindle", "Threat DB", "Quarantine", "Dravel", "Sensor"}) {
    EXPECT_TRUE(log.contains(std::string("INFO | zelto.manager |   ✅ ") + name)) << name;
  }
}

}  // namespace
}  // namespace zelto::orchestrator
