// Shell scripts as the command rules see them. A file is a shell script when its name ends in
// a shell extension (.sh, .bash, .zsh, .ksh, .dash) or its first line is "#!" naming a shell
// (directly or through env). Its commands are its lines, with backslash continuations joined,
// and blank lines and whole-line comments left out. Pure functions: the caller reads the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::console {

bool is_shell_script(std::string_view file_name, std::string_view content);

struct ScriptCommand {
  std::size_t line = 0;  // number of the command's first line, from 1
  std::string text;      // the command as one line, trimmed
};

// At most `max_commands` commands, in file order; `truncated` tells whether more followed.
struct ScriptCommands {
  std::vector<ScriptCommand> commands;
  bool truncated = false;
};
ScriptCommands script_commands(std::string_view content, std::size_t max_commands);

}  // namespace zelto::console
