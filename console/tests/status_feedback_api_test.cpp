// Status report and feedback files against a real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <regex>

#include "console_test_client.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::console::testing {
namespace {

// Fixture for the status report: it writes files under home_/.zelto before asking the running
// server for /api/status.
class StatusApi : public ConsoleServerFixture {
 protected:
  // Creating the parent folders first lets names with a subfolder, such as colony/agent.json, be
  // written in one call.
  void write_zelto_file(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((home_ / ".zelto" / name).parent_path());
    std::ofstream(home_ / ".zelto" / name) << content;
  }
  // Parsing as ordered_json keeps the keys in the order the server sent them. A non-200 reply is
  // recorded as a failure, but parsing still runs, so a body that is not JSON throws here.
  nlohmann::ordered_json status() {
    const Response r = request("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    return nlohmann::ordered_json::parse(r.body);
  }
};

// With no .zelto folder the report falls back to its defaults, and the ordered parse lets the
// exact key order be compared as a list.
TEST_F(StatusApi, NoZeltoFolder) {
  const auto s = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "python_version", "mode", "threat_signatures",
                                      "vezivu_status", "docker_available", "layers", "sandbox"}));
  EXPECT_EQ(s["version"], "0.1.3");
  // The python_version field holds a compiler text shaped like "C++ (GCC 13.2.0)": three dotted
  // numbers inside the parentheses.
  EXPECT_TRUE(std::regex_match(s["python_version"].get<std::string>(),
                               std::regex("C\\+\\+ \\(GCC [0-9]+\\.[0-9]+\\.[0-9]+\\)")));
  EXPECT_EQ(s["mode"], "balanced");
  EXPECT_EQ(s["threat_signatures"], 0);
  EXPECT_EQ(s["vezivu_status"], "standalone");
  // The layers are read by position: index 3 is the sandbox, 5 is behaviour monitoring and 7 is
  // the community layer.
  ASSERT_EQ(s["layers"].size(), 8u);
  const auto& community = s["layers"][7];
  EXPECT_EQ(community["name"], "Community Duvero");
  EXPECT_EQ(community["status"], "inactive");
  EXPECT_EQ(community["status_text"], "Standalone");
  EXPECT_EQ(community["help"],
            "Standalone mode \u2014 your threat detection is fully active locally.");
  // The sandbox layer says whether runs are enclosed, and if not why and what would allow it.
  const auto& sandbox = s["layers"][3];
  EXPECT_EQ(sandbox["name"], "Sandbox");
  // The sandbox layer is "active" exactly when the report's sandbox block says available. When it
  // is not available, its help text must contain the stated reason.
  EXPECT_EQ(sandbox["status"] == "active", s["sandbox"]["available"].get<bool>());
  if (!s["sandbox"]["available"].get<bool>()) {
    EXPECT_NE(sandbox["help"].get<std::string>().find(s["sandbox"]["reason"].get<std::string>()),
              std::string::npos);
  }
  EXPECT_EQ(s["layers"][5]["status"], "active");  // Linux: full behaviour monitoring
  EXPECT_TRUE(s["layers"][5]["help"].is_null());
  // Each layer object has a fixed key count by position. A layer whose help is null still counts
  // that key, as layer 5 shows.
  const std::size_t key_counts[] = {3, 3, 3, 4, 4, 4, 3, 4};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(s["layers"][i]["name"].get<std::string>());
    EXPECT_EQ(s["layers"][i].size(), key_counts[i]);
  }
  // Asking for the status must not create the folder it reads from.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".zelto"));  // the report only reads
}

// Every case starts from an empty .zelto folder. It writes only the files it names, sets or clears
// ZELTO_VEZIVU, and may hold the agent lock while the report is taken.
TEST_F(StatusApi, FilesAndEnvironment) {
  // The community layer is "active" only while this shield's colony agent holds its lock and
  // says it is connected; the test plays the agent by taking the lock itself.
  const std::string joined = R"({"colony": {"servers": ["nats://127.0.0.1:4222"]}})";
  // A nullopt file field means that file is absent, and a nullopt vezivu means the variable is
  // unset. The last three fields are the expected signature count, community state and mode.
  struct Case {
    const char* name;
    std::optional<std::string> threats, config, vezivu, agent;
    int signatures;
    const char* vezivu_status;
    const char* mode;
  } cases[] = {
      {"three signatures", "[1, 2, 3]", std::nullopt, std::nullopt, std::nullopt, 3, "standalone",
       "balanced"},
      {"signatures by key", R"({"a": {}, "b": {}})", std::nullopt, std::nullopt, std::nullopt, 2,
       "standalone", "balanced"},
      {"broken threats", "[1, 2", std::nullopt, std::nullopt, std::nullopt, 0, "standalone",
       "balanced"},
      {"threats not a list", "\"abc\"", std::nullopt, std::nullopt, std::nullopt, 0, "standalone",
       "balanced"},
      {"empty config names no server", std::nullopt, "{}", std::nullopt, std::nullopt, 0,
       "standalone", "balanced"},
      {"servers but no agent running", std::nullopt, joined, std::nullopt, std::nullopt, 0,
       "standalone", "balanced"},
      {"agent connecting", std::nullopt, joined, std::nullopt, "connecting", 0, "connecting",
       "balanced"},
      {"agent connected", std::nullopt, joined, std::nullopt, "active", 0, "active", "balanced"},
      {"opted out, own mode", std::nullopt,
       R"({"join_community_vezivu": false, "mode": "strict", "colony": {"servers": ["n:4222"]}})",
       std::nullopt, "active", 0, "standalone", "strict"},
      {"zero is false", std::nullopt, R"({"join_community_vezivu": 0})", std::nullopt, std::nullopt,
       0, "standalone", "balanced"},
      {"env OFF", std::nullopt, joined, "OFF", "active", 0, "standalone", "balanced"},
      {"env No", std::nullopt, joined, "No", "active", 0, "standalone", "balanced"},
      {"env with blank is not off", std::nullopt, joined, " off", "active", 0, "active",
       "balanced"},
      {"env on without config", std::nullopt, std::nullopt, "on", std::nullopt, 0, "standalone",
       "balanced"},
      {"malformed config", std::nullopt, "{mode", std::nullopt, std::nullopt, 0, "standalone",
       "balanced"},
      {"config not an object", std::nullopt, "[]", std::nullopt, std::nullopt, 0, "standalone",
       "balanced"},
      {"malformed colony settings", std::nullopt, R"({"colony": {"servers": 5}})", std::nullopt,
       "active", 0, "standalone", "balanced"},
      {"mode not a text", std::nullopt, R"({"mode": 7})", std::nullopt, std::nullopt, 0,
       "standalone", "balanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder keeps one case's files from leaking into the next case's report.
    std::filesystem::remove_all(home_ / ".zelto");
    if (c.threats) write_zelto_file("threats.json", *c.threats);
    if (c.config) write_zelto_file("config.json", *c.config);
    if (c.vezivu) {
      ::setenv("ZELTO_VEZIVU", c.vezivu->c_str(), 1);
    } else {
      ::unsetenv("ZELTO_VEZIVU");
    }
    // The value -1 marks "no lock taken", so only a descriptor this case opened is closed after
    // the report.
    int agent_lock = -1;
    if (c.agent) {
      write_zelto_file("colony/agent.json", R"({"state": ")" + *c.agent + R"("})");
      agent_lock = ::open((home_ / ".zelto" / "colony" / "agent.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(agent_lock, 0);
      // An exclusive flock held across the status() call stands in for a live agent. Closing the
      // descriptor below releases it before the next case.
      ASSERT_EQ(::flock(agent_lock, LOCK_EX), 0);
    }
    const auto s = status();
    if (agent_lock >= 0) ::close(agent_lock);
    EXPECT_EQ(s["threat_signatures"], c.signatures);
    EXPECT_EQ(s["vezivu_status"], c.vezivu_status);
    EXPECT_EQ(s["mode"], c.mode);
    const std::string state = c.vezivu_status;
    const auto& layer = s["layers"][7];
    // The community state maps to the layer status as active to "active", connecting to "limited"
    // and anything else to "inactive". The "agent connecting" case therefore expects "limited" and
    // "Connecting".
    EXPECT_EQ(layer["status"], state == "active"       ? "active"
                               : state == "connecting" ? "limited"
                                                       : "inactive");
    EXPECT_EQ(layer["status_text"], state == "active"       ? "Active"
                                    : state == "connecting" ? "Connecting"
                                                            : "Standalone");
    // Only an active community layer has a null help. Every other state explains itself.
    EXPECT_EQ(layer["help"].is_null(), state == "active");
  }
  ::unsetenv("ZELTO_VEZIVU");
}

// A state file claiming "active" beside a lock file that no process holds must read as standalone,
// because the lock, not the file, proves the agent is alive.
TEST_F(StatusApi, StaleAgentStateIsNotBelieved) {
  // An agent that died leaves its state file but not its lock.
  write_zelto_file("config.json", R"({"colony": {"servers": ["nats://127.0.0.1:4222"]}})");
  write_zelto_file("colony/agent.json", R"({"state": "active"})");
  write_zelto_file("colony/agent.lock", "");
  EXPECT_EQ(status()["vezivu_status"], "standalone");
}

// Named pipes stand where both files belong. Opening one for reading would wait for a writer, so
// the report must end up on its defaults instead.
TEST_F(StatusApi, FifoInPlaceOfConfigDoesNotHang) {
  std::filesystem::create_directories(home_ / ".zelto");
  ASSERT_EQ(::mkfifo((home_ / ".zelto" / "config.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home_ / ".zelto" / "threats.json").c_str(), 0600), 0);
  const auto s = status();  // the client gives up after 5 s if the server blocks
  EXPECT_EQ(s["mode"], "balanced");
  EXPECT_EQ(s["vezivu_status"], "standalone");
  EXPECT_EQ(s["threat_signatures"], 0);
}

class FeedbackApi : public ConsoleServerFixture {
 protected:
  std::filesystem::path feedback_dir() const { return home_ / ".zelto" / "feedback"; }
  // Reads the whole file into a string. A missing file gives an empty text.
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(FeedbackApi, FileContentAndReply) {
  const Response r = post_json(
      "/api/feedback", {{"suggestion", "  More templates \u00e9  "}, {"category", " Idea "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = r.json();
  const std::string stamp = reply["timestamp"];
  // The reply's stamp has the form YYYYMMDD_HHMMSS, and it also names the saved file.
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}_[0-9]{6}")));
  const std::filesystem::path saved = reply["saved"].get<std::string>();
  EXPECT_EQ(saved, feedback_dir() / ("feedback_" + stamp + ".json"));
  const std::string content = read_file(saved);
  const std::regex form(
      "\\{\n  \"timestamp\": \"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})"
      "(\\.[0-9]{6})?\",\n  \"category\": \"Idea\",\n  \"suggestion\": \"More templates "
      "\\\\u00e9\"\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(content, m, form)) << content;
  // One clock reading: the stamp in the name and the time inside agree to the second.
  EXPECT_EQ(m[1].str() + m[2].str() + m[3].str() + "_" + m[4].str() + m[5].str() + m[6].str(),
            stamp);
  // Only the owner may read or write the saved file: the mode is exactly 0600.
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Leaving out the category stores it as "Other".
  const auto other = post_json("/api/feedback", {{"suggestion", "x"}}).json();
  EXPECT_NE(read_file(other["saved"].get<std::string>()).find("\"category\": \"Other\""),
            std::string::npos);
}

// A blank-only suggestion counts as missing. A field of the wrong type is refused with its JSON
// type named. No refused request may create the feedback folder.
TEST_F(FeedbackApi, RefusalsWriteNothing) {
  struct Case {
    nlohmann::json body;
    const char* error;
  } cases[] = {
      {{{"suggestion", "   "}}, "Missing suggestion"},
      {{{"category", "Bug Report"}}, "Missing suggestion"},
      {{{"suggestion", 5}}, "Field 'suggestion' must be a text, not number"},
      {{{"suggestion", "ok"}, {"category", nullptr}}, "Field 'category' must be a text, not null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Response r = post_json("/api/feedback", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(feedback_dir()));
}

TEST_F(FeedbackApi, ExistingFilesAreNeverReplaced) {
  // Occupy the names of the next few seconds so the submission must take a suffix.
  std::filesystem::create_directories(feedback_dir());
  // Names are occupied for now, now+1 and now+2. A clock tick between this setup and the request
  // then still lands on a taken name, and "_2" stays the expected suffix.
  const double now = common::now_seconds();
  for (int s = 0; s < 3; ++s) {
    const std::string stamp = common::format_local_time(now + s, "%Y%m%d_%H%M%S");
    std::ofstream(feedback_dir() / ("feedback_" + stamp + ".json")) << "earlier";
  }
  const auto first = post_json("/api/feedback", {{"suggestion", "one"}}).json();
  const auto second = post_json("/api/feedback", {{"suggestion", "two"}}).json();
  const std::string first_path = first["saved"], second_path = second["saved"];
  // The suffix _2 shows the plain name was taken and a numbered one was chosen. The second
  // submission must find yet another name.
  EXPECT_TRUE(common::ends_with(first_path, "_2.json")) << first_path;
  EXPECT_NE(first_path, second_path);
  EXPECT_NE(read_file(first_path).find("\"one\""), std::string::npos);
  EXPECT_NE(read_file(second_path).find("\"two\""), std::string::npos);
  // All three placeholder files must still read "earlier", so no submission overwrote one.
  std::size_t earlier = 0;
  for (const auto& entry : std::filesystem::directory_iterator(feedback_dir())) {
    if (read_file(entry.path()) == "earlier") ++earlier;
  }
  EXPECT_EQ(earlier, 3u);
}

// A regular file sitting where the .zelto folder should be makes the feedback folder impossible to
// create. The server must answer 500 with a non-empty error.
TEST_F(FeedbackApi, UnwritableFolderIs500) {
  std::ofstream(home_ / ".zelto") << "a file where the folder belongs";
  const Response r = post_json("/api/feedback", {{"suggestion", "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace zelto::console::testing
