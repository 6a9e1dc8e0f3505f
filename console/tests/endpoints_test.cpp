// The policy and run endpoints driven through the route table, without a socket.
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "authoring_test_support.hpp"
#include "context.hpp"
#include "handler.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::console {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
using testing::wait_until;

// Status and parsed body of one handler reply. ordered_json keeps keys in the order the handler
// wrote them, so the run status test can check that order.
struct Reply {
  int status = 0;
  nlohmann::ordered_json body;
};

// Judges a command malicious when its first word is "evil".
class FakeScanner : public components::InputScanner {
 public:
  // File and URL scans return a default-constructed result, so only command scans can flag
  // anything here.
  components::ScanResult scan_file(const std::string&) override { return {}; }
  components::ScanResult scan_url(const std::string&) override { return {}; }
  // Only the first word decides, and an empty list stays CLEAN. For example, {"evil", "thing"}
  // comes back MALICIOUS with two threats, and the run test expects that start to end up
  // "blocked".
  components::ScanResult scan_command(const std::vector<std::string>& words) override {
    components::ScanResult r;
    r.threat_level = components::ThreatLevel::CLEAN;
    if (!words.empty() && words[0] == "evil") {
      r.threat_level = components::ThreatLevel::MALICIOUS;
      r.threats = {"Destructive command", "Known bad word"};
    }
    return r;
  }
};

// Each test gets a private home from PrivateHome and a context whose token is "t" and whose
// scanner is the fake. Requests go straight into DashboardHandler, with no server or socket.
class Endpoints : public testing::PrivateHome {
 protected:
  void SetUp() override {
    testing::PrivateHome::SetUp();
    context_.session_token = "t";
    // This is set before any call, so every scan a handler makes goes through FakeScanner.
    context_.scanner = std::make_shared<FakeScanner>();
  }
  void TearDown() override {
    // A run still active is killed, and the test waits until it shows an exit code or pid 0. This
    // happens before the base TearDown, so no child process outlives the private home.
    if (auto run = context_.active_run) {
      run->kill();
      wait_until([&] { return run->exit_code().has_value() || run->pid() == 0; });
    }
    testing::PrivateHome::TearDown();
  }

  // Every request carries the context's own token, so it always passes the token check. headers is
  // a local that request.headers points at; it stays alive because handle() runs inside this
  // scope. The reply body is parsed as JSON, so a reply that isn't JSON throws.
  Reply call(const std::string& method, const std::string& target,
             std::optional<json> body = std::nullopt) {
    boost::beast::http::fields headers;
    headers.set("X-Session-Token", context_.session_token);
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = &headers;
    if (body) {
      request.body = body->dump();
      request.content_length = request.body->size();
    }
    const HttpReply reply = DashboardHandler(context_, std::move(request)).handle();
    return {reply.status, nlohmann::ordered_json::parse(reply.body)};
  }
  static nlohmann::ordered_json error(const char* message) {
    return nlohmann::ordered_json({{"error", message}});
  }

  ConsoleContext context_;
};

// Each case posts a body with one field missing, blank or of the wrong type and expects 400 with
// the exact error text. The checks after the loop confirm that none of the refused saves left
// anything behind.
TEST_F(Endpoints, PolicyRoutesCheckTheirFields) {
  struct Case {
    const char* label;
    const char* target;
    json body;
    int status;
    std::string error;
  };
  // "long description" is 2001 characters, one over the 2000 limit. "rule no run could use" is
  // refused at save time with a "Policy not saved:" error that names the file it would have
  // written.
  const Case cases[] = {
      {"blank name", "/api/policy/save", {{"name", "  "}}, 400, "Missing name"},
      {"no name", "/api/policy/save", json::object(), 400, "Missing name"},
      {"name not text",
       "/api/policy/save",
       {{"name", 5}},
       400,
       "Field 'name' must be a text, not number"},
      {"rules not a list",
       "/api/policy/save",
       {{"name", "x"}, {"rules", "abc"}},
       400,
       "Field 'rules' must be a list of rule objects"},
      {"rule no run could use",
       "/api/policy/save",
       {{"name", "x"},
        {"rules",
         json::array(
             {{{"action", "ALLOW"}, {"category", "net_connect"}, {"pattern", "not a host"}}})}},
       400,
       "Policy not saved: x.yaml:10: not a host name: not a host"},
      {"no description", "/api/policy/generate", json::object(), 400, "Missing description"},
      {"blank description",
       "/api/policy/generate",
       {{"description", " \n "}},
       400,
       "Missing description"},
      {"long description",
       "/api/policy/generate",
       {{"description", std::string(2001, 'a')}},
       400,
       "Description too long (max 2000 characters)"},
      {"scan field not text",
       "/api/scan/url",
       {{"url", 1}},
       400,
       "Field 'url' must be a text, not number"},
      {"feedback field not text",
       "/api/feedback",
       {{"suggestion", "s"}, {"category", {1}}},
       400,
       "Field 'category' must be a text, not array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply r = call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, json({{"error", c.error}}));
  }
  // x.yaml was never written, so the list is empty and delete and details both report not found.
  EXPECT_FALSE(fs::exists(policies_dir() / "x.yaml"));
  EXPECT_EQ(call("GET", "/api/policies").body, json({{"policies", json::array()}}));
  EXPECT_EQ(call("DELETE", "/api/policy/x").body, error("Policy not found: x"));
  EXPECT_EQ(call("GET", "/api/policy/nope/details").body, error("Policy not found: nope"));
  // The file exists but its content can't be loaded. The test expects a 500 for that, not the
  // "Policy not found" error above.
  testing::write_text(policies_dir() / "bad.yaml", "name: \xff\xfe\n");
  EXPECT_EQ(call("GET", "/api/policy/bad/details").status, 500);
}

// Generate returns a suggested name, the source rules and a compiled preview. Save then trims the
// name but keeps the description exactly as sent.
TEST_F(Endpoints, GenerateShowsTheFinalRulesAndSaveKeepsThem) {
  const Reply generated =
      call("POST", "/api/policy/generate", json{{"description", "  Only browse github.com  "}});
  ASSERT_EQ(generated.status, 200);
  EXPECT_EQ(generated.body["suggested_name"], "github-policy");
  const json& compiled = generated.body["compiled"];
  EXPECT_EQ(compiled["on_violation"], "freeze");
  EXPECT_EQ(compiled["warnings"], json::array());
  Strings verdicts;
  for (const auto& r : compiled["policy"]["rules"]) verdicts.push_back(r["verdict"]);
  EXPECT_EQ(verdicts, (Strings{"ALLOW", "ALLOW", "DENY", "DENY"}));  // connect and lookup each

  // A vague description still generates a policy, but its first warning must start with "This
  // policy checks nothing". rfind(text, 0) == 0 is a prefix test.
  const Reply broad = call("POST", "/api/policy/generate", json{{"description", "be careful"}});
  EXPECT_EQ(broad.body["compiled"]["warnings"][0].get<std::string>().rfind(
                "This policy checks nothing", 0),
            0u);

  // " github-policy " is trimmed to github-policy, and the reply gives the full path of the
  // written YAML file.
  const Reply saved = call(
      "POST", "/api/policy/save",
      json{
          {"name", " github-policy "}, {"rules", generated.body["rules"]}, {"description", " d "}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body["saved"], (policies_dir() / "github-policy.yaml").string());
  const json entry = call("GET", "/api/policies").body["policies"][0];
  EXPECT_EQ(entry["name"], "github-policy");
  // The listing counts the rules that were sent, three, not the four compiled rules checked above.
  EXPECT_EQ(entry["rule_count"], 3);
  EXPECT_EQ(entry["domains"], json(Strings{"github.com"}));
  EXPECT_EQ(entry["description"], " d ");  // not trimmed inside its quotes
  // Saving over it is refused unless the caller says so; the saved policy stays meanwhile.
  const json again{{"name", "github-policy"}, {"rules", json::array()}, {"description", "new"}};
  const Reply refused = call("POST", "/api/policy/save", again);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(
      refused.body["error"].get<std::string>().rfind("Policy already exists: github-policy", 0),
      0u);
  EXPECT_EQ(call("GET", "/api/policies").body["policies"][0]["rule_count"], 3);
  json replace = again;
  replace["overwrite"] = "yes";
  // overwrite must be a JSON boolean. The string "yes" gets a 400 instead of being read as true.
  EXPECT_EQ(call("POST", "/api/policy/save", replace).status, 400);
  replace["overwrite"] = true;
  EXPECT_EQ(call("POST", "/api/policy/save", replace).status, 200);
  // The replacement carried an empty rule list, so the count drops from 3 to 0.
  EXPECT_EQ(call("GET", "/api/policies").body["policies"][0]["rule_count"], 0);
  EXPECT_EQ(call("GET", "/api/policy/github-policy/details").body["name"], "github-policy");
  EXPECT_EQ(call("DELETE", "/api/policy/github-policy").body, json({{"deleted", "github-policy"}}));
}

// The context belongs to the server: these run in one test, in order.
TEST_F(Endpoints, RunEndpointsDriveTheActiveRunTsan) {
  // Before any start, status holds only active:false and actions are refused. Blank commands and
  // commands with NUL are rejected, and none of them creates a run.
  EXPECT_EQ(call("GET", "/api/run/status").body, json({{"active", false}}));
  EXPECT_EQ(call("POST", "/api/run/action", json{{"action", "x"}}).body, error("No active run"));
  EXPECT_EQ(call("POST", "/api/run/start", json{{"command", "   "}}).body,
            error("Missing command"));
  // Passing an explicit length of 18 keeps the NUL and the text after it in the string. The
  // C-string constructor would stop at the NUL.
  EXPECT_EQ(
      call("POST", "/api/run/start", json{{"command", std::string("echo ok\0; rm -rf /", 18)}})
          .body,
      error("Command contains a NUL character"));
  EXPECT_EQ(context_.active_run, nullptr);

  // The command is trimmed to "sleep 1000", and a blank policy counts as none, so status reports
  // policy null.
  const Reply started =
      call("POST", "/api/run/start", json{{"command", " sleep 1000 "}, {"policy", "  "}});
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body["started"], true);
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_TRUE(started.body["docker_available"].is_boolean());
  // The first run is kept here so the test can watch it after a second start replaces it.
  const auto first = context_.active_run;

  EXPECT_EQ(call("POST", "/api/run/action", json{{"action", "freeze"}}).body,
            json({{"action", "freeze"}, {"success", true}}));
  // Action names are matched case-sensitively.
  EXPECT_EQ(call("POST", "/api/run/action", json{{"action", "Freeze"}}).body,
            error("Unknown action: Freeze"));

  nlohmann::ordered_json status = call("GET", "/api/run/status").body;
  EXPECT_EQ(status["command"], "sleep 1000");
  EXPECT_TRUE(status["policy"].is_null());
  EXPECT_EQ(status["status"], "frozen");
  // Because the body is ordered_json, this pins both the full set of status fields and the order
  // they are written in.
  Strings keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"command", "policy", "status", "elapsed", "output", "violations",
                           "unresolved_violations", "exit_code", "total_violations", "active",
                           "output_total", "on_violation", "run_id", "sandbox", "events",
                           "event_totals", "output_shield", "enforcement"}));
  // The run store lists it, with the live state of the run still going.
  const json runs = call("GET", "/api/runs").body["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], status["run_id"]);
  EXPECT_EQ(runs[0]["command"], "sleep 1000");
  EXPECT_TRUE(runs[0]["ended"].is_null());
  EXPECT_EQ(runs[0]["status"], "frozen");

  // A new start kills the frozen run when the caller says so (409 otherwise).
  EXPECT_EQ(call("POST", "/api/run/start", json{{"command", "evil thing"}}).status, 409);
  // The refused start leaves the first run untouched and still frozen.
  EXPECT_EQ(first->status(), "frozen");
  const Reply second =
      call("POST", "/api/run/start", json{{"command", "evil thing"}, {"replace", true}});
  // The replacing start kills the first run even though the scanner then blocks the new command.
  // The blocked run becomes the active one.
  EXPECT_EQ(second.body["status"], "blocked");
  EXPECT_EQ(first->status(), "killed");
  // status() reads "killed" at once, but the exit code only appears once the process has ended, so
  // the test waits for it.
  ASSERT_TRUE(wait_until([&] { return first->exit_code().has_value(); }));
  EXPECT_EQ(first->exit_code(), -9);
  status = call("GET", "/api/run/status").body;
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["status"], "blocked");
  EXPECT_TRUE(status["exit_code"].is_null());
  // On a blocked run, kill reports success false while allow reports success true.
  EXPECT_EQ(call("POST", "/api/run/action", json{{"action", "kill"}}).body,
            json({{"action", "kill"}, {"success", false}}));
  EXPECT_EQ(call("POST", "/api/run/action", json{{"action", "allow"}}).body,
            json({{"action", "allow"}, {"success", true}}));
}

}  // namespace
}  // namespace zelto::console
