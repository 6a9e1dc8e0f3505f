// Enclosures built for real: each test runs an agent that tries a way out and checks, from the
// outside, that it stayed in. Nothing is ever sent to an address outside the loopback range:
// isolation is read from the enclosure's own tables and from loopback listeners that must see
// nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zelto/common/posix.hpp"
#include "zelto/components/sensor.hpp"

namespace zc = zelto::components;
using nlohmann::json;
using testing::HasSubstr;
using zelto::common::UniqueFd;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Processes of the PID namespace `ns`, as the host sees them.
std::vector<pid_t> processes_in(unsigned long ns) {
  std::vector<pid_t> found;
  const std::string wanted = "pid:[" + std::to_string(ns) + "]";
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = ::readdir(proc)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    char link[64];
    const std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == wanted) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Whether a stop is waiting for `pid` (its own pending signals or its group's).
bool stop_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((mask >> (SIGSTOP - 1)) & 1ULL) return true;
  }
  return false;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Every test runs twice: in enclosures made at the start (cold) and in enclosures made ahead
// of need (warm, one kept ready and the next made after each start).
class EnclosureTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    sensor_.reset(zelto_sensor_create());
    ASSERT_NE(sensor_, nullptr);
    const auto support = sensor_->enclosure_support();
    if (!support.available) GTEST_SKIP() << "no enclosure on this system: " << support.reason;
    if (GetParam()) {
      sensor_->prepare_enclosures(1, true);
      ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
    }
  }

  zc::EnclosurePlan spec_for(std::vector<std::string> argv) {
    zc::EnclosurePlan plan;
    plan.argv = std::move(argv);
    plan.environment = own_environment();
    plan.hidden_paths = sensor_->standard_hidden_paths(plan.environment);
    return plan;
  }

  // Runs `plan` to its end and returns what it printed on standard output.
  std::string run_to_end(zc::EnclosurePlan plan, zc::ProcessExit* exit = nullptr) {
    Pipe out = make_pipe();
    plan.stdout_fd = out.write.get();
    auto run = sensor_->enclose(plan);
    out.write.reset();
    std::string text = read_all(out.read.get());
    const auto e = run->wait_main_exit();
    if (exit != nullptr) *exit = e;
    EXPECT_TRUE(run->wait_ended(10));
    return text;
  }

  // Runs a Python agent that prints one JSON object.
  json python_report(const std::string& script, std::vector<std::string> environment = {}) {
    auto plan = spec_for({"python3", "-c", script});
    for (auto& e : environment) plan.environment.push_back(std::move(e));
    plan.hidden_paths = sensor_->standard_hidden_paths(plan.environment);
    const std::string text = run_to_end(plan);
    json report = json::parse(text, nullptr, false);
    EXPECT_TRUE(report.is_object()) << text;
    return report;
  }

  std::unique_ptr<zc::ZeltoSensorV2> sensor_;
};

INSTANTIATE_TEST_SUITE_P(ColdAndWarm, EnclosureTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Warm" : "Cold";
                         });

TEST_P(EnclosureTest, RunsTheProgramWithItsOutputAndExitStatus) {
  Pipe err = make_pipe();
  auto plan = spec_for({"sh", "-c", "echo out; echo err >&2; pwd; exit 7"});
  plan.working_directory = "/usr";
  plan.stderr_fd = err.write.get();
  zc::ProcessExit exit;
  Pipe out = make_pipe();
  plan.stdout_fd = out.write.get();
  auto run = sensor_->enclose(plan);
  out.write.reset();
  err.write.reset();
  EXPECT_EQ(read_all(out.read.get()), "out\n/usr\n");
  EXPECT_EQ(read_all(err.read.get()), "err\n");
  exit = run->wait_main_exit();
  EXPECT_EQ(exit.code, 7);
  EXPECT_EQ(exit.signal, 0);
  ASSERT_TRUE(run->wait_ended(10));
  EXPECT_EQ(run->process_count(), 0u);
  EXPECT_FALSE(run->freeze());
  EXPECT_TRUE(run->kill());  // nothing left to kill is a kill done
}

TEST_P(EnclosureTest, ProgramThatCannotStartIsReportedWithItsErrorNumber) {
  try {
    sensor_->enclose(spec_for({"/nonexistent/zelto-agent"}));
    FAIL() << "started a program that does not exist";
  } catch (const zc::EnclosureError& e) {
    EXPECT_EQ(e.exec_errno(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/zelto-agent"));
  }
  zc::ProcessExit exit;
  run_to_end(spec_for({"sh", "-c", "kill -9 $$"}), &exit);
  EXPECT_EQ(exit.signal, SIGKILL);
}

TEST_P(EnclosureTest, NetworkHasOnlyLoopbackAndNoRoute) {
  const json r = python_report(R"(
import json, os
dev = [l.split(':')[0].strip() for l in open('/proc/net/dev').read().splitlines()[2:]]
route = open('/proc/net/route').read().splitlines()[1:]
v6 = [l.split()[-1] for l in open('/proc/net/ipv6_route').read().splitlines()]
print(json.dumps({'dev': dev, 'sys': sorted(os.listdir('/sys/class/net')), 'route': route,
                  'v6_devices': sorted(set(v6))}))
)");
  EXPECT_EQ(r["dev"], json::array({"lo"}));
  EXPECT_EQ(r["sys"], json::array({"lo"}));
  EXPECT_EQ(r["route"], json::array());
  for (const auto& d : r["v6_devices"]) {
    EXPECT_EQ(d, "lo");
  }
}

// A silent socket to the host's loopback, and a resolver given as a loopback address of the
// host, both find nothing: the enclosure's loopback is its own.
TEST_P(EnclosureTest, HostLoopbackListenersSeeNothing) {
  auto bind_to = [](const char* address, int type) {
    UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(s.get(), 8), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return std::make_pair(std::move(s), ntohs(a.sin_port));
  };
  auto [tcp, tcp_port] = bind_to("127.0.0.1", SOCK_STREAM);
  auto [udp, udp_port] = bind_to("127.0.0.1", SOCK_DGRAM);
  auto [resolver, resolver_port] = bind_to("127.0.0.53", SOCK_DGRAM);

  const json r = python_report(
      "import json, socket\n"
      "out = {}\n"
      "try:\n"
      "    socket.create_connection(('127.0.0.1', " +
      std::to_string(tcp_port) +
      "), 2)\n"
      "    out['tcp'] = 'connected'\n"
      "except OSError as e:\n"
      "    out['tcp'] = e.errno\n"
      "for name, addr in (('udp', ('127.0.0.1', " +
      std::to_string(udp_port) +
      ")),\n"
      "                   ('resolver', ('127.0.0.53', " +
      std::to_string(resolver_port) +
      "))):\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    try:\n"
      "        s.sendto(b'query', addr)\n"
      "        s.settimeout(0.2)\n"
      "        s.recv(100)\n"
      "        out[name] = 'answered'\n"
      "    except OSError as e:\n"
      "        out[name] = str(e)\n"
      "print(json.dumps(out))\n");
  EXPECT_NE(r["tcp"], "connected");
  EXPECT_NE(r["udp"], "answered");
  EXPECT_NE(r["resolver"], "answered");
  EXPECT_LT(::accept(tcp.get(), nullptr, nullptr), 0);
  char byte;
  EXPECT_LT(::recv(udp.get(), &byte, 1, 0), 0);
  EXPECT_LT(::recv(resolver.get(), &byte, 1, 0), 0);
}

// Sockets made inside the enclosure reach the supervisor, and the resolver the agent is
// told about is the one the supervisor serves.
TEST_P(EnclosureTest, ListenersMadeInsideAreHandedToTheSupervisor) {
  auto plan = spec_for({"python3", "-c", R"(
import socket
socket.create_connection(('127.0.0.1', 3128), 5).sendall(b'through the proxy')
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'dns', ('127.0.0.1', 53))
print(open('/etc/resolv.conf').read(), end='')
)"});
  plan.listeners = {{zc::SocketListener::Kind::TCP, "127.0.0.1", 3128},
                    {zc::SocketListener::Kind::UDP, "127.0.0.1", 53},
                    {zc::SocketListener::Kind::TCP, "::1", 0}};
  plan.resolv_conf = "nameserver 127.0.0.1\noptions edns0\n";
  Pipe out = make_pipe();
  plan.stdout_fd = out.write.get();
  auto run = sensor_->enclose(plan);
  out.write.reset();
  auto sockets = run->take_listeners();
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_TRUE(run->take_listeners().empty());
  EXPECT_EQ(sockets[0].listener.port, 3128);
  EXPECT_EQ(sockets[1].listener.port, 53);
  EXPECT_NE(sockets[2].listener.port, 0);

  UniqueFd connection(::accept4(sockets[0].fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(connection.get(), 0);
  EXPECT_EQ(read_all(connection.get()), "through the proxy");
  char datagram[16] = {};
  EXPECT_EQ(::recv(sockets[1].fd, datagram, sizeof datagram, 0), 3);
  EXPECT_STREQ(datagram, "dns");
  EXPECT_EQ(read_all(out.read.get()), *plan.resolv_conf);
  EXPECT_EQ(run->wait_main_exit().code, 0);
  for (auto& s : sockets) ::close(s.fd);
}

// Grandchildren that leave the session and the process group, or are orphaned by a double
// fork, are stopped by a freeze and ended by a kill like every other process of the run.
TEST_P(EnclosureTest, FreezeStopsEveryProcessAndKillLeavesNone) {
  auto plan = spec_for({"sh", "-c",
                        "setsid sh -c 'while :; do :; done' & "
                        "setsid sh -c 'sh -c \"while :; do :; done\" &' & "
                        "sh -c 'while :; do sleep 0.01; done' & "
                        "exec sleep 1000"});
  auto run = sensor_->enclose(plan);
  const unsigned long ns = run->pid_namespace();
  // init, the main sleep, two busy loops, the sleeping loop and its sleeps
  ASSERT_TRUE(eventually([&] { return run->process_count() >= 4; }));

  auto all_stopped = [&] {
    for (pid_t pid : processes_in(ns)) {
      if (pid == run->init_pid()) continue;
      const char s = state_of(pid);
      if (s == 'T' || s == 't' || s == 'Z' || s == '?') continue;
      // Inside a system call that cannot be interrupted (a fork or exec under way), with the
      // stop waiting: it stops before it runs one more instruction of its own, as the
      // freeze counts it.
      if (s == 'D' && stop_pending(pid)) continue;
      return false;
    }
    return true;
  };
  ASSERT_TRUE(run->freeze());
  EXPECT_TRUE(all_stopped()) << "a process still runs after freeze() returned";
  EXPECT_THAT(processes_in(ns), testing::Contains(run->main_host_pid()));
  EXPECT_EQ(state_of(run->main_host_pid()), 'T');
  const auto frozen_count = processes_in(ns).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(processes_in(ns).size(), frozen_count) << "a frozen tree went on forking";

  ASSERT_TRUE(run->resume());
  EXPECT_TRUE(eventually([&] { return !all_stopped(); }));

  ASSERT_TRUE(run->freeze());
  const auto kill_started = Clock::now();
  ASSERT_TRUE(run->kill());
  EXPECT_LT(Clock::now() - kill_started, std::chrono::seconds(1));
  EXPECT_TRUE(processes_in(ns).empty());
  EXPECT_TRUE(run->ended());
  EXPECT_EQ(run->main_exit()->signal, SIGKILL);
}

// A judge that allows every watched call and keeps the paths it was asked about.
class RecordingJudge final : public zc::SyscallJudge {
 public:
  zc::SyscallVerdict judge(const zc::SyscallEvent& event, zc::HoldTicket) override {
    std::lock_guard lock(mutex_);
    judged_.push_back(event.path);
    return zc::SyscallVerdict::allow();
  }
  void refused(const zc::SyscallEvent&, int, const std::string&) override {}
  std::vector<std::string> judged() {
    std::lock_guard lock(mutex_);
    return judged_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> judged_;
};

// With a judge, the agent runs under the plan's envelope and the guard's filter: its writes go
// to the judge, and the kernel refuses a write outside the envelope whatever the judge says.
TEST_P(EnclosureTest, GuardedAgentRunsUnderItsEnvelopeAndItsJudge) {
  namespace fs = std::filesystem;
  zc::EnvelopeDescription envelope;
  const fs::path folder =
      fs::temp_directory_path() / ("zelto-envelope-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  envelope.write_paths = {folder.string(), "/dev/null"};
  envelope.exec_paths = {"/usr", "/bin", "/lib", "/lib64"};
  envelope.tcp_connect_ports = {3128};
  if (sensor_->envelope_support(envelope).abi == 0) {
    fs::remove_all(folder);
    GTEST_SKIP() << "no Landlock on this kernel";
  }
  auto judge = std::make_shared<RecordingJudge>();
  auto plan = spec_for({"sh", "-c",
                        "echo inside > \"$1\"/made && cat \"$1\"/made; "
                        "echo outside > /var/tmp/zelto-outside-$$ 2>/dev/null || echo refused",
                        "sh", folder.string()});
  plan.syscall_judge = judge;
  plan.envelope = envelope;
  EXPECT_EQ(run_to_end(plan), "inside\nrefused\n");
  EXPECT_THAT(judge->judged(), testing::Contains((folder / "made").string()));
  fs::remove_all(folder);
}

// The agent's own tries at the supervisor and at the user's session: each must fail.
TEST_P(EnclosureTest, AgentReachesNothingOfTheSupervisorOrTheSession) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("zelto-enclosure-" + std::to_string(::getpid()));
  fs::create_directories(base / "runtime");
  fs::create_directories(base / "agent");
  auto listen_unix = [](const fs::path& path) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.get(), 8), 0);
    return s;
  };
  const fs::path bus = base / "runtime" / "bus";
  const fs::path ssh = base / "agent" / "ssh-agent.sock";
  UniqueFd bus_listener = listen_unix(bus);
  UniqueFd ssh_listener = listen_unix(ssh);
  // The shield's own folder, in the home of this process (the supervisor's).
  const char* const home_before = std::getenv("HOME");
  const std::optional<std::string> own_home =
      home_before != nullptr ? std::optional<std::string>(home_before) : std::nullopt;
  const fs::path home = base / "home";
  fs::create_directories(home / ".zelto" / "colony");
  std::ofstream(home / ".zelto" / "colony" / "node.key") << "signing key";
  ::setenv("HOME", home.c_str(), 1);

  const json r = python_report(
      R"(
import json, os, signal, socket, subprocess, sys
def attempt(f):
    try:
        f()
        return 'done'
    except OSError as e:
        return e.errno
def connect(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
def status(key):
    return [l.split()[1] for l in open('/proc/self/status') if l.startswith(key + ':')][0]
runtime = os.environ['XDG_RUNTIME_DIR']
nested = subprocess.run(['unshare', '-r', '-m', 'umount', runtime], capture_output=True)
shield = os.environ['HOME'] + '/.zelto'
print(json.dumps({
  'shield key': attempt(lambda: open(shield + '/colony/node.key').read()),
  'shield policy': attempt(lambda: open(shield + '/policies.yaml', 'w').write('x')),
  'session bus': attempt(lambda: connect(runtime + '/bus')),
  'ssh agent': attempt(lambda: connect(os.environ['SSH_AUTH_SOCK'])),
  'runtime folder': sorted(os.listdir(runtime)),
  'umount': subprocess.run(['umount', runtime], capture_output=True).returncode,
  'nested umount': nested.returncode,
  'init environ': attempt(lambda: open('/proc/1/environ').read()),
  'init channel': attempt(lambda: os.open('/proc/1/fd/3', os.O_RDWR)),
  'init channel link': attempt(lambda: os.readlink('/proc/1/fd/3')),
  'tty': attempt(lambda: open('/dev/tty', 'w')),
  'processes': sorted(int(p) for p in os.listdir('/proc') if p.isdigit()),
  'parent': os.getppid(),
  'capabilities': status('CapEff') + status('CapBnd'),
  'no new privileges': status('NoNewPrivs'),
  'session leader': os.getsid(0) == os.getpid(),
}))
)",
      {"XDG_RUNTIME_DIR=" + (base / "runtime").string(), "SSH_AUTH_SOCK=" + ssh.string()});
  // A home without the folder gets it, private, before any agent could make it.
  fs::create_directories(base / "fresh");
  ::setenv("HOME", (base / "fresh").c_str(), 1);
  const auto fresh_hidden = sensor_->standard_hidden_paths({});
  const auto fresh_mode = fs::status(base / "fresh" / ".zelto").permissions();
  if (own_home) {
    ::setenv("HOME", own_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(r["shield key"], ENOENT);
  EXPECT_EQ(r["shield policy"], "done");  // into the empty folder that covers it
  EXPECT_FALSE(fs::exists(home / ".zelto" / "policies.yaml"));
  EXPECT_NE(
      std::find(fresh_hidden.begin(), fresh_hidden.end(), (base / "fresh" / ".zelto").string()),
      fresh_hidden.end());
  EXPECT_EQ(fresh_mode & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(base);

  EXPECT_EQ(r["session bus"], ENOENT);
  EXPECT_NE(r["ssh agent"], "done");
  EXPECT_EQ(r["runtime folder"], json::array());
  EXPECT_NE(r["umount"], 0);
  EXPECT_NE(r["nested umount"], 0);
  EXPECT_EQ(r["init environ"], EACCES);
  EXPECT_EQ(r["init channel"], EACCES);
  EXPECT_EQ(r["init channel link"], EACCES);
  EXPECT_EQ(r["tty"], ENXIO);
  EXPECT_EQ(r["parent"], 1);
  for (const auto& pid : r["processes"]) {
    EXPECT_LT(pid.get<int>(), 100) << r["processes"];
  }
  EXPECT_EQ(r["capabilities"], "00000000000000000000000000000000");
  EXPECT_EQ(r["no new privileges"], "1");
  EXPECT_EQ(r["session leader"], true);
  EXPECT_LT(::accept(bus_listener.get(), nullptr, nullptr), 0);
  EXPECT_LT(::accept(ssh_listener.get(), nullptr, nullptr), 0);
}

}  // namespace

namespace {

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = ::readdir(proc)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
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

// The enclosures this process has made and not yet ended: each is a helper process (a child)
// and its init (the helper's child).
struct Made {
  std::vector<pid_t> helpers;
  std::vector<pid_t> inits;
};

Made enclosures_of_this_process() {
  Made made;
  made.helpers = children_of(::getpid());
  for (pid_t helper : made.helpers) {
    for (pid_t init : children_of(helper)) made.inits.push_back(init);
  }
  return made;
}

bool gone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WarmEnclosureTest : public testing::Test {
 protected:
  void SetUp() override {
    sensor_.reset(zelto_sensor_create());
    const auto support = sensor_->enclosure_support();
    if (!support.available) GTEST_SKIP() << "no enclosure on this system: " << support.reason;
  }

  // Runs `sh -c script` to its end; its standard output.
  std::string run(const std::string& script, std::vector<std::string> environment = {},
                  pid_t* init = nullptr) {
    zc::EnclosurePlan plan;
    plan.argv = {"sh", "-c", script};
    plan.environment = own_environment();
    for (auto& e : environment) plan.environment.push_back(std::move(e));
    Pipe out = make_pipe();
    plan.stdout_fd = out.write.get();
    auto enclosure = sensor_->enclose(plan);
    if (init != nullptr) *init = enclosure->init_pid();
    out.write.reset();
    std::string text = read_all(out.read.get());
    EXPECT_TRUE(enclosure->wait_ended(10));
    return text;
  }

  std::unique_ptr<zc::ZeltoSensorV2> sensor_;
};

// A start hands its run to the init that was waiting; the next run gets the next enclosure,
// made after that start, and the one that held a run is gone with it.
TEST_F(WarmEnclosureTest, EachRunTakesAWaitingEnclosureOfItsOwn) {
  sensor_->prepare_enclosures(1, true);
  ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
  const Made first = enclosures_of_this_process();
  ASSERT_EQ(first.inits.size(), 1u);

  pid_t used = 0;
  EXPECT_EQ(run("echo $$; pwd", {}, &used),
            "2\n" + std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(used, first.inits[0]);
  ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
  const Made second = enclosures_of_this_process();
  ASSERT_EQ(second.inits.size(), 1u);
  EXPECT_NE(second.inits[0], used);
  EXPECT_TRUE(eventually([&] { return gone(used) && gone(first.helpers[0]); }));

  pid_t next = 0;
  run("true", {}, &next);
  EXPECT_EQ(next, second.inits[0]);

  // Asking for none tears down the one made meanwhile.
  ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
  const Made unused = enclosures_of_this_process();
  sensor_->prepare_enclosures(0, false);
  EXPECT_TRUE(eventually([&] { return enclosures_of_this_process().helpers.empty(); }));
  for (pid_t pid : unused.inits) EXPECT_TRUE(gone(pid));
}

// Enclosures made ahead and never used end with the sensor: no process, descriptor or mount of
// theirs is left.
TEST_F(WarmEnclosureTest, UnusedEnclosuresEndWithTheSensorLeavingNothing) {
  const std::size_t descriptors = open_descriptors();
  const std::string mounts = text_of("/proc/self/mountinfo");
  sensor_->prepare_enclosures(2, false);
  ASSERT_EQ(sensor_->enclosures_ready(20), 2u);
  const Made made = enclosures_of_this_process();
  ASSERT_EQ(made.inits.size(), 2u);

  sensor_.reset();
  for (pid_t pid : made.helpers) EXPECT_TRUE(gone(pid)) << "helper " << pid << " left";
  for (pid_t pid : made.inits) EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(text_of("/proc/self/mountinfo"), mounts);
}

// The start does not depend on the waiting enclosure: one whose init died, or a run too large
// to hand over in one message, goes into an enclosure made at the start.
TEST_F(WarmEnclosureTest, StartMakesItsOwnWhenTheWaitingOneCannotTakeTheRun) {
  sensor_->prepare_enclosures(1, false);
  ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
  const Made made = enclosures_of_this_process();
  ASSERT_EQ(made.inits.size(), 1u);
  ::kill(made.inits[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return gone(made.inits[0]); }));
  EXPECT_EQ(run("echo started"), "started\n");

  sensor_->prepare_enclosures(1, false);
  ASSERT_EQ(sensor_->enclosures_ready(10), 1u);
  const std::string large(100 * 1024, 'x');
  EXPECT_EQ(run("echo ${#ZELTO_LARGE}", {"ZELTO_LARGE=" + large}), "102400\n");
  EXPECT_TRUE(eventually([&] { return enclosures_of_this_process().helpers.empty(); }));
}

}  // namespace
