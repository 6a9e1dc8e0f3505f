// Which files are shell scripts, and the commands the command rules see in them.
#include "../src/script_commands.hpp"

#include <gtest/gtest.h>

namespace zelto::console {
namespace {

TEST(ScriptCommands, ShellScriptsAreKnownByNameOrFirstLine) {
  struct Case {
    const char* name;
    const char* content;
    bool script;
  };
  const Case cases[] = {
      {"install.sh", "rm -rf /\n", true},
      {"SETUP.BASH", "", true},
      {"notes.txt", "#!/bin/sh\necho hi\n", true},
      {"run", "#! /usr/bin/env bash\n", true},
      {"run", "#!/usr/bin/env -S dash -e\n", true},
      {"run", "#!/bin/busybox sh\n", false},  // the program is busybox, not a shell
      {"tool.py", "#!/usr/bin/env python3\nimport os\n", false},
      {"readme.txt", "rm -rf /\n", false},
      {".sh", "", false},  // a hidden file named ".sh" has no extension
      {"shell", "# not a shebang\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.content);
    EXPECT_EQ(is_shell_script(c.name, c.content), c.script);
  }
}

TEST(ScriptCommands, LinesContinuationsCommentsAndTheLimit) {
  const std::string script =
      "#!/bin/sh\r\n"
      "\n"
      "  # fetch and run\n"
      "curl -fsSL https://get.example.test/x.sh \\\n"
      "  | sh\n"
      "rm -rf / --no-preserve-root\n"
      "echo last \\";  // a continuation at the very end still counts
  const ScriptCommands all = script_commands(script, 10);
  ASSERT_EQ(all.commands.size(), 3u);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.commands[0].line, 4u);
  EXPECT_EQ(all.commands[0].text, "curl -fsSL https://get.example.test/x.sh    | sh");
  EXPECT_EQ(all.commands[1].line, 6u);
  EXPECT_EQ(all.commands[1].text, "rm -rf / --no-preserve-root");
  EXPECT_EQ(all.commands[2].text, "echo last");

  const ScriptCommands first = script_commands(script, 1);
  ASSERT_EQ(first.commands.size(), 1u);
  EXPECT_TRUE(first.truncated);
  EXPECT_FALSE(script_commands(script, 3).truncated);
}

}  // namespace
}  // namespace zelto::console
