/*
 * Checks the task record's dictionary form, the task status names and values, and the
 * command-to-task-type detector, using table-driven cases. The dictionary tests compare against an
 * ordered JSON literal, so both values and key order are checked. They also show that the
 * dictionary is a separate copy of the record. Each detection case pairs a command with the task
 * type the first matching row gives.
 */
#include <gtest/gtest.h>

#include "zelto/orchestrator/detect.hpp"
#include "zelto/orchestrator/task.hpp"

namespace zelto::orchestrator {
namespace {

TEST(TaskResultTest, FreshRecordMapsToDefaults) {
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "task_id": "", "status": "PENDING", "task_type": "", "command": [],
    "start_time": 0.0, "end_time": 0.0, "duration_seconds": 0.0, "output": "", "error": "",
    "threats_detected": [], "policy_used": "", "cell_id": "", "exit_code": null,
    "signal": null})");
  const nlohmann::ordered_json d = TaskResult{}.to_dict();
  EXPECT_EQ(d, expected);
  EXPECT_EQ(d.dump(), expected.dump());  // same key order
  // A default start_time must serialise as the float 0.0, not as the integer 0.
  EXPECT_TRUE(d["start_time"].is_number_float());
}

TEST(TaskResultTest, MapIsACopyWithTheStatusName) {
  TaskResult r;
  r.status = TaskStatus::KILLED;
  r.command = {"sleep", "9"};
  r.threats_detected = {"Timeout exceeded: 2.0s"};
  nlohmann::ordered_json d = r.to_dict();
  EXPECT_EQ(d["status"], "KILLED");
  // Editing the map's arrays must leave the record's vectors untouched, which shows that to_dict
  // copies them.
  d["command"].push_back("more");
  d["threats_detected"].clear();
  EXPECT_EQ(r.command.size(), 2u);
  EXPECT_EQ(r.threats_detected.size(), 1u);
}

TEST(TaskStatusTest, NamesAndValues) {
  const std::pair<TaskStatus, const char*> rows[] = {
      {TaskStatus::PENDING, "PENDING"}, {TaskStatus::SCANNING, "SCANNING"},
      {TaskStatus::RUNNING, "RUNNING"}, {TaskStatus::COMPLETED, "COMPLETED"},
      {TaskStatus::KILLED, "KILLED"},   {TaskStatus::QUARANTINED, "QUARANTINED"},
      {TaskStatus::BLOCKED, "BLOCKED"}, {TaskStatus::ERROR, "ERROR"},
  };
  // The enum values start at 1 and follow the listed order, so PENDING is 1 and ERROR is 8.
  int value = 1;
  for (const auto& [status, name] : rows) {
    EXPECT_EQ(to_string(status), name);
    EXPECT_EQ(static_cast<int>(status), value++);
  }
}

// Matching ignores case (CURL, REPORT.PDF) and finds a keyword inside a word. An empty command, a
// lone "scrapy", and a file argument followed by a flag all fall through to code_execution.
TEST(DetectTaskTypeTest, FirstMatchingRowDecides) {
  struct Case {
    std::vector<std::string> command;
    const char* expected;
  } cases[] = {
      {{}, "code_execution"},
      {{"playwright", "screenshot", "page"}, "browser_web_browsing"},
      {{"node", "snapshot.js"}, "browser_screenshot_only"},
      {{"CURL", "X"}, "api_interaction"},
      {{"python3", "therapist.py"}, "api_interaction"},  // "api" inside a word
      {{"scrapy", "crawl", "myspider"}, "web_scrape"},
      {{"scrapy"}, "code_execution"},
      {{"wget", "https://example.com/page"}, "api_interaction"},
      {{"capture", "https://example.com"}, "browser_screenshot_only"},
      {{"cat", "report.pdf"}, "file_analysis"},
      {{"cat", "REPORT.PDF"}, "file_analysis"},
      {{"cat", "report.pdf", "-n"}, "code_execution"},
      {{"jq", ".", "data.json"}, "file_analysis"},
      {{"python3", "-c", "print('hello')"}, "code_execution"},
  };
  for (const auto& c : cases) {
    // Each failure report names the command it came from, since one test runs every case.
    SCOPED_TRACE(::testing::PrintToString(c.command));
    EXPECT_EQ(detect_task_type(c.command), c.expected);
  }
}

}  // namespace
}  // namespace zelto::orchestrator
