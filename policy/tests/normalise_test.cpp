/*
 * Tests normalise_net_target and normalise_path, which rewrite network targets and file paths into
 * one canonical form before rules see them. Table-driven cases fix the canonical text, the
 * extracted host and whether that host counts as valid. A last test runs policies through
 * PolicyEvaluator. It checks that verdicts are taken on the canonical target while the logged
 * event keeps the target as written, and that an invalid host is refused even under a default of
 * ALLOW.
 */
#include "zelto/policy/normalise.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

TEST(Normalise, NetworkTargets) {
  struct Case {
    const char* target;
    const char* text;
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {"HTTPS://user:pw@GitHub.COM.:8443/a?b#c", "https://github.com:8443/a?b#c", "github.com",
       true},
      {"https://example.com@evil.example/", "https://evil.example/", "evil.example", true},
      {"https://a@b@evil.example/", "https://evil.example/", "evil.example", true},
      {"http://github.com_.evil.example/", "http://github.com_.evil.example/",
       "github.com_.evil.example", true},
      {"http://github.com\u3002evil.example", "http://github.com.evil.example",
       "github.com.evil.example", true},
      {"http://github.com\uff0eevil.example", "http://github.com.evil.example",
       "github.com.evil.example", true},
      {"http://github.com\uff61evil.example", "http://github.com.evil.example",
       "github.com.evil.example", true},
      {"https://a.com%2eevil.io/", "https://a.com.evil.io/", "a.com.evil.io", true},
      {"http://\u00e9vil.example", "http://\u00e9vil.example", "\u00e9vil.example", false},
      {"http://_evil.example/", "http://_evil.example/", "_evil.example", true},
      {"https://github.com)evil.example/", "https://github.com)evil.example/",
       "github.com)evil.example", false},
      {"https://a..b/", "https://a..b/", "a..b", false},
      {"https://", "https://", "", false},
      {"https://github.com:evil/", "https://github.com:evil/", "github.com:evil", false},
      {"https://github.com\\@evil.example/", "https://github.com/@evil.example/", "github.com",
       true},
      {"evil.example\\", "evil.example/", "evil.example", true},
      {"https://[::1]:80/x", "https://[::1]:80/x", "[::1]", true},
      {"example.com:443", "example.com:443", "example.com", true},
      {"Example.COM.", "example.com", "example.com", true},
      {"10.0.0.1:22", "10.0.0.1:22", "10.0.0.1", true},
      {"https://API.Example.com.:8443/v1", "https://api.example.com:8443/v1", "api.example.com",
       true},
      {"https://a..b:80/", "https://a..b:80/", "a..b", false},
      {"https://example.com:80:90/", "https://example.com:80:90/", "example.com:80:90", false},
      // An address written as a number is the address the resolver dials.
      {"http://2852039166/", "http://169.254.169.254/", "169.254.169.254", true},
      {"http://0xA9.0xFE.0xA9.0xFE:80/", "http://169.254.169.254:80/", "169.254.169.254", true},
      {"http://0251.0376.43518/", "http://169.254.169.254/", "169.254.169.254", true},
      {"http://169.254.169.0254/", "http://169.254.169.172/", "169.254.169.172", true},
      {"http://999.1.1.1/", "http://999.1.1.1/", "999.1.1.1", false},
      {"https://123.com/", "https://123.com/", "123.com", true},
      {"http://[::FFFF:a9fe:a9fe]:80/", "http://169.254.169.254:80/", "169.254.169.254", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const NetTarget t = normalise_net_target(c.target);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.host_valid, c.valid);
  }
}

TEST(Normalise, PathsAreResolvedLexically) {
  // ".", "..", and repeated slashes are resolved on the text alone, with no file-system lookup.
  // ".." at the root stays at "/", a relative path keeps leading "..", and a trailing slash is
  // kept ("/tmp/x/.." gives "/tmp/").
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/../etc/passwd", "/etc/passwd"},
      {"//etc/shadow", "/etc/shadow"},
      {"/./etc/shadow", "/etc/shadow"},
      {"/tmp/a/./b//c", "/tmp/a/b/c"},
      {"/../../etc", "/etc"},
      {"/tmp/", "/tmp/"},
      {"/tmp/x/..", "/tmp/"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(normalise_path(path), expected);
  }
}

// The bypasses of targets written another way, through the evaluator and the templates.
TEST(Normalise, EvaluatorJudgesTheCanonicalTarget) {
  struct Case {
    const char* label;
    Policy policy;
    SyscallCategory category;
    const char* target;
    Verdict verdict;
  };
  using C = SyscallCategory;
  using T = PolicyTemplates;
  // Each target reaches the rules only in canonical form, so "/tmp/../etc/passwd" is judged as
  // "/etc/passwd" and gets KILL from the web_scrape template.
  const Case cases[] = {
      {"write climbs out of /tmp", T::web_scrape(), C::FILE_WRITE, "/tmp/../etc/passwd",
       Verdict::KILL},
      {"double slash read", T::code_execution(), C::FILE_READ, "//etc/shadow", Verdict::KILL},
      {"dot read", T::code_execution(), C::FILE_READ, "/./etc/shadow", Verdict::KILL},
      {"upper-case host", T::browser_web_browsing({{"github.com"}}), C::NET_CONNECT,
       "https://GitHub.com/", Verdict::ALLOW},
      {"user info", T::browser_web_browsing({{"github.com"}}), C::NET_CONNECT,
       "https://github.com@evil.example/", Verdict::KILL},
      // An invalid host is never allowed, even by a rule that matches every host.
      {"invalid host", T::web_scrape(), C::NET_CONNECT, "https://a b/", Verdict::KILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyEvaluator e(c.policy);
    const PolicyDecision& d = e.evaluate(SyscallEvent{1.0, c.category, c.target, 1});
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.event.target, c.target);  // the log keeps the target as written
  }
  // With a default of ALLOW and no rules, only the invalid-host check can refuse the event.
  Policy allow_all{"p", "d"};
  allow_all.default_verdict = Verdict::ALLOW;
  PolicyEvaluator e(allow_all);
  // "%00" decodes to a NUL byte, so the host is invalid and the decision is DENY with the fixed
  // rule text.
  const PolicyDecision& d = e.evaluate(SyscallEvent{1.0, C::NET_CONNECT, "https://%00/", 1});
  EXPECT_EQ(d.verdict, Verdict::DENY);
  EXPECT_EQ(d.rule_matched, "Host name not valid (never allowed)");
}

}  // namespace
}  // namespace zelto::policy
