/*
 * Guesses a task type from a command. It lowercases the arguments joined by spaces and looks for
 * keywords anywhere in that text, trying the rows in order. If no keyword matches, an ending such
 * as ".pdf" gives file_analysis, and anything else is code_execution. Because matching is by
 * substring, "snap" or "api" inside any word counts.
 */
#include "zelto/orchestrator/detect.hpp"

#include <array>
#include <string_view>

#include "zelto/common/text.hpp"

namespace zelto::orchestrator {
namespace {

struct KeywordRow {
  // Rows with fewer than six keywords are filled with empty views, which the search skips.
  std::array<std::string_view, 6> keywords;
  std::string_view type;
};

// Tested in order; the first row with a keyword anywhere in the command text decides.
constexpr KeywordRow kContainsRows[] = {
    {{"browse", "chrome", "firefox", "playwright", "selenium", "puppeteer"},
     "browser_web_browsing"},
    {{"screenshot", "capture", "snap"}, "browser_screenshot_only"},
    {{"curl", "wget", "http", "api", "request", "fetch"}, "api_interaction"},
    {{"scrape", "crawl", "spider"}, "web_scrape"},
};

constexpr std::string_view kFileEndings[] = {".pdf", ".doc", ".csv", ".json", ".xml", ".txt"};

}  // namespace

std::string detect_task_type(const std::vector<std::string>& command) {
  const std::string text = common::ascii_lower(common::join(command, " "));
  for (const auto& row : kContainsRows) {
    for (std::string_view keyword : row.keywords) {
      if (!keyword.empty() && text.find(keyword) != std::string::npos) {
        return std::string(row.type);
      }
    }
  }
  // Only the end of the whole text is tested, so just the last argument counts. Keywords are
  // tested before endings, so "curl x.json" gives api_interaction.
  for (std::string_view ending : kFileEndings) {
    if (common::ends_with(text, ending)) return "file_analysis";
  }
  return "code_execution";
}

}  // namespace zelto::orchestrator
