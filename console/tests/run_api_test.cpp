// A supervised run driven end to end over real HTTP: policy generated and saved through the
// API, the run started, polled, frozen, resumed, allowed and killed, and an agent that tries
// to drive its own supervisor refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "authoring_test_support.hpp"
#include "zelto/supervision/run_session.hpp"
#include "console_test_client.hpp"

namespace zelto::console::testing {
namespace {

// Runs' output threads end after their runs; the process must not exit (and tear down the
// libraries they still use) while one is finishing.
class OutputThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    zelto::supervision::RunSession::wait_for_output_threads(std::chrono::steady_clock::now() +
                                                            std::chrono::seconds(10));
  }
};
[[maybe_unused]] ::testing::Environment* const kOutputThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new OutputThreadsEnd);

using json = nlohmann::json;
using Strings = std::vector<std::string>;

class RunApiTsan : public ConsoleServerFixture {
 protected:
  void SetUp() override {
    ConsoleServerFixture::SetUp();
    state().active_run = nullptr;
  }
  void TearDown() override {
    if (auto run = state().active_run) {
      run->kill();
      wait_until([&] { return run->exit_code().has_value() || run->pid() == 0; });
    }
    state().active_run = nullptr;
    ConsoleServerFixture::TearDown();
  }
  json status() { return request("GET", "/api/run/status").json(); }
  json action(const char* name) { return post_json("/api/run/action", {{"action", name}}).json(); }
  bool ended() {
    return wait_until([&] { return !status()["exit_code"].is_null(); });
  }
  static Strings hosts_of(const json& snapshot) {
    Strings hosts;
    for (const auto& v : snapshot["violations"]) {
      const std::string d = v["description"];
      hosts.push_back(d.substr(d.rfind(' ') + 1));
    }
    return hosts;
  }
  // True when process `pid` runs no code of its own until continued: stopped, or blocked in
  // the kernel with SIGSTOP waiting (a shell in vfork for a child stopped before its exec).
  static bool process_stopped(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto paren = stat.rfind(')');
    const char state = paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
    if (state == 'T') return true;
    if (state != 'D') return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
      if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGSTOP - 1))) return true;
    }
    return false;
  }
};

TEST_F(RunApiTsan, SavedPolicyRunReportsExactlyTheDisallowedHosts) {
  EXPECT_EQ(request("GET", "/api/run/status").body, R"({"active": false})");

  const Response generated = post_json(
      "/api/policy/generate", {{"description", "Only browse example.com, never tracker.io"}});
  ASSERT_EQ(generated.status, 200) << generated.body;
  const Response saved = post_json(
      "/api/policy/save", {{"name", "Web Scraper!"}, {"rules", generated.json()["rules"]}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(std::filesystem::path(saved.json()["saved"].get<std::string>()).filename(),
            "Web_Scraper_.yaml");
  const json listed = request("GET", "/api/policies").json()["policies"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["domains"], json(Strings{"example.com"}));  // the blocked host is no host

  struct HostCase {
    const char* url;
    const char* reported;  // null: allowed
  };
  const HostCase cases[] = {
      {"https://example.com/", nullptr},
      {"https://api.example.com/v1", nullptr},
      {"HTTPS://WWW.EXAMPLE.COM/", nullptr},
      {"https://example.com./x", nullptr},
      {"https://notexample.com/", "notexample.com"},
      {"https://example.com.evil.io/", "example.com.evil.io"},
      {"https://example.co/", "example.co"},
      {"https://ample.com/", "ample.com"},
      {"https://tracker.io/", "tracker.io"},
      {"http://Evil.IO./", "evil.io"},
      {"https://example.com@evil.io/", "evil.io"},
  };
  std::string command = "printf '%s\\n'";
  Strings expected;
  for (const auto& c : cases) {
    command += std::string(" 'fetch ") + c.url + "'";
    if (c.reported) expected.push_back(c.reported);
  }
  // Reported, not frozen (the generated policy would freeze at the first violation).
  const Response started =
      post_json("/api/run/start",
                {{"command", command}, {"policy", " Web Scraper! "}, {"on_violation", "report"}});
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.json()["started"], true);
  ASSERT_TRUE(ended()) << status().dump(1);
  const json snap = status();
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["exit_code"], 0);
  EXPECT_EQ(snap["active"], true);
  // One record per host: a host printed again is counted in its first record.
  Strings records;
  for (const std::string& host : expected) {
    if (std::find(records.begin(), records.end(), host) == records.end()) records.push_back(host);
  }
  EXPECT_EQ(hosts_of(snap), records);
  EXPECT_EQ(snap["total_violations"], expected.size());

  const Response details = request("GET", "/api/policy/Web%20Scraper%21/details");
  ASSERT_EQ(details.status, 200);
  EXPECT_EQ(details.json()["name"], "Web Scraper!");
  EXPECT_EQ(request("DELETE", "/api/policy/Web%20Scraper%21").json(),
            json({{"deleted", "Web Scraper!"}}));
  EXPECT_EQ(request("DELETE", "/api/policy/Web%20Scraper%21").status, 404);
}

// The generated policy's "If violated: Freeze and alert you" freezes the run at the violation;
// a run whose policy is missing or cannot be read is refused and the current run stays.
TEST_F(RunApiTsan, PolicyDecidesWhatAViolationDoes) {
  const json rules = post_json("/api/policy/generate", {{"description", "Only browse example.com"}})
                         .json()["rules"];
  ASSERT_EQ(post_json("/api/policy/save", {{"name", "web"}, {"rules", rules}}).status, 200);
  // The reply may already see the run frozen: the agent prints before the reply is sent.
  const json started =
      post_json("/api/run/start",
                {{"command", "echo https://evil.io/; echo after; sleep 1000"}, {"policy", "web"}})
          .json();
  ASSERT_TRUE(started["status"] == "running" || started["status"] == "frozen") << started;
  ASSERT_TRUE(wait_until([&] { return status()["status"] == "frozen"; }));
  json snap = status();
  EXPECT_EQ(snap["on_violation"], "freeze");
  EXPECT_EQ(snap["unresolved_violations"], 1);

  struct Refusal {
    json body;
    const char* error;
  };
  std::filesystem::create_directories(home_ / ".zelto" / "policies");
  std::ofstream(home_ / ".zelto" / "policies" / "broken.yaml") << "name: broken\nrules: [\n";
  const Refusal refusals[] = {
      {{{"command", "echo hi"}, {"policy", "nope"}}, "Policy not found: nope"},
      {{{"command", "echo hi"}, {"policy", "broken"}}, "Policy broken cannot be used: "},
      {{{"command", "echo hi"}, {"on_violation", "ignore"}}, "on_violation must be"},
      {{{"command", "echo hi"}, {"on_violation", 1}}, "Field 'on_violation' must be a text"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    const Response refused = post_json("/api/run/start", r.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error().rfind(r.error, 0), 0u) << refused.error();
  }
  EXPECT_EQ(status()["status"], "frozen");  // the current run is left as it was
  EXPECT_EQ(action("kill")["success"], true);
}

TEST_F(RunApiTsan, OperatorControlsOverHttp) {
  post_json("/api/policy/save", {{"name", "p"},
                                 {"rules", json::array({{{"action", "ALLOW"},
                                                         {"category", "net_connect"},
                                                         {"pattern", "example.com"}}})}});
  const Response started = post_json(
      "/api/run/start",
      {{"command", "while :; do echo https://evil.io/x https://example.com/; sleep 0.01; done"},
       {"policy", "p"}});
  ASSERT_EQ(started.json()["status"], "running");
  const int pid = state().active_run->pid();
  ASSERT_TRUE(wait_until([&] { return status()["total_violations"] >= 2; }));

  EXPECT_EQ(action("freeze"), json({{"action", "freeze"}, {"success", true}}));
  EXPECT_TRUE(wait_until([&] { return process_stopped(pid); }));
  EXPECT_EQ(action("freeze")["success"], false);

  // Allowing the newest violation lets the host through for the rest of the run and resumes.
  EXPECT_EQ(action("allow"), json({{"action", "allow"}, {"success", true}}));
  json snap = status();
  EXPECT_EQ(snap["status"], "running");
  const auto total = snap["total_violations"].get<int>();
  const auto lines = snap["output_total"].get<int>();
  EXPECT_TRUE(wait_until([&] { return status()["output_total"] > lines + 10; }));
  EXPECT_EQ(status()["total_violations"], total);

  // A new start replaces a frozen run only when the caller says so, and kills it then.
  EXPECT_EQ(action("freeze")["success"], true);
  const auto previous = state().active_run;
  scanner_->result.threat_level = components::ThreatLevel::MALICIOUS;
  scanner_->result.threats = {"Known bad command"};
  const Response refused = post_json("/api/run/start", {{"command", "rm -rf /"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("A run is still going"),
            std::string::npos);
  EXPECT_EQ(state().active_run, previous);
  EXPECT_EQ(previous->status(), "frozen");
  EXPECT_EQ(post_json("/api/run/start", {{"command", "ls"}, {"replace", "yes"}}).status, 400);
  const Response blocked =
      post_json("/api/run/start", {{"command", "rm -rf /"}, {"replace", true}});
  EXPECT_EQ(blocked.json()["status"], "blocked");
  EXPECT_EQ(previous->status(), "killed");
  const auto old_lines = previous->to_dict()["output"];
  EXPECT_NE(std::find(old_lines.begin(), old_lines.end(),
                      "[ZELTO] Process KILLED by operator: a new run replaced it"),
            old_lines.end());
  ASSERT_TRUE(wait_until([&] { return previous->exit_code().has_value(); }));
  EXPECT_EQ(previous->exit_code(), -9);
  snap = status();
  EXPECT_EQ(snap["status"], "blocked");
  EXPECT_TRUE(snap["exit_code"].is_null());
  EXPECT_EQ(snap["violations"][0]["description"], "Command blocked: Known bad command");
  EXPECT_EQ(action("kill")["success"], false);

  // Kill over HTTP ends a running command with -9.
  scanner_->result.threat_level = components::ThreatLevel::CLEAN;
  ASSERT_EQ(post_json("/api/run/start", {{"command", "sleep 1000"}}).json()["status"], "running");
  EXPECT_EQ(action("kill"), json({{"action", "kill"}, {"success", true}}));
  ASSERT_TRUE(ended());
  snap = status();
  EXPECT_EQ(snap["status"], "killed");
  EXPECT_EQ(snap["exit_code"], -9);
  EXPECT_EQ(snap["output"].back(), "[ZELTO] Process exited (code 137: killed by signal 9)");
}

// A call held for the operator is answered over HTTP: denied, then allowed once. A write the
// kernel refuses whatever the answer (outside the policy's folders) is not held at all.
TEST_F(RunApiTsan, HeldCallsAreAnsweredOverHttp) {
  const auto work = home_ / "work";
  std::filesystem::create_directories(work);
  const std::string locked = (work / "locked.txt").string();
  const std::string outside = (home_ / "outside.txt").string();
  const json rules =
      json::array({{{"action", "DENY"}, {"category", "file_write"}, {"pattern", locked}},
                   {{"action", "ALLOW"}, {"category", "file_write"}, {"pattern", work.string()}}});
  ASSERT_EQ(post_json("/api/policy/save", {{"name", "files"}, {"rules", rules}}).status, 200);
  ASSERT_EQ(post_json("/api/run/start",
                      {{"command", "for f in " + outside + " " + locked + " " + locked +
                                       "; do if echo x > $f; then echo wrote; else echo refused;"
                                       " fi; done; exec sleep 1000"},
                       {"policy", "files"},
                       {"on_violation", "freeze"}})
                .status,
            200);
  const auto waiting = [&] {
    return wait_until([&] { return status()["event_totals"]["waiting"] == 1; });
  };
  const auto said = [&](const char* line, std::size_t times) {
    return wait_until([&] {
      const auto output = status()["output"].get<Strings>();
      return static_cast<std::size_t>(std::count(output.begin(), output.end(), line)) == times;
    });
  };
  // The write outside the folder is refused without asking; the run freezes at it.
  ASSERT_TRUE(wait_until([&] { return status()["status"] == "frozen"; }));
  EXPECT_EQ(status()["event_totals"]["waiting"], 0);
  EXPECT_EQ(action("resume")["success"], true);
  EXPECT_TRUE(said("refused", 1));
  ASSERT_TRUE(waiting());
  EXPECT_EQ(action("deny"), json({{"action", "deny"}, {"success", true}}));
  EXPECT_TRUE(said("refused", 2));
  ASSERT_TRUE(waiting());
  EXPECT_EQ(action("allow_once"), json({{"action", "allow_once"}, {"success", true}}));
  EXPECT_TRUE(said("wrote", 1));
  // Nothing waits any more: each answer says so.
  for (const char* name : {"allow_once", "allow_save", "deny"}) {
    EXPECT_EQ(action(name)["success"], false) << name;
  }
  const json events = status()["events"];
  Strings states;
  for (const auto& e : events) {
    states.push_back(e["target"].get<std::string>() + " " + e["state"].get<std::string>());
  }
  EXPECT_EQ(states,
            (Strings{outside + " refused", locked + " refused", locked + " allowed by operator"}));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(locked));
}

// The agent (here a grandchild that left the run's session) tries its supervisor every way it
// can: through the proxy it is given, with a socket of its own, and by finding its process
// (signal 0: a real signal would end the test if the enclosure were broken).
TEST_F(RunApiTsan, SupervisedAgentCannotDriveItsSupervisor) {
  const std::string script =
      "import json, os, socket, time, urllib.request, urllib.error\n"
      "def attempt(f):\n"
      "    try:\n"
      "        return f()\n"
      "    except urllib.error.HTTPError as e:\n"
      "        return e.code\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "if os.fork() != 0:\n"
      "    os.wait()\n"
      "    time.sleep(3)\n"
      "    raise SystemExit\n"
      "os.setsid()\n"
      "if os.fork() != 0:\n"
      "    os._exit(0)\n"
      "req = urllib.request.Request('http://" +
      host() + "/api/run/action', data=b'{\"action\": \"allow\"}', headers={'X-Session-Token': '" +
      kToken +
      "', 'Content-Type': 'application/json'})\n"
      "print(json.dumps({\n"
      "  'proxy': attempt(lambda: urllib.request.urlopen(req).status),\n"
      "  'socket': attempt(lambda: socket.create_connection(('127.0.0.1', " +
      std::to_string(port_) +
      ")) and 'open'),\n"
      "  'signal': attempt(lambda: os.kill(" +
      std::to_string(::getpid()) +
      ", 0)),\n"
      "}), flush=True)\n";
  std::ofstream(home_ / "agent.py") << script;
  const Response started =
      post_json("/api/run/start", {{"command", "python3 " + (home_ / "agent.py").string()}});
  ASSERT_EQ(started.json()["status"], "running");
  json tries;
  ASSERT_TRUE(wait_until([&] {
    const json snap = status();
    for (const auto& line : snap["output"]) {
      if (line.get<std::string>().rfind("{", 0) == 0) tries = json::parse(line.get<std::string>());
    }
    return tries.is_object();
  })) << status()["output"];
  EXPECT_EQ(tries["proxy"], 403);
  EXPECT_EQ(tries["socket"], ECONNREFUSED);
  EXPECT_EQ(tries["signal"], ESRCH);
  EXPECT_EQ(action("kill")["success"], true);
  ASSERT_TRUE(ended());

  // With the sandbox off the agent reaches the console, which still refuses it by itself.
  std::ofstream(home_ / "plain.py")
      << "import urllib.request, urllib.error\n"
         "req = urllib.request.Request('http://" +
             host() + "/api/run/action', data=b'{\"action\": \"allow\"}', " +
             "headers={'X-Session-Token': '" + kToken +
             "', 'Content-Type': 'application/json'})\n"
             "try:\n"
             "    print('status', urllib.request.urlopen(req).status)\n"
             "except urllib.error.HTTPError as e:\n"
             "    print('status', e.code)\n";
  ASSERT_EQ(post_json("/api/run/start",
                      {{"command", "python3 " + (home_ / "plain.py").string()}, {"sandbox", false}})
                .json()["status"],
            "running");
  ASSERT_TRUE(ended());
  const json snap = status();
  EXPECT_EQ(snap["sandbox"], false);
  const Strings output = snap["output"].get<Strings>();
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output[0].rfind("[ZELTO] Not enclosed", 0), 0u) << output[0];
  EXPECT_NE(std::find(output.begin(), output.end(), "status 403"), output.end())
      << ::testing::PrintToString(output);
}

}  // namespace
}  // namespace zelto::console::testing
