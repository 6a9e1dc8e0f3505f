// Feedback files under ~/.zelto/feedback: one small JSON file per submission, never
// overwriting an earlier one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace zelto::console {

struct SavedFeedback {
  std::filesystem::path path;  // the file actually written
  std::string stamp;           // local time "%Y%m%d_%H%M%S"
};

// Writes {"timestamp", "category", "suggestion"} to feedback_<stamp>.json, or
// feedback_<stamp>_2.json, _3 ... when that name is taken. The file is created exclusively
// and removed again when writing fails. Throws zelto::FileError on failure.
SavedFeedback save_feedback(const std::string& category, const std::string& suggestion);

}  // namespace zelto::console
