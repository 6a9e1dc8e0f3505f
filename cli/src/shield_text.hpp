// Text rules of `zelto shield run`: quoting the command's words for /bin/sh, showing a run line
// on a terminal, and the exit status of a finished run. Pure functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::cli {

// One word for /bin/sh: left bare when it holds only characters the shell never treats
// specially, otherwise in single quotes (a single quote inside becomes '\'').
inline std::string shell_quote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=/.,:@%").find(c) != std::string_view::npos;
  };
  bool bare = !word.empty();
  for (char c : word) bare = bare && plain(c);
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The words joined into a command line that makes /bin/sh run exactly these words.
inline std::string shell_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

// The mark put before a line of the agent's output that imitates the shield's "[ZELTO]".
inline constexpr std::string_view kAgentMark = "[agent] ";

// A run line as printed; `from_shield` says whether the run session wrote it (never judged
// from the text). An agent's line that begins like the shield's own is marked with
// kAgentMark, on a terminal or not. On a terminal, control characters are shown as ^X (or
// \xNN for the eight-bit ones) so an agent's output cannot move the cursor, clear the screen,
// colour itself or hide the shield's lines; a trailing carriage return is dropped. The
// shield's lines are coloured when `colour` is set, violations in bold red. Off a terminal a
// line is otherwise written unchanged.
inline std::string render_run_line(std::string_view line, bool from_shield, bool terminal,
                                   bool colour) {
  const std::string mark =
      !from_shield && line.starts_with("[ZELTO]") ? std::string(kAgentMark) : std::string();
  if (!terminal) return mark + std::string(line);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string shown = mark;
  shown.reserve(mark.size() + line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\t') {
      shown += '\t';
    } else if (c < 0x20 || c == 0x7f) {
      shown += '^';
      shown += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
    } else if (c == 0xc2 && i + 1 < line.size() &&
               static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      // A C1 control (U+0080 to U+009F), which some terminals obey like ESC sequences.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(line[i + 1]));
      shown += hex;
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (!colour || !from_shield) return shown;
  const bool violation = line.starts_with("[ZELTO] VIOLATION: ");
  return std::string(violation ? "\x1b[1;31m" : "\x1b[36m") + shown + "\x1b[0m";
}

// The end of a run in one line: "[ZELTO] Run ended: completed, exit 0, after 12.3 s; 1234
// lines; 2 violations (1 unanswered)". `exit_code` is the run's (negative: that signal).
inline std::string run_summary(double seconds, std::uint64_t lines, std::uint64_t violations,
                               std::uint64_t unresolved, const std::string& status,
                               std::optional<int> exit_code) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f s", seconds);
  std::string text = "[ZELTO] Run ended: " + status;
  if (exit_code) {
    text += *exit_code >= 0 ? ", exit " + std::to_string(*exit_code)
                            : ", signal " + std::to_string(-*exit_code);
  }
  text += std::string(", after ") + duration + "; " + std::to_string(lines) +
          (lines == 1 ? " line; " : " lines; ") + std::to_string(violations) +
          (violations == 1 ? " violation" : " violations");
  if (unresolved > 0) text += " (" + std::to_string(unresolved) + " unanswered)";
  return text;
}

// The launcher's exit status for the run's exit code (negative: ended by that signal).
inline int exit_status_for(int code) {
  if (code >= 0) return code > 255 ? 1 : code;
  return 128 + (-code);
}

}  // namespace zelto::cli
