// The orchestrator's logger, named "zelto.manager". Each record becomes one line
// "LEVEL | zelto.manager | message" with LEVEL one of INFO, WARNING, ERROR, written to
// standard error unless a sink is installed (tests capture lines that way). Thread-safe:
// records and sink changes are serialised by one mutex.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zelto::orchestrator {

enum class LogLevel { INFO = 20, WARNING = 30, ERROR = 40 };

std::string_view to_string(LogLevel level);

class Logger {
 public:
  // Receives each formatted line, without a trailing newline.
  using Sink = std::function<void(LogLevel level, const std::string& line)>;

  explicit Logger(std::string name);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // Records below `level` are dropped. The default is INFO.
  void set_level(LogLevel level);

  // Installs `sink` (an empty function restores standard error) and returns the previous one.
  Sink set_sink(Sink sink);

  void log(LogLevel level, std::string_view message);
  void info(std::string_view message) { log(LogLevel::INFO, message); }
  void warning(std::string_view message) { log(LogLevel::WARNING, message); }
  void error(std::string_view message) { log(LogLevel::ERROR, message); }

 private:
  const std::string name_;
  std::mutex mutex_;
  LogLevel level_ = LogLevel::INFO;
  Sink sink_;
};

inline constexpr const char* kManagerLoggerName = "zelto.manager";

// The process-wide logger named "zelto.manager".
Logger& manager_logger();

}  // namespace zelto::orchestrator
