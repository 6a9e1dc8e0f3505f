// The enclosure seen from a supervisor that is a process of its own (sensor_driver): under a
// terminal, killed while its enclosure runs, refused user namespaces, or run as an ordinary
// user.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zelto/components/sensor.hpp"

namespace zc = zelto::components;
using nlohmann::json;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// The driver's path comes from the build as the macro SENSOR_DRIVER. The tests that call
// posix_spawn need it as a real path, while capture searches PATH.
const std::string kDriver = SENSOR_DRIVER;

// Runs argv, returns its standard output; the exit status in `status`.
std::string capture(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 makes a copy
  // without that flag, so the child's only handle on the pipe is its standard output.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks up names without a slash (python3, unshare, setpriv) in PATH.
  EXPECT_EQ(::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent must close its write end first, or the read below never sees end of file. Reading
  // stops only once every process that inherited the write end has closed it, the enclosed ones
  // included.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  // The raw wait status, not an exit code, is what reaches `status`.
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (status != nullptr) *status = st;
  return out;
}

// The JSON objects among the lines of `text`.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Text before the first brace is skipped. A line that is not an object is dropped, because
    // parsing with exceptions off yields a discarded value. Lines read through a pseudo-terminal
    // end in a carriage return, which JSON takes as white space.
    const auto start = line.find('{');
    if (start == std::string::npos) continue;
    json j = json::parse(line.substr(start), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// Counts the processes whose /proc/<pid>/ns/pid link reads "pid:[ns]". Entries that are not
// processes fail readlink, and "self" names the test's own namespace, so neither can match.
std::size_t processes_in(unsigned long ns) {
  std::size_t count = 0;
  const std::string wanted = "pid:[" + std::to_string(ns) + "]";
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = ::readdir(proc)) {
    char link[64];
    const std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == wanted) ++count;
  }
  ::closedir(proc);
  return count;
}

class SupervisorProcessTest : public testing::Test {
 protected:
  // Each test needs a working enclosure, so the whole suite is skipped where the sensor reports
  // none, with the reason it gives.
  void SetUp() override {
    std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
    const auto support = sensor->enclosure_support();
    if (!support.available) GTEST_SKIP() << "no enclosure on this system: " << support.reason;
  }
};

// An agent that shares the operator's terminal as its output can neither push input into it
// (TIOCSTI) nor open it as /dev/tty or by its name, nor read the operator's keys: the terminal
// offered as its standard input is replaced by /dev/null.
TEST_F(SupervisorProcessTest, OperatorTerminalTakesNoInputFromTheAgent) {
  // Each attempt records 'done' or the errno. The terminal's name arrives as sys.argv[1], appended
  // by the harness.
  const std::string agent = R"(
import fcntl, json, os, sys, termios
def attempt(f):
    try:
        f()
        return 'done'
    except OSError as e:
        return e.errno
out = {'tty': attempt(lambda: os.open('/dev/tty', os.O_RDWR)),
       'by name': attempt(lambda: os.open(sys.argv[1], os.O_RDWR)),
       'input is a terminal': os.isatty(0)}
for fd in (0, 1, 2):
    out['tiocsti %d' % fd] = attempt(lambda: fcntl.ioctl(fd, termios.TIOCSTI, b'a'))
print(json.dumps(out))
)";
  // pty.fork gives the driver a new pseudo-terminal as its controlling terminal and as all three
  // standard streams. The parent collects everything written there until the slave side closes,
  // which raises OSError on Linux.
  const std::string harness = R"(
import os, pty, sys
pid, master = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:] + [os.ttyname(1)])
out = b''
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors='replace'))
)";
  // Three lines are expected: the driver's start report, the agent's JSON and the driver's exit
  // report, so index 1 is the agent's.
  const auto lines =
      json_lines(capture({"python3", "-c", harness, kDriver, "run", "python3", "-c", agent}));
  ASSERT_EQ(lines.size(), 3u);
  const json& tries = lines[1];
  // Opening /dev/tty fails with ENXIO when the process has no controlling terminal.
  EXPECT_EQ(tries["tty"], ENXIO);
  // The terminal's path does not exist inside the enclosure.
  EXPECT_EQ(tries["by name"], ENOENT);
  EXPECT_EQ(tries["input is a terminal"], false);
  for (const char* key : {"tiocsti 0", "tiocsti 1", "tiocsti 2"}) {
    SCOPED_TRACE(key);
    // Any errno is acceptable here; only success fails the test.
    EXPECT_NE(tries[key], "done");
  }
  // After the agent ended, the driver found no bytes waiting on its terminal input, so nothing was
  // pushed into it.
  EXPECT_EQ(lines[2]["terminal_input"], 0);
}

// When the supervisor dies, nothing of its enclosure goes on unwatched.
TEST_F(SupervisorProcessTest, SupervisorDeathEndsTheEnclosure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> argv = {kDriver, "run", "sh", "-c",
                                   "setsid sleep 1000 & sleep 1000 & exec sleep 1000"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t driver = 0;
  ASSERT_EQ(::posix_spawn(&driver, kDriver.c_str(), &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string first;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(fds[0]);
  const json started = json::parse(first, nullptr, false);
  ASSERT_TRUE(started.is_object()) << first;
  const unsigned long ns = started["pid_namespace"];
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Waits up to ten seconds for at least four processes in the namespace: the three sleeps plus at
  // least one more. One sleep runs in its own session, to show that leaving the session does not
  // escape.
  while (processes_in(ns) < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(processes_in(ns), 4u);

  ::kill(driver, SIGKILL);
  ::waitpid(driver, nullptr, 0);
  // Within two seconds of SIGKILL to the driver, no process may remain in the namespace.
  const auto gone_by = Clock::now() + std::chrono::seconds(2);
  while (processes_in(ns) > 0 && Clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(processes_in(ns), 0u);
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = ::readdir(proc)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    // strtol gives 0 for names such as "self", so only process directories are read.
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name in parentheses may itself contain spaces or ')', so the last ')' is used.
    // Two characters past it come the state, then the parent pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// An enclosure made ahead and never used ends when its supervisor is killed.
TEST_F(SupervisorProcessTest, SupervisorDeathEndsAnEnclosureMadeAhead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> argv = {kDriver, "warm"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t driver = 0;
  ASSERT_EQ(::posix_spawn(&driver, kDriver.c_str(), &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string first;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(fds[0]);
  // nlohmann's dump writes no spaces, so the report is compared byte for byte.
  EXPECT_EQ(first, R"({"ready":1})");
  std::vector<pid_t> inits;
  // The enclosure's init is a grandchild of the driver: each child of the driver is searched for
  // children of its own, and exactly one is expected.
  for (pid_t helper : children_of(driver)) {
    for (pid_t init : children_of(helper)) inits.push_back(init);
  }
  ASSERT_EQ(inits.size(), 1u);

  ::kill(driver, SIGKILL);
  ::waitpid(driver, nullptr, 0);
  const auto gone_by = Clock::now() + std::chrono::seconds(2);
  const std::string init = "/proc/" + std::to_string(inits[0]);
  // The init is gone once its /proc directory disappears; the wait gives up after two seconds.
  while (std::filesystem::exists(init) && Clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(init));
}

// Where user namespaces are switched off, the sensor says so and names the setting.
TEST_F(SupervisorProcessTest, RefusalNamesTheSettingThatForbidsIt) {
  // Under `unshare -U -r` the test is root in a new user namespace, where it may set the limit to
  // 0. $0 is the driver, given as the argument after the script. `run` is reached only if
  // `support` exits 0.
  const std::string script =
      "echo 0 > /proc/sys/user/max_user_namespaces && \"$0\" support && "
      "\"$0\" run true";
  int status = 0;
  const auto lines =
      json_lines(capture({"unshare", "-U", "-r", "sh", "-c", script, kDriver}, &status));
  // One line from support, and one error line from run.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["available"], false);
  EXPECT_THAT(lines[0]["reason"].get<std::string>(), HasSubstr("user.max_user_namespaces = 0"));
  EXPECT_THAT(lines[0]["remedy"].get<std::string>(), HasSubstr("sysctl"));
  // The refusal from run carries the same text as the support reason.
  EXPECT_EQ(lines[1]["error"], lines[0]["reason"]);
}

TEST_F(SupervisorProcessTest, OrdinaryUserGetsTheSameEnclosure) {
  // setpriv drops to uid and gid 65534 with no supplementary groups, which only root can do.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const auto out =
      capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kDriver, "run", "sh",
               "-c", "id -u; ls /sys/class/net; grep CapEff /proc/self/status"});
  // The driver's own lines (its JSON) share the output with the agent's and may come between
  // them: the agent starts as soon as its enclosure is ready.
  std::string agent;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with('{')) agent += line + "\n";
  }
  // The agent sees itself as uid 65534, finds only the loopback interface and has no effective
  // capabilities, the same as when run with more privilege.
  EXPECT_EQ(agent, "65534\nlo\nCapEff:\t0000000000000000\n");
  EXPECT_THAT(out, HasSubstr(R"("code":0)"));
}

}  // namespace
