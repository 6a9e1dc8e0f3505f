// Text rules of `zelto shield run`: quoting the command's words for /bin/sh, showing a run line
// on a terminal, and the exit status of a finished run. Pure functions.
#pragma once

#include <cstdio>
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

// A run line as printed. On a terminal, control characters are shown as ^X (or \xNN for the
// eight-bit ones) so an agent's output cannot move the cursor, clear the screen or hide the
// shield's own lines; a trailing carriage return is dropped. The shield's "[ZELTO] " lines
// are coloured when `colour` is set, violations in bold red. Off a terminal the line is
// written unchanged.
inline std::string render_run_line(std::string_view line, bool terminal, bool colour) {
  if (!terminal) return std::string(line);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string shown;
  shown.reserve(line.size());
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
  if (!colour || !line.starts_with("[ZELTO] ")) return shown;
  const bool violation = line.starts_with("[ZELTO] VIOLATION: ");
  return std::string(violation ? "\x1b[1;31m" : "\x1b[36m") + shown + "\x1b[0m";
}

// The launcher's exit status for the run's exit code (negative: ended by that signal).
inline int exit_status_for(int code) {
  if (code >= 0) return code > 255 ? 1 : code;
  return 128 + (-code);
}

}  // namespace zelto::cli
