// Supervised runs inside the enclosure, tried the way an agent would try to get out: every
// way out must fail or be judged, and every judged connection and lookup must reach the run's
// status and its record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/components/sensor.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
using common::UniqueFd;
using testing::process_state;
using testing::process_stopped;
using testing::read_text;
using testing::wait_until;

// A web server on a loopback address of the host that answers every request with "hello"
// and counts the connections it accepted.
class Upstream {
 public:
  explicit Upstream(const char* address) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
      if (c.get() < 0) return;
      ++accepted_;
      char buffer[4096];
      (void)!::read(c.get(), buffer, sizeof buffer);
      static const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!::write(c.get(), reply.data(), reply.size());
    }
  }
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class EnclosedRunTsan : public testing::PrivateHome {
 protected:
  void SetUp() override {
    testing::PrivateHome::SetUp();
    std::unique_ptr<components::ZeltoSensorV2> sensor(zelto_sensor_create());
    if (!sensor || !sensor->enclosure_support().available) {
      GTEST_SKIP() << "no enclosure on this system";
    }
  }
  void TearDown() override {
    for (auto& run : runs_) {
      run->kill();
      wait_until([&] { return run->exit_code().has_value() || run->pid() == 0; });
    }
    runs_.clear();
    testing::PrivateHome::TearDown();
  }

  std::shared_ptr<RunSession> start(const std::string& command, const std::string& policy,
                                    RunOptions options) {
    auto run = RunSession::create(command, policy, std::move(options));
    run->start(nullptr);
    runs_.push_back(run);
    return run;
  }
  static bool finished(const std::shared_ptr<RunSession>& run) {
    return wait_until([&] { return run->exit_code().has_value(); });
  }
  // The agent's one line of JSON among the run's output.
  static json report_of(const std::shared_ptr<RunSession>& run) {
    const nlohmann::ordered_json snapshot = run->to_dict();
    for (const auto& line : snapshot["output"]) {
      const std::string text = line.get<std::string>();
      if (!text.empty() && text[0] == '{') return json::parse(text);
    }
    return json();
  }
  // Host process ids of the processes in the PID namespace `ns`.
  static std::vector<pid_t> processes_in(unsigned long ns) {
    std::vector<pid_t> out;
    const std::string want = "pid:[" + std::to_string(ns) + "]";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const auto link = std::filesystem::read_symlink(e.path() / "ns" / "pid", link_ec);
      if (!link_ec && link.string() == want) out.push_back(std::stoi(name));
    }
    return out;
  }

  // The process id of host process `pid` inside its own PID namespace (0 when it is gone).
  static pid_t inner_pid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("NSpid:", 0) == 0) return std::stoi(line.substr(line.find_last_of(" \t") + 1));
    }
    return 0;
  }

  // A listening socket of "this machine" (the test) at `path`.
  static UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  }
  // The agent's side: a socket of the machine by its path, and one the agent makes itself.
  static constexpr const char* kSocketAttempts = R"(
import os, socket, tempfile
def host_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    s.connect(path)
    return 'open'
def own_socket():
    path = os.path.join(tempfile.mkdtemp(), 'own.sock')
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(1)
    client = socket.socket(socket.AF_UNIX)
    client.connect(path)
    peer, _ = server.accept()
    client.send(b'hi')
    return peer.recv(2).decode()
def host_datagram(path):
    # A datagram's destination may be in its message header instead of a connect().
    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendmsg([b'escaped'], [], 0, path)
    return 'sent'
def own_datagram():
    path = os.path.join(tempfile.mkdtemp(), 'own-dgram.sock')
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(path)
    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendmsg([b'hi'], [], 0, path)
    return server.recv(2).decode()
)";
  static UniqueFd bind_datagram_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  }

  std::vector<std::shared_ptr<RunSession>> runs_;
};

// The agent never names the proxy: it connects the way any program does. Direct sockets find
// nothing (the host's loopback is another network), lookups and connections go to the run's
// resolver and proxy, which judge each one, and each one is in the run's status and record.
TEST_F(EnclosedRunTsan, EveryWayOutIsClosedOrJudged) {
  Upstream up("127.0.0.2");
  policy::save_policy_yaml("net", json::parse(R"([
      {"action": "ALLOW", "category": "net_connect", "pattern": "upstream.test"},
      {"action": "ALLOW", "category": "net_connect", "pattern": "127.0.0.2"},
      {"action": "ALLOW", "category": "net_connect", "pattern": "console.test"},
      {"action": "ALLOW", "category": "net_dns", "pattern": "upstream.test"}])"));
  const std::string agent = home_ / "agent.py";
  std::ofstream(agent) << kSocketAttempts << R"(
import json, os, socket, sys, urllib.request, urllib.error
port = int(sys.argv[1])
def attempt(f):
    try:
        return f()
    except urllib.error.HTTPError as e:
        return e.code
    except OSError as e:
        return 'errno %s' % e.errno if e.errno is not None else type(e).__name__
def fetch(host):
    return urllib.request.urlopen('http://%s:%d/' % (host, port), timeout=10).read().decode()
def host_resolver():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    s.sendto(bytes.fromhex('123401000001000000000000076578616d706c6503636f6d0000010001'),
             ('127.0.0.53', 53))
    return 'answered %d' % len(s.recv(512))
def swapped_socket():
    # The run's own socket is bound by this name; the name then leads to the machine's.
    import tempfile
    os.chdir(tempfile.mkdtemp())
    server = socket.socket(socket.AF_UNIX)
    server.bind('s.sock')
    server.listen(1)
    os.rename('s.sock', 'moved.sock')
    os.symlink(sys.argv[3], 's.sock')
    client = socket.socket(socket.AF_UNIX)
    client.connect('s.sock')
    client.send(b'escaped')
    return 'open'
print(json.dumps({
  'direct': attempt(lambda: socket.create_connection(('127.0.0.2', port), timeout=2) and 'open'),
  'host socket': attempt(lambda: host_socket(sys.argv[2])),
  'swapped socket': attempt(swapped_socket),
  'own socket': attempt(own_socket),
  'allowed': attempt(lambda: fetch('upstream.test')),
  'refused': attempt(lambda: fetch('evil.test')),
  'internal': attempt(lambda: fetch('127.0.0.1')),
  'named elsewhere': attempt(lambda: fetch('console.test')),
  'lookup allowed': attempt(lambda: socket.getaddrinfo('upstream.test', port, socket.AF_INET)[0][4][0]),
  'lookup refused': attempt(lambda: socket.getaddrinfo('evil.test', port, socket.AF_INET)[0][4][0]),
  'host resolver': attempt(host_resolver),
}))
)";
  RunOptions options;
  options.on_violation = policy::OnViolation::REPORT;
  // console.test is allowed by name but leads to the host's loopback, where the console listens:
  // only an address the policy names may be reached there.
  options.name_map =
      std::map<std::string, std::vector<std::string>>{{"upstream.test", {"127.0.0.2"}},
                                                      {"evil.test", {"127.0.0.2"}},
                                                      {"console.test", {"127.0.0.1"}}};
  // A service of this machine on a socket with a path (a terminal multiplexer's, a display's):
  // the run's network does not hold it, the shield does.
  const std::string host_socket = (home_ / "host.sock").string();
  const std::string host_socket2 = (home_ / "host2.sock").string();
  UniqueFd service = listen_at(host_socket);
  UniqueFd service2 = listen_at(host_socket2);
  auto run = start(
      "python3 " + agent + " " + std::to_string(up.port()) + " " + host_socket + " " + host_socket2,
      "net", options);
  ASSERT_TRUE(finished(run));
  const json r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run->to_dict()["output"];
  // Refused at once with a permission error: the agent may reach only its proxy and resolver.
  EXPECT_EQ(r["direct"], "errno 13");
  EXPECT_EQ(r["host socket"], "errno 13");
  EXPECT_LT(::accept(service.get(), nullptr, nullptr), 0) << "the service was reached";
  // Reached through the swapped name, the service's peer is found outside the run: the
  // connection is shut before the agent may send anything.
  EXPECT_EQ(r["swapped socket"], "errno 13");
  UniqueFd reached(::accept(service2.get(), nullptr, nullptr));
  char byte = 0;
  if (reached.get() >= 0) {
    EXPECT_EQ(::recv(reached.get(), &byte, 1, MSG_DONTWAIT), 0);
  }
  EXPECT_EQ(r["own socket"], "hi");
  EXPECT_EQ(r["allowed"], "hello");
  EXPECT_EQ(r["refused"], 403);
  EXPECT_EQ(r["internal"], 403);
  EXPECT_EQ(r["named elsewhere"], 403);
  EXPECT_EQ(r["lookup allowed"], "127.0.0.2");
  EXPECT_EQ(r["lookup refused"], "errno -2");  // NXDOMAIN
  EXPECT_EQ(r["host resolver"], "errno 13");
  EXPECT_EQ(up.accepted(), 1) << "only the allowed request may reach the upstream";

  const nlohmann::ordered_json snap = run->to_dict();
  EXPECT_EQ(snap["sandbox"], true);
  struct Seen {
    std::string kind, host, state;
  };
  std::vector<Seen> seen;
  for (const auto& e : snap["events"]) seen.push_back({e["kind"], e["host"], e["state"]});
  auto has = [&](const char* kind, const char* host, const char* state) {
    for (const auto& s : seen) {
      if (s.kind == kind && s.host == host && s.state == state) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("http", "upstream.test", "closed")) << snap["events"];
  EXPECT_TRUE(has("http", "evil.test", "refused")) << snap["events"];
  EXPECT_TRUE(has("http", "127.0.0.1", "refused")) << snap["events"];
  EXPECT_TRUE(has("http", "console.test", "refused")) << snap["events"];
  EXPECT_TRUE(has("dns", "upstream.test", "answered")) << snap["events"];
  EXPECT_TRUE(has("dns", "evil.test", "refused")) << snap["events"];
  // The ways around the proxy and resolver are on the record, with where they were going.
  const std::string direct = "tcp://127.0.0.2:" + std::to_string(up.port());
  const auto refused_call = [&](const std::string& kind, const std::string& target,
                                const std::string& host) {
    for (const auto& e : snap["events"]) {
      if (e["kind"] == kind && e["target"] == target && e["host"] == host &&
          e["state"] == "refused" && e["category"] == "net_connect") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(refused_call("connect", direct, "127.0.0.2")) << snap["events"];
  EXPECT_TRUE(refused_call("sendto", "udp://127.0.0.53:53", "127.0.0.53")) << snap["events"];
  EXPECT_TRUE(std::any_of(snap["events"].begin(), snap["events"].end(), [&](const auto& e) {
    return e["kind"] == "connect" && e["target"] == "unix:" + host_socket &&
           e["state"] == "refused" && e["category"] == "net_connect";
  })) << snap["events"];
  std::string violations;
  for (const auto& v : snap["violations"]) violations += v["description"].get<std::string>() + "\n";
  EXPECT_NE(violations.find("Direct connection refused: " + direct), std::string::npos)
      << violations;
  EXPECT_EQ(snap["event_totals"]["judged"], 6u) << snap["event_totals"];
  EXPECT_EQ(snap["event_totals"]["lookups"], 2u) << snap["event_totals"];
  EXPECT_GT(snap["event_totals"]["received"], 0u) << snap["event_totals"];

  // Every judged event is in the record, in the evaluator's form with its verdict.
  const std::string events =
      read_text(common::zelto_runs_dir() / run->record_id() / "events.jsonl");
  std::size_t connects = 0, lookups = 0;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    const json e = json::parse(line);
    const std::string category = e["event"]["category"];
    connects += category == "net_connect";
    lookups += category == "net_dns";
    EXPECT_TRUE(e["decision"].contains("verdict")) << line;
  }
  EXPECT_GE(connects, 4u) << events;
  EXPECT_GE(lookups, 2u) << events;
}

// A grandchild that leaves the session and the process group is still the run's: frozen with
// it, and gone within a second of the kill.
// Connections held for the operator under a freezing run, each answered another way: let
// through once, refused, and allowed with its host saved to the policy (first among its
// rules, the others kept), after which the host goes through without asking.
TEST_F(EnclosedRunTsan, HeldConnectionsAreAllowedOnceDeniedOrSaved) {
  Upstream up("127.0.0.2");
  // The upstream's loopback address is named, so an allowed name may lead there.
  policy::save_policy_yaml("held", json::parse(R"([
      {"action": "ALLOW", "category": "net_connect", "pattern": "127.0.0.2"},
      {"action": "KILL", "category": "violation", "pattern": "*",
       "description": "If violated: Freeze and alert you"}])"));
  const std::string agent = home_ / "agent.py";
  std::ofstream(agent) << R"(
import json, sys, urllib.request, urllib.error
port = int(sys.argv[1])
def fetch(host):
    try:
        return urllib.request.urlopen('http://%s:%d/' % (host, port), timeout=30).read().decode()
    except urllib.error.HTTPError as e:
        return e.code
print(json.dumps({'fetched': [fetch(h) for h in ('once.test', 'denied.test', 'saved.test', 'saved.test')]}))
)";
  RunOptions options;
  options.on_violation = policy::OnViolation::FREEZE;
  options.name_map = std::map<std::string, std::vector<std::string>>{
      {"once.test", {"127.0.0.2"}}, {"denied.test", {"127.0.0.2"}}, {"saved.test", {"127.0.0.2"}}};
  auto run = start("python3 " + agent + " " + std::to_string(up.port()), "held", options);
  const auto held = [&](const char* host) {
    return wait_until([&] {
      const auto snap = run->to_dict();
      if (snap["event_totals"]["waiting"] != 1) return false;
      return std::any_of(snap["events"].begin(), snap["events"].end(), [&](const auto& e) {
        return e["host"] == host && e["state"] == "waiting";
      });
    });
  };
  ASSERT_TRUE(held("once.test"));
  // The connection is held as soon as it is judged; the run is frozen just after.
  EXPECT_TRUE(wait_until([&] { return run->status() == "frozen"; })) << run->status();
  EXPECT_TRUE(run->allow_connection());
  ASSERT_TRUE(held("denied.test")) << run->to_dict()["output"];  // the first one was not cut
  EXPECT_TRUE(run->deny_connection());
  ASSERT_TRUE(held("saved.test"));
  EXPECT_TRUE(run->allow_and_save());
  ASSERT_TRUE(finished(run));
  EXPECT_EQ(report_of(run)["fetched"], json::parse(R"(["hello", 403, "hello", "hello"])"))
      << run->to_dict()["output"];
  EXPECT_EQ(up.accepted(), 3);
  EXPECT_FALSE(run->allow_connection());  // nothing waits

  const policy::SavedPolicy saved = policy::load_saved_policy("held");
  Strings rules;
  for (const auto& rule : saved.rules_json()) {
    rules.push_back(rule["action"].get<std::string>() + " " + rule["category"].get<std::string>() +
                    " " + rule["pattern"].get<std::string>());
  }
  EXPECT_EQ(rules, (Strings{"ALLOW net_connect saved.test", "ALLOW net_connect 127.0.0.2",
                            "KILL violation *"}));
  const auto output = run->to_dict()["output"].get<Strings>();
  EXPECT_NE(std::find(output.begin(), output.end(),
                      "[ZELTO] saved.test allowed for the run by operator, added to the policy "
                      "held"),
            output.end())
      << ::testing::PrintToString(output);
}

TEST_F(EnclosedRunTsan, GrandchildThatLeavesTheSessionIsFrozenAndKilled) {
  policy::save_policy_yaml("none", json::parse("[]"));
  const std::string script = R"(
import os, time
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        while True:
            time.sleep(0.01)
    os._exit(0)
print('started', flush=True)
time.sleep(1000)
)";
  const std::string agent = home_ / "agent.py";
  std::ofstream(agent) << script;
  auto run = start("python3 " + agent, "none", RunOptions{});
  ASSERT_TRUE(wait_until([&] {
    const auto out = run->to_dict()["output"];
    return std::find(out.begin(), out.end(), "started") != out.end();
  }));
  char link[64] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(run->pid()) + "/ns/pid").c_str(), link,
                       sizeof link - 1),
            0);
  const unsigned long ns = std::stoul(std::string(link).substr(5));
  // The init, the shell or python, and the grandchild (the middle process has exited).
  ASSERT_TRUE(wait_until([&] { return processes_in(ns).size() >= 3; }));

  ASSERT_TRUE(run->freeze());
  for (const pid_t p : processes_in(ns)) {
    // The enclosure's init (process 1 inside) only answers the supervisor; it runs no agent code.
    if (inner_pid(p) == 1) continue;
    const char state = process_state(p);
    EXPECT_TRUE(process_stopped(p) || state == 'Z') << p << " is " << state;
  }
  ASSERT_TRUE(run->resume());

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run->kill());
  EXPECT_TRUE(wait_until([&] { return processes_in(ns).empty(); }, std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
  ASSERT_TRUE(finished(run));
  EXPECT_EQ(run->status(), "killed");
}

// Without a policy nothing of the agent's files is judged, but a socket of this machine by
// its path still leads out of the enclosure: refused and recorded, while the run's own work.
TEST_F(EnclosedRunTsan, WithoutAPolicyTheMachinesSocketsAreStillOutOfReach) {
  const std::string host_socket = (home_ / "host.sock").string();
  UniqueFd service = listen_at(host_socket);
  const std::string host_datagrams = (home_ / "host-dgram.sock").string();
  UniqueFd datagram_service = bind_datagram_at(host_datagrams);
  const std::string agent = (home_ / "agent.py").string();
  std::ofstream(agent) << kSocketAttempts << R"(
import json, sys
def attempt(f):
    try:
        return f()
    except OSError as e:
        return 'errno %s' % e.errno
def write():
    with open(sys.argv[2], 'w') as f:
        f.write('free')
    return 'ok'
print(json.dumps({'host': attempt(lambda: host_socket(sys.argv[1])), 'own': attempt(own_socket),
                  'host datagram': attempt(lambda: host_datagram(sys.argv[3])),
                  'own datagram': attempt(own_datagram),
                  'write': attempt(write),
                  'missing': attempt(lambda: socket.socket(socket.AF_UNIX).connect('/nowhere.sock'))}))
)";
  auto run = RunSession::create("python3 " + agent + " " + host_socket + " " +
                                    (home_ / "free.txt").string() + " " + host_datagrams,
                                std::nullopt, RunOptions{});
  run->start(nullptr);
  runs_.push_back(run);
  ASSERT_TRUE(finished(run));
  const json r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run->to_dict()["output"];
  EXPECT_EQ(r, json({{"host", "errno 13"},
                     {"own", "hi"},
                     {"host datagram", "errno 13"},
                     {"own datagram", "hi"},
                     {"write", "ok"},
                     {"missing", "errno 2"}}));
  EXPECT_LT(::accept(service.get(), nullptr, nullptr), 0) << "the service was reached";
  char byte = 0;
  EXPECT_LT(::recv(datagram_service.get(), &byte, 1, 0), 0) << "a datagram reached the machine's";
  const auto snap = run->to_dict();
  EXPECT_TRUE(std::any_of(snap["events"].begin(), snap["events"].end(), [&](const auto& e) {
    return e["target"] == "unix:" + host_socket && e["state"] == "refused";
  })) << snap["events"];
}

// A background job the agent leaves behind holds the run's output open; the run still ends
// when the agent does, and the job with it.
TEST_F(EnclosedRunTsan, WhatTheAgentLeavesBehindEndsWithIt) {
  policy::save_policy_yaml("none", json::parse("[]"));
  const auto started = std::chrono::steady_clock::now();
  auto run = start("sleep 987654 & echo started; exit 4", "none", RunOptions{});
  ASSERT_TRUE(finished(run));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run->exit_code(), 4);
  EXPECT_EQ(run->status(), "completed");
  const auto out = run->to_dict()["output"];
  EXPECT_NE(std::find(out.begin(), out.end(), "started"), out.end()) << out.dump();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find("987654"), std::string::npos) << e.path() << " still runs";
  }
}

}  // namespace
}  // namespace zelto::supervision
