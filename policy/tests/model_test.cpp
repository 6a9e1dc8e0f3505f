/*
 * Tests the policy model: text forms of the Verdict and SyscallCategory enumerations, the policy
 * fingerprint, and BehavioralRule::matches. The fingerprint tests pin the canonical JSON text and
 * two fixed hash values, and check that rule order and nested settings feed into the hash. The
 * matching tests use table-driven cases to fix regex search semantics, invalid UTF-8 handling,
 * type checks on the event, and how a rule recompiles after its pattern changes.
 */
#include "zelto/policy/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"

namespace zelto::policy {
namespace {

using nlohmann::json;

TEST(Enumerations, TextFormsAndLookups) {
  EXPECT_EQ(to_string(Verdict::QUARANTINE), "QUARANTINE");
  EXPECT_EQ(qualified_name(Verdict::DENY), "Verdict.DENY");
  // Verdicts use their member name as text, while categories use a lower-case value;
  // qualified_name prefixes the enum's name in both cases.
  EXPECT_EQ(to_string(SyscallCategory::PRIVILEGE_ESCALATION), "privilege_escalation");
  EXPECT_EQ(qualified_name(SyscallCategory::NET_DNS), "SyscallCategory.NET_DNS");
  EXPECT_EQ(all_categories().size(), 11u);
  // Each of the 11 categories round-trips through its text value.
  for (SyscallCategory c : all_categories()) EXPECT_EQ(category_from_value(to_string(c)), c);
  EXPECT_EQ(verdict_from_name("KILL"), Verdict::KILL);
  // Lookups are exact: a lower-case verdict or a category's member name is not a member.
  EXPECT_THROW(verdict_from_name("allow"), LookupError);
  EXPECT_THROW(category_from_value("NET_DNS"), LookupError);
}

TEST(Fingerprint, KnownValues) {
  Policy p{"p", "d"};
  // The expected canonical text has keys in sorted order, the verdict in qualified form, and reals
  // printed with ".0" (80.0, 10.0, 7.5).
  EXPECT_EQ(
      common::dump_line(policy_to_json(p, true), true),
      R"({"anomaly_detector": {"burst_syscall_count": 50, "idle_burst_threshold_seconds": 30.0, )"
      R"("max_dns_queries_per_minute": 30, "max_egress_ingress_ratio": 10.0, )"
      R"("max_process_tree_depth": 3, "max_write_entropy": 7.5}, "default_verdict": )"
      R"("Verdict.DENY", "description": "d", "name": "p", "resource_limits": )"
      R"({"max_child_processes": 4, "max_cpu_percent": 80.0, "max_disk_write_mb": 100, )"
      R"("max_execution_seconds": 300, "max_memory_mb": 256, "max_net_egress_mb": 50, )"
      R"("max_open_files": 256}, "rules": [], "version": "1.0.0"})");
  // A pinned fingerprint: any change to the canonical text or the hashing makes this fail.
  EXPECT_EQ(p.get_policy_hash(), "05c847211476d35c");

  p.rules.emplace_back(SyscallCategory::NET_DNS, ".*", Verdict::ALLOW, "x");
  EXPECT_EQ(p.get_policy_hash(), "b584ff907583c3d4");
}

TEST(Fingerprint, FollowsRuleOrderAndNestedSettingsOfOnePolicyOnly) {
  Policy a{"p", "d"};
  a.rules.emplace_back(SyscallCategory::NET_DNS, ".*", Verdict::ALLOW, "x");
  a.rules.emplace_back(SyscallCategory::FILE_READ, "^/tmp/", Verdict::DENY, "y");
  // b holds the same rules in swapped order, so ordering alone changes the hash.
  Policy b = a;
  std::swap(b.rules[0], b.rules[1]);
  EXPECT_NE(a.get_policy_hash(), b.get_policy_hash());

  // Changing a nested limit on a copy must change only the copy's hash, so the copy shares no
  // limits and no stale cached hash with a.
  Policy c = a;
  const std::string before = a.get_policy_hash();
  c.resource_limits.max_net_egress_mb = 1;
  EXPECT_NE(c.get_policy_hash(), before);
  EXPECT_EQ(a.get_policy_hash(), before);

  // A real setting given as an integer is fingerprinted as the integer.
  Policy d{"p", "d"};
  // The integer 80 serialises as "80" rather than "80.0", so the hash differs from the default
  // policy's.
  d.resource_limits.max_cpu_percent = Real::from_integer(80);
  EXPECT_NE(d.get_policy_hash(), "05c847211476d35c");
  EXPECT_NE(common::dump_line(policy_to_json(d, true)).find("\"max_cpu_percent\": 80,"),
            std::string::npos);
}

TEST(RuleMatches, SearchSemantics) {
  struct Case {
    const char* pattern;
    json event;
    bool expected;
  };
  // A match is a search, not a full match: "(sh|...)" hits "/usr/bin/fish" through the "sh" inside
  // "fish". The character classes see "résumé" as UTF-8 text.
  const std::vector<Case> cases{
      {".*", json::object(), true},  // no target: the empty text
      {"^/tmp/", json::object(), false},
      {"^/tmp/", {{"target", "/tmp/a"}}, true},
      {"^/tmp/", {{"target", "/var/tmp/a"}}, false},
      {"(sh|bash|zsh|python|perl|ruby|node)", {{"target", "/usr/bin/fish"}}, true},
      {"^(python3)$", {{"target", "python3"}}, true},
      // "$" is the end of the text, not "before a final newline".
      {"^(python3)$", {{"target", "python3\n"}}, false},
      {"^/tmp/input/.*(\\.\\w+)$", {{"target", "/tmp/input/r\xc3\xa9sum\xc3\xa9.pdf"}}, true},
      {"[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}", {{"target", "https://a.io"}}, true},
      {"ABC", {{"target", "abc"}}, false},  // case-sensitive
      // Invalid bytes are searched as U+FFFD: a stray byte cannot dodge a pattern.
      {"^/etc/pass.wd$", {{"target", "/etc/pass\xffwd"}}, true},
      {"\\x{FFFD}", {{"target", "a\xc0z"}}, true},
  };
  for (const auto& c : cases) {
    // The replace handler keeps dump from throwing on the invalid UTF-8 in some targets.
    SCOPED_TRACE(std::string(c.pattern) + " on " +
                 c.event.dump(-1, ' ', false, json::error_handler_t::replace));
    BehavioralRule rule(SyscallCategory::FILE_READ, c.pattern, Verdict::ALLOW, "r");
    EXPECT_EQ(rule.matches(c.event), c.expected);
  }
}

TEST(RuleMatches, RejectsNonObjectsAndNonTextTargets) {
  BehavioralRule rule(SyscallCategory::FILE_READ, ".*", Verdict::ALLOW, "r");
  try {
    rule.matches(json::array({"x"}));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // The message names the syscall_event parameter.
    EXPECT_NE(std::string(e.what()).find("syscall_event"), std::string::npos);
  }
  EXPECT_THROW(rule.matches("target"), TypeError);
  // A target that is not a string is a type error; the rule does not convert it to text.
  EXPECT_THROW(rule.matches({{"target", 5}}), TypeError);
}

TEST(RuleMatches, PatternErrorsAndRecompilation) {
  BehavioralRule rule(SyscallCategory::FILE_READ, "(unclosed", Verdict::ALLOW, "r");
  EXPECT_THROW(rule.matches({{"target", "x"}}), RegexError);
  EXPECT_THROW(rule.matches({{"target", "x"}}), RegexError);  // not cached as a success

  // Assigning a new pattern is enough; the next match compiles it.
  rule.pattern = "^a";
  EXPECT_TRUE(rule.matches({{"target", "abc"}}));
  BehavioralRule copy = rule;  // shares the compiled pattern
  // Changing the copy's pattern recompiles for the copy only, and the original keeps matching
  // "^a".
  copy.pattern = "^b";
  EXPECT_FALSE(copy.matches({{"target", "abc"}}));
  EXPECT_TRUE(copy.matches({{"target", "bc"}}));
  EXPECT_TRUE(rule.matches({{"target", "abc"}}));

  // A catastrophic pattern fails with the regex error instead of passing as "no match".
  BehavioralRule slow(SyscallCategory::FILE_READ, "^(a+)+$", Verdict::KILL, "r");
  EXPECT_THROW(slow.matches({{"target", std::string(40, 'a') + "b"}}), RegexError);
}

}  // namespace
}  // namespace zelto::policy
