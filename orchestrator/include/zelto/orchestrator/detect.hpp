// Task-type detection: a keyword classifier over a task's command line. Pure function,
// thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zelto::orchestrator {

// One of "browser_web_browsing", "browser_screenshot_only", "api_interaction", "web_scrape",
// "file_analysis" or "code_execution", decided by the first keyword test that holds on the
// lower-cased, space-joined command. Keywords match anywhere, also inside words; the file
// extensions count only at the very end of the command text.
std::string detect_task_type(const std::vector<std::string>& command);

}  // namespace zelto::orchestrator
