/*
 * Tests run_child, child_text and run_child_enclosed against real programs, covering outcomes,
 * exit statuses, output decoding and character limits, working directory, inherited descriptors,
 * start failures, time limits, and clean-up of every process a task started. The default limits
 * these tests expect are 10000 characters of output and 5000 of error. The EnclosedChild fixture
 * makes one sensor per suite and skips its tests where no enclosure can be made. Its cases repeat
 * the plain-child promises and add isolation of sockets and of processes that left the process
 * group.
 */
#include "zelto/orchestrator/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "process_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/components/loader.hpp"

namespace zelto::orchestrator {
namespace {

using testing::process_gone;
using testing::processes_left;
using testing::read_file;
using testing::temp_path;

// Concatenates n copies of unit, used to build the expected multi-byte strings.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ChildProcess, ExitStatusDoesNotChangeTheOutcome) {
  // A non-zero exit is still EXITED, and stdout and stderr stay separate.
  ChildRun run = run_child({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10.0);
  EXPECT_EQ(run.outcome, ChildOutcome::EXITED);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.output, "out\n");
  EXPECT_EQ(run.error, "err\n");
}

TEST(ChildProcess, CutsCountCharactersNotBytes) {
  // Two-byte and three-byte characters, well past both limits.
  ChildRun run = run_child({"python3", "-c",
                            "import sys; sys.stdout.write('\\u00e9' * 12000);"
                            "sys.stderr.write('\\u20ac' * 6000)"},
                           30.0);
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED) << run.failure;
  // 12000 two-byte é cut to 10000 characters is 20000 bytes, and 6000 three-byte € cut to 5000 is
  // 15000 bytes, so a byte-based cut would give different strings.
  EXPECT_EQ(run.output, repeat("\u00e9", 10000));
  EXPECT_EQ(run.error, repeat("\u20ac", 5000));
}

TEST(ChildProcess, OutputShorterThanTheLimitIsKeptWhole) {
  // 9999 is one below the output limit.
  ChildRun run = run_child({"python3", "-c", "print('x' * 9999, end='')"}, 30.0);
  EXPECT_EQ(run.output, std::string(9999, 'x'));
}

TEST(ChildTextTest, NormalisesLineEndingsAndReplacesInvalidBytes) {
  // Each CR LF and each lone CR becomes LF, each invalid byte becomes U+FFFD, and a multi-byte
  // sequence cut at the end becomes one U+FFFD. The limit counts characters after that, so three
  // CR LF pairs with a limit of 2 give two LFs.
  struct Case {
    std::string raw;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"a\r\nb\rc\n", 100, "a\nb\nc\n"},
      {"ok\xff\xfe!", 100, "ok\uFFFD\uFFFD!"},
      {"\r\n\r\n\r\n", 2, "\n\n"},
      {"\xe2\x82\xac\xe2\x82", 100, "\u20ac\uFFFD"},  // a sequence cut short at the end
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(child_text(c.raw, c.limit), c.expected);
  }
}

TEST(ChildProcess, RealOutputIsDecodedAndNormalised) {
  // printf expands \r\n, \r and the octal \377; the last is a lone 0xFF byte, which decodes to
  // U+FFFD.
  ChildRun run = run_child({"printf", "a\\r\\nb\\rc\\377"}, 10.0);
  EXPECT_EQ(run.output, "a\nb\nc\uFFFD");
}

TEST(ChildProcess, MegabytesOnBothPipesDoNotDeadlock) {
  // Eight MiB on each stream, written alternately: a reader draining only one pipe at a
  // time would block the child on the other one forever.
  ChildRun run = run_child({"python3", "-c",
                            "import sys\n"
                            "for _ in range(128):\n"
                            "    sys.stdout.write('o' * 65536); sys.stdout.flush()\n"
                            "    sys.stderr.write('e' * 65536); sys.stderr.flush()\n"},
                           60.0);
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED) << run.failure;
  // The full streams still come back cut to the limits.
  EXPECT_EQ(run.output, std::string(10000, 'o'));
  EXPECT_EQ(run.error, std::string(5000, 'e'));
}

TEST(ChildProcess, RunsInTmpWithNullInput) {
  // cat ends at once because its input is /dev/null.
  ChildRun run = run_child({"sh", "-c", "pwd; readlink /proc/self/fd/0; cat"}, 10.0);
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED);
  EXPECT_EQ(run.output, "/tmp\n/dev/null\n");
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec elsewhere in the process.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // Descriptor 57 is made by dup2, which does not carry close-on-exec, so only the runner's own
  // closing keeps it out of the child.
  ASSERT_EQ(::dup2(leak, 57), 57);
  ::close(leak);
  // $$ is the shell's pid, so ls lists the shell's descriptors, not its own.
  ChildRun run = run_child({"sh", "-c", "ls /proc/$$/fd"}, 10.0);
  ::close(57);
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED);
  EXPECT_EQ(common::split_whitespace(run.output), (std::vector<std::string>{"0", "1", "2"}))
      << run.output;
}

TEST(ChildProcess, RelativeProgramIsFoundInTheWorkingDirectory) {
  const std::string path = temp_path("prog.sh");
  {
    std::ofstream script(path);
    script << "#!/bin/sh\necho ran from tmp\n";
  }
  ::chmod(path.c_str(), 0700);
  // substr(5) drops the first five characters of temp_path's result to leave a path relative to
  // the child's working directory. This relies on temp_path placing the file directly in that
  // directory.
  ChildRun run = run_child({"./" + path.substr(5)}, 10.0);
  ::unlink(path.c_str());
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED) << run.failure;
  EXPECT_EQ(run.output, "ran from tmp\n");
}

TEST(ChildProcess, StartFailuresAreReportedNotThrown) {
  const std::string not_executable = temp_path("plain.txt");
  std::ofstream(not_executable) << "data\n";
  // Failures come back in run.failure with errno-style text. The null-byte case names argument 1,
  // counting the program as 0.
  struct Case {
    std::vector<std::string> command;
    std::string failure;
  } cases[] = {
      {{"zelto-no-such-program", "x"},
       "[Errno 2] No such file or directory: 'zelto-no-such-program'"},
      {{not_executable}, "[Errno 13] Permission denied: '" + not_executable + "'"},
      {{}, "Empty command: there is no program to run"},
      {{"echo", std::string("a\0b", 3)}, "Embedded null byte in argument 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    ChildRun run = run_child(c.command, 5.0);
    EXPECT_EQ(run.outcome, ChildOutcome::FAILED);
    EXPECT_EQ(run.failure, c.failure);
    EXPECT_TRUE(run.output.empty());
  }
  ::unlink(not_executable.c_str());
}

TEST(ChildProcess, NonFiniteTimeoutIsRefusedBeforeAnythingRuns) {
  const std::string marker = temp_path("never");
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // NaN and both infinities throw ValueError. The marker file must not appear afterwards, which
    // shows the check happens before any child is started.
    EXPECT_THROW(run_child({"touch", marker}, t), ValueError);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ChildProcess, TimeLimitKillsTheWholeProcessGroup) {
  const std::string pidfile = temp_path("group.pid");
  ChildRun run = run_child(
      {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; echo started; exec sleep 30"}, 0.5);
  EXPECT_EQ(run.outcome, ChildOutcome::TIMED_OUT);
  EXPECT_TRUE(run.output.empty());
  const std::string pid_text = read_file(pidfile);
  ::unlink(pidfile.c_str());
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_text)));
}

TEST(ChildProcess, NothingOfTheGroupOutlivesANormalEnd) {
  // The background process has let go of the pipes, so the task ends at once.
  ChildRun run = run_child({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, 20.0);
  ASSERT_EQ(run.outcome, ChildOutcome::EXITED);
  EXPECT_TRUE(process_gone(std::stoi(run.output)));
}

TEST(ChildProcess, ZeroLimitEndsAtOnce) {
  // Zero and negative limits both time out without waiting.
  EXPECT_EQ(run_child({"sleep", "30"}, 0.0).outcome, ChildOutcome::TIMED_OUT);
  EXPECT_EQ(run_child({"sleep", "30"}, -1.0).outcome, ChildOutcome::TIMED_OUT);
}

// Runs in the sensor's enclosure; skipped where this system cannot make one.
class EnclosedChild : public ::testing::Test {
 protected:
  // One sensor serves the whole suite. A missing factory leaves it null, and every test then
  // skips.
  static void SetUpTestSuite() {
    components::ComponentSet set = components::load_components();
    if (set.make_sensor) sensor_ = set.make_sensor();
  }
  static void TearDownTestSuite() { sensor_.reset(); }
  void SetUp() override {
    if (!sensor_) GTEST_SKIP() << "the sensor component is not built";
    const auto support = sensor_->enclosure_support();
    if (!support.available) GTEST_SKIP() << "no enclosure here: " << support.reason;
  }
  ChildRun run(const std::vector<std::string>& command, double timeout) {
    return run_child_enclosed(*sensor_, command, timeout);
  }
  // A sleep whose length names this test process, so its processes can be found anywhere.
  static std::string marked_sleep(int n) {
    // For example, pid 4321 and n 1 give "sleep 1000.43211", a duration that carries this
    // process's pid for processes_left to search for.
    return "sleep 1000." + std::to_string(::getpid()) + std::to_string(n);
  }

  // Shared by every test in the suite and released in TearDownTestSuite.
  static std::shared_ptr<components::ZeltoSensorV2> sensor_;
};
std::shared_ptr<components::ZeltoSensorV2> EnclosedChild::sensor_;

TEST_F(EnclosedChild, KeepsWhatAPlainChildPromises) {
  const std::string not_executable = temp_path("plain-enclosed.txt");
  std::ofstream(not_executable) << "data\n";
  // In the enclosure, a shell killed by SIGKILL is reported as EXITED with status 137 (128 plus 9)
  // rather than as a signal. Start failures report status -1 and the same texts as the plain
  // runner.
  struct Case {
    std::vector<std::string> command;
    ChildOutcome outcome;
    int status;
    std::string output;
    std::string failure;
  } cases[] = {
      {{"sh", "-c", "echo out; exit 3"}, ChildOutcome::EXITED, 3, "out\n", ""},
      {{"sh", "-c", "kill -9 $$"}, ChildOutcome::EXITED, 137, "", ""},
      // In /tmp, input from /dev/null, only the standard descriptors, no network but loopback.
      {{"sh", "-c",
        "pwd; readlink /proc/self/fd/0; ls /proc/$$/fd | tr '\\n' ' '; echo; ls /sys/class/net"},
       ChildOutcome::EXITED,
       0,
       "/tmp\n/dev/null\n0 1 2 \nlo\n",
       ""},
      {{"zelto-no-such-program", "x"},
       ChildOutcome::FAILED,
       -1,
       "",
       "[Errno 2] No such file or directory: 'zelto-no-such-program'"},
      {{not_executable},
       ChildOutcome::FAILED,
       -1,
       "",
       "[Errno 13] Permission denied: '" + not_executable + "'"},
      {{}, ChildOutcome::FAILED, -1, "", "Empty command: there is no program to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "(empty)" : c.command.back());
    const ChildRun r = run(c.command, 20.0);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.failure, c.failure);
  }
  ::unlink(not_executable.c_str());
}

// A service of this machine on a socket with a path (a terminal multiplexer's) would lead out
// of the enclosure: the task cannot reach it.
TEST_F(EnclosedChild, CannotReachTheMachinesSockets) {
  const std::string path = temp_path("service.sock");
  ::unlink(path.c_str());
  // Non-blocking so that the accept below returns at once when nothing connected, instead of
  // waiting. Close-on-exec keeps the socket out of the child.
  const int service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // at is zero-initialised and at most size minus one bytes are copied, so sun_path stays
  // terminated.
  std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(service, 4), 0);
  const ChildRun r = run({"python3", "-c",
                          "import socket\n"
                          "try:\n"
                          "    socket.socket(socket.AF_UNIX).connect('" + path + "')\n"
                          "    print('reached')\n"
                          "except OSError as e:\n"
                          "    print('errno', e.errno)\n"},
                         20.0);
  // errno 13 is EACCES: the socket file is visible, but connecting to it is refused.
  EXPECT_EQ(r.output, "errno 13\n") << r.failure;
  EXPECT_LT(::accept(service, nullptr, nullptr), 0) << "the service was reached";
  ::close(service);
  ::unlink(path.c_str());
}

// A process group is no boundary: a grandchild that called setsid, or was double-forked, used
// to outlive both the time limit and the task's end.
TEST_F(EnclosedChild, NothingTheTaskStartedOutlivesIt) {
  struct Case {
    std::string name;
    std::string script;  // %1 and %2: two marked sleeps
    double timeout;
    ChildOutcome outcome;
  } cases[] = {
      {"time limit, setsid and double fork",
       "setsid %1 & (setsid sh -c '%2 &' &); touch %f; exec sleep 30", 0.5,
       ChildOutcome::TIMED_OUT},
      {"normal end, stragglers holding the output open",
       "setsid %1 & (setsid sh -c '%2 &' &); touch %f; echo done", 20.0, ChildOutcome::EXITED},
  };
  // The first case needs the time limit to end the run. The second exits normally while the setsid
  // sleeps still hold the inherited output, so the run must not wait for end of file on them.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = marked_sleep(++n), second = marked_sleep(++n);
    const std::string started = temp_path("started-" + std::to_string(n));
    std::string script = c.script;
    // Each placeholder is replaced once. %f becomes a file the script touches after starting both
    // sleeps, which proves they were launched before the checks.
    script.replace(script.find("%1"), 2, first);
    script.replace(script.find("%2"), 2, second);
    script.replace(script.find("%f"), 2, started);
    const auto begun = std::chrono::steady_clock::now();
    const ChildRun r = run({"sh", "-c", script}, c.timeout);
    // Ten seconds is far below the marked sleeps' thousand-odd seconds, so the run did not wait
    // for them.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(::access(started.c_str(), F_OK), 0) << "the task never started its processes";
    ::unlink(started.c_str());
    // processes_left searches for each marked sleep, and zero means the enclosure ended it too.
    EXPECT_EQ(processes_left(first), 0u);
    EXPECT_EQ(processes_left(second), 0u);
  }
}

}  // namespace
}  // namespace zelto::orchestrator
