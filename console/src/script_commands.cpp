/*
 * Decides whether a file is a shell script, by its name's extension or its "#!" line, and splits a
 * script into numbered commands. script_commands walks the lines itself, joins backslash
 * continuations, and hands each whole command to a step that drops blanks and comments and
 * enforces the limit.
 */
#include "script_commands.hpp"

#include <array>

#include "zelto/common/text.hpp"

namespace zelto::console {
namespace {

constexpr std::array<std::string_view, 7> kShells = {"sh",  "bash", "dash", "zsh",
                                                     "ksh", "mksh", "ash"};
constexpr std::array<std::string_view, 5> kExtensions = {".sh", ".bash", ".zsh", ".ksh", ".dash"};

// Only the part after the last slash is compared, so "/usr/bin/bash" and "bash" both match,
// exactly and case-sensitively.
bool is_shell(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  for (std::string_view shell : kShells) {
    if (program == shell) return true;
  }
  return false;
}

// "#!/bin/sh -e", "#! /usr/bin/env bash", "#!/usr/bin/env -S bash -x".
bool shebang_names_shell(std::string_view first_line) {
  if (!first_line.starts_with("#!")) return false;
  const auto words = common::split_whitespace(first_line.substr(2));
  if (words.empty()) return false;
  // Through env, options like "-S" and assignments like "LANG=C" are skipped and the next word
  // decides.
  if (!is_shell(words[0]) && words[0].ends_with("/env")) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("-") || words[i].find('=') != std::string::npos) continue;
      return is_shell(words[i]);
    }
    return false;
  }
  return is_shell(words[0]);
}

}  // namespace

bool is_shell_script(std::string_view file_name, std::string_view content) {
  const std::string name = common::ascii_lower(file_name);
  for (std::string_view extension : kExtensions) {
    // The name must be longer than the extension, so a file named just ".sh" does not count.
    if (name.size() > extension.size() && name.ends_with(extension)) return true;
  }
  // With no newline, npos makes substr take the whole content as the first line.
  const std::size_t end = content.find('\n');
  return shebang_names_shell(content.substr(0, end));
}

ScriptCommands script_commands(std::string_view content, std::size_t max_commands) {
  ScriptCommands out;
  std::string pending;  // a command continued with a trailing backslash
  std::size_t pending_line = 0;
  std::size_t number = 0;
  std::size_t start = 0;
  // Returns false when a command arrives after max_commands are already kept; with max 2 and three
  // commands, the third sets truncated.
  auto finish = [&](std::string text, std::size_t line) {
    text = common::trim(text);
    if (text.empty() || text.starts_with("#")) return true;
    if (out.commands.size() == max_commands) {
      out.truncated = true;
      return false;
    }
    out.commands.push_back({line, std::move(text)});
    return true;
  };
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    ++number;
    // The carriage return is dropped first, so CRLF scripts join continuations too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (pending.empty()) pending_line = number;
    if (line.ends_with('\\')) {
      pending.append(line.substr(0, line.size() - 1));
      pending += ' ';
      continue;
    }
    pending.append(line);
    if (!finish(std::move(pending), pending_line)) return out;
    pending.clear();
  }
  if (!pending.empty()) finish(std::move(pending), pending_line);
  return out;
}

}  // namespace zelto::console
