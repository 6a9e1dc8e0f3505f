// The parts of the enclosure that are plain functions: the words for a refusal, and reading a
// process's state from its /proc line.
#include "../src/diagnosis.hpp"

#include <signal.h>

#include <cerrno>

#include "../init/processes.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ze = zelto::components::enclosure;
namespace zi = zelto::enclosure_init;
using testing::HasSubstr;

namespace {

TEST(Diagnosis, NamesTheSettingOrTheCauseAndAWayOut) {
  struct Case {
    const char* step;
    int error;
    ze::NamespaceSettings settings;
    const char* reason;
    const char* remedy;
  };
  const Case cases[] = {
      {"user namespace",
       EPERM,
       {0L, 15000L, {}},
       "kernel.unprivileged_userns_clone = 0",
       "sysctl -w kernel.unprivileged_userns_clone=1"},
      {"user namespace",
       ENOSPC,
       {{}, 0L, {}},
       "user.max_user_namespaces = 0",
       "sysctl -w user.max_user_namespaces="},
      {"user namespace",
       ENOSPC,
       {{}, 10L, {}},
       "limit of user namespaces is reached",
       "user.max_user_namespaces="},
      {"user namespace", EACCES, {1L, 15000L, 1L}, "AppArmor", "AppArmor profile"},
      {"user namespace",
       EPERM,
       {{}, 15000L, {}},
       "refuses new user namespaces",
       "where user namespaces are allowed"},
      {"mount /proc", EPERM, {}, "private /proc cannot be mounted", "fully visible"},
      {"helper", ENOENT, {}, "enclosure program is missing", "reinstall"},
      {"hide path", EBUSY, {}, "hide path failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.error) + " " + c.reason);
    const auto support = ze::diagnose(c.step, c.error, "/run/user/1000", c.settings);
    EXPECT_FALSE(support.available);
    EXPECT_THAT(support.reason, HasSubstr(c.reason));
    EXPECT_THAT(support.remedy, HasSubstr(c.remedy));
  }
}

// The command name may hold spaces and parentheses; only the last ")" ends it, so a program
// named to look stopped still counts as running.
TEST(ProcessState, ReadsTheStateAfterTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<char> state;
  };
  const Case cases[] = {
      {"42 (sleep) S 1 42 42 0", 'S'},
      {"42 (a) T (b) R 1 42", 'R'},
      {"42 (x) T) R 1", 'R'},
      {"7 (busy loop) T 1", 'T'},
      {"7 (no state)", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zi::stat_state(c.line), c.state);
  }
  for (char s : {'T', 't', 'Z', 'X'}) {
    EXPECT_TRUE(zi::not_running(s)) << s;
  }
  for (char s : {'R', 'S', 'D', 'I'}) {
    EXPECT_FALSE(zi::not_running(s)) << s;
  }
}

// A thread blocked inside the kernel counts as stopped only once SIGSTOP (19: bit 18, the
// fifth hexadecimal digit from the right) waits for it or its process.
TEST(ProcessState, StopPendingIsReadFromEitherMask) {
  struct Case {
    const char* status;
    bool pending;
  };
  const Case cases[] = {
      {"SigPnd:\t0000000000000000\nShdPnd:\t0000000000040000\n", true},
      {"SigPnd:\t0000000000040000\nShdPnd:\t0000000000000000\n", true},
      {"SigPnd:\t0000000000020000\nShdPnd:\t0000000000080000\n", false},  // 18 and 20
      {"SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n", false},
      {"Name:\tsh\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(zi::signals_pending_include(c.status, SIGSTOP), c.pending);
  }
}

}  // namespace
