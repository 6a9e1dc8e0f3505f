#include "zelto/orchestrator/logger.hpp"

#include <cstdio>
#include <utility>

#include "zelto/common/text.hpp"

namespace zelto::orchestrator {
namespace {

// Messages carry text a task controls (its type, file names in failure texts): line breaks are
// written as \n and \r so one record is always one line and a task cannot forge a record, and
// every other control character is written as its code (\x1b, \u009b), so a name cannot move
// the terminal's cursor back over an earlier record or erase it either.
void append_single_line(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string clean = common::sanitize_utf8(message);
  for (std::size_t i = 0; i < clean.size();) {
    const char32_t c = common::decode_utf8(clean, i);
    if (c == U'\n') {
      line += "\\n";
    } else if (c == U'\r') {
      line += "\\r";
    } else if ((c < 0x20 && c != U'\t') || c == 0x7f) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    } else if (c >= 0x80 && c <= 0x9f) {
      line += "\\u00";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    } else {
      common::append_utf8(line, c);
    }
  }
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "ERROR";
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::set_level(LogLevel level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Logger::Sink Logger::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  return std::exchange(sink_, std::move(sink));
}

void Logger::log(LogLevel level, std::string_view message) {
  std::lock_guard lock(mutex_);
  if (static_cast<int>(level) < static_cast<int>(level_)) return;
  std::string line;
  line.reserve(message.size() + name_.size() + 16);
  line.append(to_string(level)).append(" | ").append(name_).append(" | ");
  append_single_line(line, message);
  if (sink_) {
    sink_(level, line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Logger& manager_logger() {
  static Logger logger(kManagerLoggerName);
  return logger;
}

}  // namespace zelto::orchestrator
