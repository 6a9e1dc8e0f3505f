// Text rules of `zelto shield run`: shell quoting checked against the real /bin/sh, terminal
// rendering of run lines, exit statuses.
#include "../src/shield_text.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelto::cli {
namespace {

// Runs `printf '%s\0' <line>` through /bin/sh and returns the words it printed.
std::vector<std::string> words_seen_by_shell(const std::string& line) {
  // The child's stdout is replaced by the pipe's write end before the shell runs, so everything
  // printf writes arrives on fds[0].
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // printf reuses its format for each argument the shell produced, so each word comes back
    // followed by one NUL, even an empty word or one holding a newline.
    const std::string script = "printf '%s\\0' " + line;
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The parent closed its write end just before, so read reaches end of file once the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, buf + n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Splits at each NUL: output "a\0\0" gives {"a", ""}, and bytes after the last NUL are dropped.
  for (std::size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    words.push_back(out.substr(start, nul - start));
  }
  return words;
}

// Each case is quoted by shell_command_line, expanded by the real /bin/sh and must come back
// unchanged.
TEST(ShellCommandLine, ShellSeesExactlyTheWordsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"python3", "-c", "print(1)"},
      {"a b", "it's", "\"dq\"", "$HOME", "`id`", "$(id)", "*", "~", "x;y", "a|b", "&", ">"},
      {"", "''", "\\", "back\\slash", "new\nline", "tab\there", "#hash", "!bang"},
      {"--flag=value", "k=v", "user@host:/path,x", "50%"},
      {"ünïcödé", "\x7f"},
  };
  for (const auto& words : cases) {
    const std::string line = shell_command_line(words);
    SCOPED_TRACE(line);
    EXPECT_EQ(words_seen_by_shell(line), words);
  }
}

// Words without special characters stay unquoted. A single quote becomes '\'' (close, escaped
// quote, reopen), and the empty word becomes ''.
TEST(ShellCommandLine, PlainWordsStayReadable) {
  EXPECT_EQ(shell_command_line({"python3", "bot.py", "--out=/tmp/x.csv"}),
            "python3 bot.py --out=/tmp/x.csv");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(RenderRunLine, TerminalShowsControlsAndColoursShieldLines) {
  struct Case {
    std::string line;
    bool shield, terminal, colour;
    std::string shown;
  };
  // Off a terminal the line is unchanged. On one, controls take caret form (ESC ^[, CR ^M, BEL ^G,
  // DEL ^?), a tab stays, a trailing CR is dropped, U+009B shows as \x9b and valid UTF-8 passes.
  // Shield lines are coloured only with colour on: bold red for VIOLATION, cyan otherwise. A
  // non-shield line starting [ZELTO] gets the [agent] prefix in every mode.
  const Case cases[] = {
      {"plain\ttext", false, true, true, "plain\ttext"},
      {"\x1b[2Jgone", false, true, false, "^[[2Jgone"},
      {"progress\r50%\r", false, true, false, "progress^M50%"},
      {"bell\a del\x7f", false, true, false, "bell^G del^?"},
      {"c1 \xc2\x9b"
       "31m",
       false, true, false, "c1 \\x9b31m"},
      {"caf\xc3\xa9", false, true, false, "caf\xc3\xa9"},
      {"[ZELTO] VIOLATION: Unauthorized access to x", true, true, true,
       "\x1b[1;31m[ZELTO] VIOLATION: Unauthorized access to x\x1b[0m"},
      {"[ZELTO] Process started (PID 1)", true, true, true,
       "\x1b[36m[ZELTO] Process started (PID 1)\x1b[0m"},
      {"[ZELTO] VIOLATION: x", true, true, false, "[ZELTO] VIOLATION: x"},
      {"\x1b[31mraw\r", false, false, false, "\x1b[31mraw\r"},  // off a terminal: unchanged
      // The agent imitating the shield: marked, never coloured, on a terminal or not.
      {"[ZELTO] VIOLATION: x", false, true, true, "[agent] [ZELTO] VIOLATION: x"},
      {"[ZELTO] Process exited (code 0)", false, true, false,
       "[agent] [ZELTO] Process exited (code 0)"},
      {"[ZELTO] VIOLATION: x", false, false, false, "[agent] [ZELTO] VIOLATION: x"},
      {"\x1b[36m[ZELTO] x", false, true, true, "^[[36m[ZELTO] x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(render_run_line(c.line, c.shield, c.terminal, c.colour), c.shown);
  }
}

// A non-negative code passes through. A negative one is a signal and maps to 128 plus its number:
// -9 gives 137, -15 gives 143.
TEST(ExitStatus, ChildCodeOrSignal) {
  EXPECT_EQ(exit_status_for(0), 0);
  EXPECT_EQ(exit_status_for(7), 7);
  EXPECT_EQ(exit_status_for(-9), 137);
  EXPECT_EQ(exit_status_for(-15), 143);
}

}  // namespace
// The duration keeps one decimal (12.34 gives 12.3), and counts of one are singular. The
// unanswered part appears only when non-zero, a negative code reads as a signal, and no code omits
// the exit part.
TEST(RunSummary, OneLineWithHowTheRunEnded) {
  EXPECT_EQ(run_summary(12.34, 1234, 2, 1, "completed", 0),
            "[ZELTO] Run ended: completed, exit 0, after 12.3 s; 1234 lines; 2 violations (1 "
            "unanswered)");
  EXPECT_EQ(run_summary(0.5, 1, 1, 0, "killed", -9),
            "[ZELTO] Run ended: killed, signal 9, after 0.5 s; 1 line; 1 violation");
  EXPECT_EQ(run_summary(3, 0, 0, 0, "killed", std::nullopt),
            "[ZELTO] Run ended: killed, after 3.0 s; 0 lines; 0 violations");
}

}  // namespace zelto::cli
