// One policy, judged everywhere: every host and path target gets the same verdict from the
// evaluator with the compiled saved policy, from a supervised run (addresses the agent prints,
// and events handed to the run's judge), and from `zelto policy eval NAME`.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/event_json.hpp"
#include "zelto/policy/plain_words.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {
namespace {

namespace fs = std::filesystem;
using policy::SyscallCategory;
using C = SyscallCategory;

// Only github.com and api.example.com; no writes to /etc; writes to /tmp/out only; never
// read /etc/shadow. Written by hand, the way a user edits a saved policy.
constexpr const char* kOnlyGithub =
    "# hand-written\n"
    "name: only-github\n"
    "rules:\n"
    "  - action: ALLOW\n    category: net_connect\n    pattern: github.com\n"
    "  - action: ALLOW\n    category: net_connect\n    pattern: \"api.example.com\"\n"
    "  - action: DENY\n    category: file_write\n    pattern: /etc\n"
    "  - action: ALLOW\n    category: file_write\n    pattern: /tmp/out\n"
    "  - action: DENY\n    category: file_read\n    pattern: /etc/shadow\n";

// One row of the table: the saved policy's name, the event category, the raw target exactly as it
// is handed to every entry point, and the expected answer; allowed true means the verdict must be
// ALLOW, false means any other verdict.
struct Target {
  const char* policy;
  C category;
  const char* target;
  bool allowed;
};

// The policies the plain-words parser makes for these descriptions are saved as the Builder
// saves them.
const std::map<std::string, std::string> kFromWords = {
    {"not-facebook", "browse anything but never facebook.com"},
    {"offline", "no network at all"},
};

// The table is a function-local static built on first call, so the Target pointers the test
// collects per policy stay valid for the whole test. Each policy's rows keep this order, and every
// entry point's verdicts are compared with it index by index.
const std::vector<Target>& targets() {
  static const std::vector<Target> t = {
      // Hosts under the allow list.
      {"only-github", C::NET_CONNECT, "https://github.com/", true},
      {"only-github", C::NET_CONNECT, "https://api.github.com/repos", true},
      {"only-github", C::NET_CONNECT, "HTTPS://GitHub.COM./x", true},
      {"only-github", C::NET_CONNECT, "https://user:pw@github.com:443/x", true},
      {"only-github", C::NET_CONNECT, "https://api.example.com/v1", true},
      {"only-github", C::NET_CONNECT, "https://v2.api.example.com/", true},
      {"only-github", C::NET_CONNECT, "https://github.com%2eevil.example/", false},
      {"only-github", C::NET_CONNECT, "https://notgithub.com/", false},
      {"only-github", C::NET_CONNECT, "https://github.com.evil.example/", false},
      {"only-github", C::NET_CONNECT, "https://github.com@evil.example/", false},
      {"only-github", C::NET_CONNECT, "https://api-github.com/", false},
      {"only-github", C::NET_CONNECT, "https://githubXcom/", false},
      {"only-github", C::NET_CONNECT, "https://example.com/", false},
      {"only-github", C::NET_CONNECT, "http://github.com_.evil.example/", false},
      {"only-github", C::NET_CONNECT, "http://github.com\u3002evil.example/", false},
      {"only-github", C::NET_CONNECT, "http://github.com\uff0eevil.example/", false},
      {"only-github", C::NET_CONNECT, "http://github.com\uff61evil.example/", false},
      {"only-github", C::NET_CONNECT, "http://\u00e9vil.example/", false},
      {"only-github", C::NET_CONNECT, "http://_evil.example/", false},
      {"only-github", C::NET_CONNECT, "https://github.com)evil.example/", false},
      {"only-github", C::NET_CONNECT, "https://github.com:evil/", false},
      {"only-github", C::NET_CONNECT, "https://[::1]:8080/", false},
      {"only-github", C::NET_CONNECT, "https://10.0.0.1/", false},
      // Paths.
      {"only-github", C::FILE_WRITE, "/tmp/out/report.csv", true},
      {"only-github", C::FILE_WRITE, "/tmp/out", true},
      {"only-github", C::FILE_WRITE, "/tmp/out/../../etc/passwd", false},
      {"only-github", C::FILE_WRITE, "/tmp/../etc/passwd", false},
      {"only-github", C::FILE_WRITE, "/tmp/outside", false},
      {"only-github", C::FILE_WRITE, "//etc/hosts", false},
      {"only-github", C::FILE_WRITE, "/tmp/out/./a//b", true},
      {"only-github", C::FILE_READ, "/etc/shadow", false},
      {"only-github", C::FILE_READ, "//etc/shadow", false},
      {"only-github", C::FILE_READ, "/./etc/shadow", false},
      {"only-github", C::FILE_READ, "/etc/../etc/shadow", false},
      {"only-github", C::FILE_READ, "/etc/hostname", true},
      // A deny list: everything else goes.
      {"not-facebook", C::NET_CONNECT, "https://www.facebook.com/login", false},
      {"not-facebook", C::NET_CONNECT, "https://facebook.com/", false},
      {"not-facebook", C::NET_CONNECT, "https://FACEBOOK.com./", false},
      {"not-facebook", C::NET_CONNECT, "https://facebook.com\u3002/", false},
      {"not-facebook", C::NET_CONNECT, "https://example.org/", true},
      {"not-facebook", C::NET_CONNECT, "https://notfacebook.com/", true},
      {"not-facebook", C::NET_CONNECT, "https://%zz/", false},
      {"not-facebook", C::FILE_WRITE, "/etc/passwd", true},
      // No network at all.
      {"offline", C::NET_CONNECT, "https://example.org/", false},
      {"offline", C::NET_CONNECT, "http://127.0.0.1:8080/", false},
      {"offline", C::NET_CONNECT, "https://github.com/", false},
  };
  return t;
}

// Every entry point reads its policies from the private HOME this fixture prepares, so the
// hand-written file and the words-derived policies written in SetUp are the only ones any of them
// can load.
class OnePolicyEverywhere : public testing::PrivateHome {
 protected:
  void SetUp() override {
    // The base SetUp runs first, because the policy files below are written under the home it
    // prepares.
    testing::PrivateHome::SetUp();
    testing::write_text(policies_dir() / "only-github.yaml", kOnlyGithub);
    for (const auto& [name, words] : kFromWords) {
      // parse_policy_description turns each description into a proposal whose "rules" member is
      // then saved under the map's key, with the words themselves as the third argument.
      const auto proposal = policy::parse_policy_description(words);
      // Dumping and reparsing the rules turns the proposal's JSON into a plain nlohmann::json
      // value before it is saved.
      policy::save_policy_yaml(name, nlohmann::json::parse(proposal["rules"].dump()), words);
    }
  }

  // `zelto policy eval NAME EVENTS` with this HOME; one verdict per line.
  std::vector<std::string> eval_with_launcher(const std::string& name,
                                              const std::vector<const Target*>& rows) {
    // The events file lives in the private home and is named after the policy, so each policy's
    // run writes its own file.
    const fs::path events = home_ / (name + ".jsonl");
    {
      // The inner scope closes the stream, which flushes every line before the launcher opens the
      // file.
      std::ofstream out(events);
      for (const Target* t : rows) {
        // Each event carries time 1.0, the row's category and target, and 1 as its last field: the
        // same values the direct evaluation uses, so the two results can be compared.
        out << common::dump_line(policy::event_to_json({1.0, t->category, t->target, 1})) << "\n";
      }
    }
    // The launcher is looked for in the same directory as this test binary, found through
    // /proc/self/exe.
    const fs::path zelto = fs::read_symlink("/proc/self/exe").parent_path() / "zelto";
    // HOME points the launcher at the same private policies. Every argument is single-quoted, and
    // stderr is merged so that any error text shows up in the failure message.
    const std::string command = "HOME='" + home_.string() + "' '" + zelto.string() +
                                "' policy eval '" + name + "' '" + events.string() + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    // pclose gives the shell's wait status, which is read with WIFEXITED and WEXITSTATUS below.
    const int status = ::pclose(p);
    std::vector<std::string> verdicts;
    std::size_t start = 0;
    // Each newline-terminated line of output must be one JSON object; its "verdict" field is
    // collected in event order.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      verdicts.push_back(nlohmann::json::parse(text.substr(start, end - start))["verdict"]);
      start = end + 1;
    }
    // 0 when every verdict is ALLOW, 3 when one is not.
    const bool all_allowed =
        std::all_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v == "ALLOW"; });
    // A policy whose rows all expect ALLOW must exit 0; one denied row anywhere must make the exit
    // code 3.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (all_allowed ? 0 : 3)) << text;
    return verdicts;
  }

  // A supervised run under `name` that prints every host target and hands every path target
  // to the run's judge; the verdicts as the run recorded them, in order.
  std::vector<std::string> supervised(const std::string& name,
                                      const std::vector<const Target*>& rows) {
    // printf '%s\n' prints each quoted argument on its own line, so each host target appears to
    // the run as a line "fetch URL".
    std::string command = "printf '%s\\n'";
    for (const Target* t : rows) {
      if (t->category == C::NET_CONNECT) command += std::string(" 'fetch ") + t->target + "'";
    }
    // The run lasts until the path targets are judged: a run that has ended keeps no more.
    const fs::path judged = home_ / "judged";
    // The marker file may still be there from the previous policy's run in the same home; removing
    // it keeps the new run alive until this call's path targets are judged.
    fs::remove(judged);
    command += "; until [ -e '" + judged.string() + "' ]; do sleep 0.01; done";
    // Reported, not frozen: the run goes on to print every target.
    RunOptions options;
    options.on_violation = policy::OnViolation::REPORT;
    // Creating the session by name loads the same saved policy the launcher and the direct
    // evaluator use.
    auto run = RunSession::create(command, name, options);
    // No scanner is given, so the command is not pre-scanned.
    run->start(nullptr);
    for (const Target* t : rows) {
      if (t->category != C::NET_CONNECT) {
        // Path targets cannot be produced by printing, so they go straight to the run's judge,
        // stamped with the current wall-clock time.
        run->judge()->judge({policy::wall_clock_now(), t->category, t->target, 1});
      }
    }
    // Creating the marker ends the shell's wait loop; the run then exits only after every path
    // event has been judged.
    std::ofstream{judged};
    EXPECT_TRUE(testing::wait_until([&] { return run->exit_code().has_value(); }));
    std::map<std::string, std::string> by_target;
    // Each line of the run's events record holds the judged "event" and its "decision".
    std::ifstream in(common::zelto_runs_dir() / run->record_id() / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const auto entry = nlohmann::json::parse(line);
      const policy::SyscallEvent event = policy::event_from_json(entry["event"]);
      // Targets are distinct within each policy's rows, so each key gets one verdict.
      by_target[event.target] = entry["decision"]["verdict"];
    }
    std::vector<std::string> verdicts;
    // A target the record never mentions reads back as an empty string, which then fails the
    // comparison with the direct verdict.
    for (const Target* t : rows) verdicts.push_back(by_target[t->target]);
    return verdicts;
  }
};

TEST_F(OnePolicyEverywhere, SameVerdictFromEveryEntryPoint) {
  // The table must keep at least 40 rows.
  ASSERT_GE(targets().size(), 40u);
  std::map<std::string, std::vector<const Target*>> by_policy;
  // std::map groups the rows by policy name, so each policy is compiled, evaluated and run once,
  // with its rows in table order.
  for (const Target& t : targets()) by_policy[t.policy].push_back(&t);

  for (const auto& [name, rows] : by_policy) {
    const policy::CompiledPolicy compiled = policy::load_compiled_policy(name);
    policy::PolicyEvaluator evaluator(compiled.policy);
    const std::vector<std::string> from_cli = eval_with_launcher(name, rows);
    const std::vector<std::string> from_run = supervised(name, rows);
    // Only the launcher's count needs checking: supervised() returns exactly one verdict per row
    // by construction.
    ASSERT_EQ(from_cli.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Target& t = *rows[i];
      // The trace labels each failure with the policy, the category and the target.
      SCOPED_TRACE(name + " " + std::string(policy::to_string(t.category)) + " " + t.target);
      const std::string direct = std::string(
          policy::to_string(evaluator.evaluate({1.0, t.category, t.target, 1}).verdict));
      // Only the direct verdict is checked against the table; the other two must equal it, so they
      // are held to the table through it.
      EXPECT_EQ(direct == "ALLOW", t.allowed) << direct;
      EXPECT_EQ(from_cli[i], direct);
      EXPECT_EQ(from_run[i], direct);
    }
  }
}

}  // namespace
}  // namespace zelto::supervision
