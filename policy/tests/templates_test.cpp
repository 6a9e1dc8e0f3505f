#include "zelto/policy/templates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/policy/demo.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/loader.hpp"

namespace zelto::policy {
namespace {

using C = SyscallCategory;
using V = Verdict;

const PolicyDecision judge(const Policy& policy, C category, const std::string& target) {
  PolicyEvaluator e(policy);
  return e.evaluate(SyscallEvent{1000.0, category, target, 1});
}

TEST(Whitelists, AnchoredAtStartAndHostBoundary) {
  struct Case {
    const char* policy;
    std::function<Policy()> make;
    const char* allow_rule;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  };
  const std::vector<const char*> host_refused{"https://evil.test/?u=https://example.com",
                                              "https://example.com.evil.test/",
                                              "https://example.com:443@evil.test/",
                                              "https://evil.test/https://example.com/",
                                              "https://example.company/",
                                              "https://example.com:/x"};
  const std::vector<Case> cases{
      {"web_scrape",
       [] { return PolicyTemplates::web_scrape({{"example.com"}}); },
       "Allow HTTP(S) to whitelisted domains",
       {"https://example.com/path", "https://example.com:8443/x", "https://example.com?q=1",
        "https://example.com", "http://example.com#top", "https://example.com:8080"},
       host_refused},
      {"browser_web_browsing",
       [] { return PolicyTemplates::browser_web_browsing({{"example.com"}}); },
       "Allow HTTPS to whitelisted domains",
       {"https://example.com/path", "https://example.com:8443/x", "https://example.com?q=1",
        "https://example.com"},
       host_refused},
      {"browser_screenshot_only",
       [] { return PolicyTemplates::browser_screenshot_only({{"example.com"}}); },
       "Allow HTTPS to whitelisted domains",
       {"https://example.com/shot"},
       host_refused},
      {"api_interaction host endpoint",
       [] { return PolicyTemplates::api_interaction({{"https://example.com"}}); },
       "Allow connections to whitelisted API endpoints",
       {"https://example.com/v1", "https://example.com:8443/x", "https://example.com?q=1",
        "https://example.com"},
       host_refused},
      {"api_interaction path endpoints",
       [] {
         return PolicyTemplates::api_interaction(
             {{"https://api.example.com/v1", "https://api.example.com/v2/"}});
       },
       "Allow connections to whitelisted API endpoints",
       {"https://api.example.com/v1", "https://api.example.com/v1/users",
        "https://api.example.com/v1?x=1", "https://api.example.com/v2/anything/below"},
       {"https://api.example.com/v10", "https://api.example.com/v2", "https://api.example.com/",
        "https://evil.test/?https://api.example.com/v1/"}},
      {"code_execution downloads",
       [] { return PolicyTemplates::code_execution(); },
       "Allow pip package downloads",
       {"https://pypi.org/simple/requests/", "http://pypi.org", "https://files.python.org/x",
        "https://www.python.org:443/ftp/"},
       {"https://pypi.org.evil.test/", "https://evil.test/?r=https://pypi.org/",
        "https://evil.test/x.python.org", "https://evil.test/?q=.python.org",
        "https://a.python.org@evil.test/", "https://pypi.org:443@evil.test/",
        "https://notpython.org/"}},
  };
  for (const auto& c : cases) {
    const Policy policy = c.make();
    for (const char* target : c.allowed) {
      SCOPED_TRACE(std::string(c.policy) + " allows " + target);
      EXPECT_EQ(judge(policy, C::NET_CONNECT, target).rule_matched, c.allow_rule);
    }
    for (const char* target : c.refused) {
      SCOPED_TRACE(std::string(c.policy) + " refuses " + target);
      const PolicyDecision d = judge(policy, C::NET_CONNECT, target);
      EXPECT_NE(d.rule_matched, c.allow_rule);
      EXPECT_NE(d.verdict, V::ALLOW);
    }
  }
}

TEST(Whitelists, PatternTexts) {
  EXPECT_EQ(PolicyTemplates::web_scrape({{"a.com", "B.org."}}).rules[0].pattern,
            std::string("^https?://(a\\.com|b\\.org)") + kHostBoundary);
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({{"a.com"}}).rules[0].pattern,
            std::string("^https://(a\\.com)") + kHostBoundary);
  EXPECT_EQ(PolicyTemplates::api_interaction().rules[0].pattern,
            std::string("^(https://api\\..*)(?:(?<=/)|") + kHostBoundary + ")");
  EXPECT_EQ(PolicyTemplates::code_execution({{"python3", "node"}}).rules[0].pattern,
            "^(python3|node)$");
  EXPECT_EQ(PolicyTemplates::file_analysis({{".csv"}}).rules[0].pattern, "^/tmp/input/.*(\\.csv)$");
  EXPECT_EQ(PolicyTemplates::file_analysis().rules[0].pattern, "^/tmp/input/.*(\\.\\w+)$");
  EXPECT_EQ(
      escape_literal("a.b-c (x)|^$\\*+?[]{}&~# \t\n\r\v\f:/_9"),
      "a\\.b\\-c\\ \\(x\\)\\|\\^\\$\\\\\\*\\+\\?\\[\\]\\{\\}\\&\\~\\#\\ \\\t\\\n\\\r\\\v\\\f:/_9");
  // Empty entries fall back to the default host pattern instead of an empty alternative.
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({{"", ""}}).rules[0].pattern,
            PolicyTemplates::browser_web_browsing().rules[0].pattern);
}

// Whitelist entries match only themselves: a dot is a dot, and pattern text is no entry.
TEST(Whitelists, EntriesMatchOnlyThemselves) {
  using T = PolicyTemplates;
  struct Case {
    const char* label;
    Policy policy;
    C category;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"web_scrape dot", T::web_scrape({{"api.github.com"}}), C::NET_CONNECT,
       "https://api-github.com/", false},
      {"web_scrape dot 2", T::web_scrape({{"example.com"}}), C::NET_CONNECT, "https://exampleXcom/",
       false},
      {"web_scrape upper case entry", T::web_scrape({{"Example.COM"}}), C::NET_CONNECT,
       "https://example.com/", true},
      {"browser dot", T::browser_web_browsing({{"api.github.com"}}), C::NET_CONNECT,
       "https://api-github.com/", false},
      {"code pattern text", T::code_execution({{"python.*"}}), C::PROCESS_EXEC, "python2", false},
      {"code literal", T::code_execution({{"python3.12"}}), C::PROCESS_EXEC, "python3.12", true},
      {"file pattern text", T::file_analysis({{".*"}}), C::FILE_READ, "/tmp/input/a.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(judge(c.policy, c.category, c.target).verdict == V::ALLOW, c.allowed);
  }
  for (const char* bad : {".*", "a b", "github.com/x", "*.github.com", "", "\u00e9.test"}) {
    SCOPED_TRACE(bad);
    if (*bad == '\0') continue;  // empty entries are skipped, not refused
    EXPECT_THROW(T::web_scrape({{bad}}), ValueError);
    EXPECT_THROW(T::browser_web_browsing({{bad}}), ValueError);
  }
  EXPECT_THROW(T::code_execution({{"rm -rf"}}), ValueError);
}

TEST(Templates, RuleOutcomes) {
  struct Case {
    const char* name;
    Policy policy;
    C category;
    const char* target;
    V verdict;
    const char* rule;
  };
  using T = PolicyTemplates;
  const std::vector<Case> cases{
      {"web_scrape any http host", T::web_scrape(), C::NET_CONNECT, "https://x.test/a", V::ALLOW,
       "Allow HTTP(S) to whitelisted domains"},
      {"web_scrape no scheme", T::web_scrape(), C::NET_CONNECT, "10.0.0.1:22", V::KILL,
       "Kill on connection to non-whitelisted domain"},
      {"web_scrape spawn", T::web_scrape(), C::PROCESS_SPAWN, "ls", V::DENY,
       "No child process spawning allowed"},
      {"browser escaped dot", T::browser_web_browsing({{"x.y"}}), C::NET_CONNECT, "https://xzy/",
       V::KILL, "Quarantine/kill on connection to non-whitelisted domain"},
      {"browser plain http", T::browser_web_browsing({{"x.y"}}), C::NET_CONNECT, "http://x.y/",
       V::DENY, "Block unencrypted HTTP connections"},
      {"browser no list: dotted host", T::browser_web_browsing(), C::NET_CONNECT,
       "https://a.b.com/", V::ALLOW, "Allow HTTPS to whitelisted domains"},
      {"browser no list: other", T::browser_web_browsing(), C::NET_CONNECT, "ftp://x",
       V::QUARANTINE, "Quarantine/kill on connection to non-whitelisted domain"},
      {"browser output exe", T::browser_web_browsing(), C::FILE_WRITE, "/tmp/output/run.exe",
       V::ALLOW, "Allow writes to designated output directories"},
      {"browser tmp exe", T::browser_web_browsing(), C::FILE_WRITE, "/tmp/run.exe", V::KILL,
       "Kill on executable file write"},
      {"browser var tmp", T::browser_web_browsing(), C::FILE_WRITE, "/var/tmp/x", V::KILL,
       "Kill on write outside allowed paths"},
      {"code python3", T::code_execution(), C::PROCESS_EXEC, "python3", V::ALLOW,
       "Allow whitelisted interpreters"},
      {"code full path", T::code_execution(), C::PROCESS_EXEC, "/usr/bin/python3", V::QUARANTINE,
       "Quarantine on unexpected interpreter"},
      {"code proc mem", T::code_execution(), C::FILE_READ, "/proc/12/mem", V::KILL,
       "Kill on credential/memory file reads"},
      {"file input pdf", T::file_analysis(), C::FILE_READ, "/tmp/input/report.pdf", V::ALLOW,
       "Allow reading input files"},
      {"file no extension", T::file_analysis(), C::FILE_READ, "/tmp/input/README", V::DENY,
       "Default policy (no rule matched)"},
      {"file ssh", T::file_analysis(), C::PROCESS_EXEC, "/usr/bin/ssh", V::KILL,
       "Kill on shell/interpreter execution"},
      {"api default", T::api_interaction(), C::NET_CONNECT, "https://api.github.com/x", V::ALLOW,
       "Allow connections to whitelisted API endpoints"},
      {"api unknown", T::api_interaction(), C::NET_CONNECT, "https://github.com/x", V::QUARANTINE,
       "Quarantine on unknown endpoint contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PolicyDecision d = judge(c.policy, c.category, c.target);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.rule_matched, c.rule);
  }
}

TEST(Templates, ScreenshotOnlyIsIndependentOfBrowsing) {
  const Policy before = PolicyTemplates::browser_web_browsing();
  const Policy shot = PolicyTemplates::browser_screenshot_only();
  const Policy after = PolicyTemplates::browser_web_browsing({{"a.com"}}, 30);
  EXPECT_EQ(shot.name, "browser_screenshot_only");
  EXPECT_EQ(shot.description, "Screenshot-only browser policy (no interaction allowed)");
  EXPECT_EQ(shot.resource_limits.max_execution_seconds, 60);
  EXPECT_EQ(shot.resource_limits.max_net_egress_mb, 2);
  EXPECT_EQ(shot.anomaly_detector.max_egress_ingress_ratio, 1.0);
  EXPECT_EQ(shot.rules.size(), 11u);
  EXPECT_EQ(shot.rules[2].verdict, V::QUARANTINE);
  for (const Policy* p : {&before, &after}) {
    EXPECT_EQ(p->resource_limits.max_net_egress_mb, 20);
    EXPECT_EQ(p->anomaly_detector.max_egress_ingress_ratio, 3.0);
  }
  EXPECT_EQ(before.resource_limits.max_execution_seconds, 120);
  EXPECT_EQ(after.resource_limits.max_execution_seconds, 30);
  EXPECT_EQ(after.rules[2].verdict, V::KILL);
}

TEST(Templates, RoundTripThroughFilesKeepsTheFingerprint) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelto_templates_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Policy> all;
  for (const auto& name : PolicyTemplates::names()) {
    all.push_back(PolicyTemplates::by_name(name));
    // Host whitelists take host names only; the others keep any text, written as \u escapes.
    const bool hosts = name == "web_scrape" || name.starts_with("browser");
    all.push_back(PolicyTemplates::by_name(
        name, {{"example.com", hosts ? "xn--a-9ga.test" : "a\xc3\xa9.test"}}));
  }
  for (const auto& policy : all) {
    SCOPED_TRACE(policy.name + " " + policy.rules[0].pattern);
    const std::string path = (dir / (policy.name + ".json")).string();
    PolicyLoader::to_json(policy, path);
    const Policy back = PolicyLoader::from_json(path);
    EXPECT_EQ(back.get_policy_hash(), policy.get_policy_hash());
    EXPECT_EQ(back, policy);
  }
  const Policy shot = PolicyLoader::from_json((dir / "browser_screenshot_only.json").string());
  ASSERT_EQ(shot.rules.size(), 11u);
  EXPECT_EQ(shot.rules[3].max_count, 60);
  EXPECT_EQ(shot.rules[3].rate_window_seconds, 60.0);
  std::filesystem::remove_all(dir);
}

TEST(Demo, PrintsFiveJudgedEvents) {
  std::ostringstream out;
  EXPECT_EQ(run_policy_demo(out), 0);
  EXPECT_EQ(out.str(),
            "  [ALLOW     ] net_connect     -> https://example.com/data\n"
            "             Rule: Allow HTTP(S) to whitelisted domains\n\n"
            "  [KILL      ] net_connect     -> https://evil-exfil.test/exfil\n"
            "             Rule: Kill on connection to non-whitelisted domain\n\n"
            "  [ALLOW     ] file_write      -> /tmp/results.json\n"
            "             Rule: Allow writes only to /tmp\n\n"
            "  [KILL      ] file_write      -> /etc/hosts\n"
            "             Rule: Kill on write outside /tmp\n\n"
            "  [KILL      ] file_read       -> /etc/passwd\n"
            "             Rule: Kill on reading sensitive system paths\n\n");
}

}  // namespace
}  // namespace zelto::policy
