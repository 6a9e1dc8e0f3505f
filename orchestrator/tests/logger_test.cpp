#include "zelto/orchestrator/logger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::orchestrator {
namespace {

TEST(LoggerTest, OneLinePerRecordInTheFixedFormat) {
  Logger logger("zelto.manager");
  std::vector<std::string> lines;
  logger.set_sink([&](LogLevel, const std::string& line) { lines.push_back(line); });
  struct Case {
    LogLevel level;
    std::string message;
    std::string line;
  } cases[] = {
      {LogLevel::INFO, "Ovrick initialized: n", "INFO | zelto.manager | Ovrick initialized: n"},
      {LogLevel::WARNING, "[t] Degraded layers: L1 Vindle",
       "WARNING | zelto.manager | [t] Degraded layers: L1 Vindle"},
      {LogLevel::ERROR, "x", "ERROR | zelto.manager | x"},
      // A message cannot start a second, forged record.
      {LogLevel::INFO, "[t] Task type: a\nERROR | zelto.manager | forged\r",
       "INFO | zelto.manager | [t] Task type: a\\nERROR | zelto.manager | forged\\r"},
      {LogLevel::INFO, "bad \xff byte", "INFO | zelto.manager | bad \uFFFD byte"},
      // Nor move the cursor back over an earlier record and erase it (a file name in a
      // failure text), with an ESC sequence or a C1 CSI; tabs and other text stay as they are.
      {LogLevel::ERROR,
       "cannot scan /tmp/x\x1b[1A\x1b[2Kok\x7f \xc2\x9b"
       "2K\tA \u2705",
       "ERROR | zelto.manager | cannot scan /tmp/x\\x1b[1A\\x1b[2Kok\\x7f \\u009b2K\tA "
       "\u2705"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    lines.clear();
    logger.log(c.level, c.message);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST(LoggerTest, LevelFilterAndSinkRestore) {
  Logger logger("zelto.manager");
  std::vector<std::string> lines;
  Logger::Sink previous =
      logger.set_sink([&](LogLevel, const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(previous);
  logger.set_level(LogLevel::WARNING);
  logger.info("dropped");
  logger.warning("kept");
  logger.error("kept too");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(logger.set_sink({}));
  EXPECT_EQ(&manager_logger(), &manager_logger());
  EXPECT_EQ(manager_logger().name(), "zelto.manager");
}

}  // namespace
}  // namespace zelto::orchestrator
