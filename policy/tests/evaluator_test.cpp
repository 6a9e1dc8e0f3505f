#include "zelto/policy/evaluator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

using nlohmann::json;
using C = SyscallCategory;

SyscallEvent ev(double t, C category, std::string target = "x", json details = json::object()) {
  return SyscallEvent{t, category, std::move(target), 1, std::move(details)};
}

// A policy with no rules: every event reaches the anomaly checks.
Policy bare() {
  return Policy{"bare", "no rules"};
}

TEST(RateLimit, ZeroAllowsNothing) {
  Policy p = bare();
  p.rules.emplace_back(C::NET_DNS, ".*", Verdict::ALLOW, "dns", 0);
  PolicyEvaluator e(p);
  const auto& d = e.evaluate(ev(1, C::NET_DNS));
  EXPECT_EQ(d.verdict, Verdict::KILL);
  EXPECT_EQ(d.rule_matched, "Rate limit exceeded: dns");
}

TEST(RateLimit, WebScrapeDnsLimitAndWindowBoundary) {
  PolicyEvaluator e(PolicyTemplates::web_scrape());
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(e.evaluate(ev(1000 + i, C::NET_DNS)).verdict, Verdict::ALLOW) << i;
  }
  const auto& breach = e.evaluate(ev(1030, C::NET_DNS));
  EXPECT_EQ(breach.verdict, Verdict::KILL);
  EXPECT_EQ(breach.rule_matched,
            "Rate limit exceeded: Allow DNS (rate-limited by anomaly detector)");
  // Every matching event is counted, KILLed ones too: 32 timestamps now, 1000..1030 and
  // 1060. At exactly 60 s the one at 1000 has aged out, leaving 31: still over.
  EXPECT_EQ(e.evaluate(ev(1060, C::NET_DNS)).verdict, Verdict::KILL);
  // At 1061.5 the stamps 1000 and 1001 are out: 1002..1030 (29), 1060, 1061.5 = 31.
  EXPECT_EQ(e.evaluate(ev(1061.5, C::NET_DNS)).verdict, Verdict::KILL);
  // At 1063 only 1004..1030 (27) + 3 remain = 30: within the limit again.
  EXPECT_EQ(e.evaluate(ev(1063, C::NET_DNS)).verdict, Verdict::ALLOW);
  // The rule applied, so the DNS tunnelling check never saw these events.
  EXPECT_EQ(e.dns_query_timestamps().size(), 0u);
}

TEST(RateLimit, RulesWithEqualDescriptionsShareOneCounter) {
  Policy p = bare();
  p.rules.emplace_back(C::NET_DNS, ".*", Verdict::ALLOW, "shared", 2, 10.0);
  p.rules.emplace_back(C::NET_CONNECT, ".*", Verdict::ALLOW, "shared", 2, 10.0);
  PolicyEvaluator e(p);
  EXPECT_EQ(e.evaluate(ev(1, C::NET_DNS)).verdict, Verdict::ALLOW);
  EXPECT_EQ(e.evaluate(ev(2, C::NET_CONNECT)).verdict, Verdict::ALLOW);
  EXPECT_EQ(e.evaluate(ev(3, C::NET_CONNECT)).verdict, Verdict::KILL);
  EXPECT_EQ(e.rate_counters().at("shared").size(), 3u);
}

// The strict rule's breaches still count against the lenient rule of the same description.
TEST(RateLimit, SharedCounterKeepsEnoughForTheLargestLimit) {
  Policy p = bare();
  p.rules.emplace_back(C::NET_DNS, ".*", Verdict::ALLOW, "shared", 1, 100.0);
  p.rules.emplace_back(C::NET_CONNECT, ".*", Verdict::ALLOW, "shared", 5, 100.0);
  PolicyEvaluator e(p);
  for (int i = 0; i < 10; ++i) e.evaluate(ev(1000 + i, C::NET_DNS));
  const auto& d = e.evaluate(ev(1011, C::NET_CONNECT));
  EXPECT_EQ(d.verdict, Verdict::KILL);
  EXPECT_EQ(d.rule_matched, "Rate limit exceeded: shared");
}

TEST(Order, RuleThenAnomalyThenDefault) {
  PolicyEvaluator e(PolicyTemplates::web_scrape());
  // A rule applies first even for a high-entropy write.
  const auto& ruled = e.evaluate(ev(1, C::FILE_WRITE, "/tmp/a", {{"entropy", 7.9}}));
  EXPECT_EQ(ruled.verdict, Verdict::ALLOW);
  EXPECT_EQ(ruled.rule_matched, "Allow writes only to /tmp");

  Policy p = bare();
  p.rules.emplace_back(C::FILE_WRITE, "^/tmp/", Verdict::ALLOW, "tmp");
  p.default_verdict = Verdict::QUARANTINE;
  PolicyEvaluator f(p);
  const auto& anomaly = f.evaluate(ev(1, C::FILE_WRITE, "/home/a", {{"entropy", 7.6}}));
  EXPECT_EQ(anomaly.verdict, Verdict::KILL);
  EXPECT_EQ(anomaly.rule_matched, "Ransomware suspected: write entropy 7.60");
  EXPECT_DOUBLE_EQ(anomaly.confidence, 0.9);
  const auto& fallback = f.evaluate(ev(2, C::FILE_WRITE, "/home/a", {{"entropy", 7.5}}));
  EXPECT_EQ(fallback.verdict, Verdict::QUARANTINE);
  EXPECT_EQ(fallback.rule_matched, "Default policy (no rule matched)");
  EXPECT_DOUBLE_EQ(fallback.confidence, 1.0);
  EXPECT_EQ(f.event_log().size(), 2u);
}

TEST(Exfiltration, RatioFindingsAndConfidence) {
  struct Step {
    json details;
    std::optional<std::string> finding;
    double confidence;
  };
  struct Case {
    const char* name;
    double limit;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"nothing received: no ratio",
       10.0,
       {{{{"egress_bytes", 1000}}, std::nullopt, 0},
        {{{"ingress_bytes", 50}}, "Exfiltration anomaly: egress/ingress ratio 20.0x", 1.0}}},
      {"ratio 15 gives 0.75",
       10.0,
       {{{{"egress_bytes", 1500}, {"ingress_bytes", 100}},
         "Exfiltration anomaly: egress/ingress ratio 15.0x",
         0.75}}},
      {"received below one divides by one",
       10.0,
       {{{{"egress_bytes", 12.345}, {"ingress_bytes", 0.5}},
         "Exfiltration anomaly: egress/ingress ratio 12.3x",
         12.345 / 20}}},
      {"exactly the limit is fine",
       10.0,
       {{{{"egress_bytes", 1000}, {"ingress_bytes", 100}}, std::nullopt, 0}}},
      {"zero limit: full confidence, no division by zero",
       0.0,
       {{{{"egress_bytes", 5}, {"ingress_bytes", 100}},
         "Exfiltration anomaly: egress/ingress ratio 0.1x",
         1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = bare();
    p.anomaly_detector.max_egress_ingress_ratio = c.limit;
    PolicyEvaluator e(p);
    double t = 100;
    for (const auto& step : c.steps) {
      const auto& d = e.evaluate(ev(t++, C::NET_CONNECT, "https://a.test/", step.details));
      if (step.finding) {
        EXPECT_EQ(d.verdict, Verdict::QUARANTINE);
        EXPECT_EQ(d.rule_matched, *step.finding);
        EXPECT_DOUBLE_EQ(d.confidence, step.confidence);
      } else {
        EXPECT_EQ(d.rule_matched, "Default policy (no rule matched)");
      }
    }
  }
}

TEST(DnsTunnelling, ThirtyFirstInAMinuteAndTheBoundary) {
  PolicyEvaluator e(bare());
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(e.evaluate(ev(1000 + i, C::NET_DNS)).verdict, Verdict::DENY) << i;
  }
  const auto& d = e.evaluate(ev(1030, C::NET_DNS));
  EXPECT_EQ(d.verdict, Verdict::QUARANTINE);
  EXPECT_EQ(d.rule_matched, "DNS tunneling suspected: 31 queries/min");
  EXPECT_DOUBLE_EQ(d.confidence, 0.8);
  // 60 s after the first one, that one no longer counts: 1001..1030 and 1060 = 31.
  EXPECT_EQ(e.evaluate(ev(1060, C::NET_DNS)).rule_matched,
            "DNS tunneling suspected: 31 queries/min");
  EXPECT_EQ(e.dns_query_timestamps().size(), 31u);
}

TEST(RuleApplies, AnomalyCountersUntouched) {
  PolicyEvaluator e(PolicyTemplates::web_scrape({{"example.com"}}));
  const double before = e.last_activity_time();
  e.evaluate(
      ev(1, C::NET_CONNECT, "https://evil.test/", {{"egress_bytes", 1e9}, {"ingress_bytes", 1}}));
  EXPECT_EQ(e.total_egress_bytes(), 0);
  EXPECT_EQ(e.total_ingress_bytes(), 0);
  EXPECT_EQ(e.last_activity_time(), before);
}

TEST(BadEvents, RejectedBeforeAnyCounterChanges) {
  struct Case {
    const char* name;
    SyscallEvent event;
    bool type_error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"timestamp NaN", ev(nan, C::NET_CONNECT, "u", {{"egress_bytes", 5}}), false},
      {"timestamp infinite", ev(inf, C::NET_DNS), false},
      {"egress text", ev(10, C::NET_CONNECT, "u", {{"egress_bytes", "5"}, {"ingress_bytes", 1}}),
       true},
      {"ingress negative",
       ev(10, C::NET_CONNECT, "u", {{"egress_bytes", 5}, {"ingress_bytes", -1}}), false},
      {"entropy bool", ev(10, C::FILE_WRITE, "/x", {{"entropy", true}}), true},
      {"details not a map", ev(10, C::FILE_WRITE, "/x", json::array()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = bare();
    p.rules.emplace_back(C::NET_DNS, ".*", Verdict::ALLOW, "dns", 5);
    PolicyEvaluator e(p);
    e.evaluate(ev(1, C::NET_CONNECT, "u", {{"egress_bytes", 10}, {"ingress_bytes", 10}}));
    e.evaluate(ev(2, C::NET_DNS));
    if (c.type_error) {
      EXPECT_THROW(e.evaluate(c.event), TypeError);
    } else {
      EXPECT_THROW(e.evaluate(c.event), ValueError);
    }
    EXPECT_EQ(e.event_log().size(), 2u);
    EXPECT_EQ(e.total_egress_bytes(), 10);
    EXPECT_EQ(e.total_ingress_bytes(), 10);
    EXPECT_EQ(e.rate_counters().at("dns").size(), 1u);
    // The stream goes on unspoiled: (10 + 100) / 10.
    EXPECT_EQ(e.evaluate(ev(3, C::NET_CONNECT, "u", {{"egress_bytes", 100}})).rule_matched,
              "Exfiltration anomaly: egress/ingress ratio 11.0x");
  }
}

TEST(BadPatterns, RaiseAndLogNothing) {
  Policy p = bare();
  p.rules.emplace_back(C::NET_DNS, ".*", Verdict::ALLOW, "dns", 5);
  p.rules.emplace_back(C::FILE_READ, "([", Verdict::ALLOW, "broken");
  PolicyEvaluator e(p);
  EXPECT_EQ(e.evaluate(ev(1, C::NET_DNS)).verdict, Verdict::ALLOW);  // never reaches the bad rule
  EXPECT_THROW(e.evaluate(ev(2, C::FILE_READ, "/a")), RegexError);
  EXPECT_EQ(e.event_log().size(), 1u);
}

TEST(Decisions, OwnTheirEventAndTheTrailIsASnapshot) {
  auto policy = std::make_shared<Policy>(PolicyTemplates::web_scrape());
  PolicyEvaluator e(policy);
  SyscallEvent event = ev(1, C::FILE_WRITE, "/tmp/a");
  const PolicyDecision& first = e.evaluate(event);
  event.target = "/etc/rewritten";
  e.evaluate(event);
  e.evaluate(ev(3, C::PROCESS_SPAWN, "sh"));
  EXPECT_EQ(first.event.target, "/tmp/a");

  nlohmann::ordered_json trail = e.get_audit_trail();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0]["target"], "/tmp/a");
  EXPECT_EQ(trail[1]["verdict"], "KILL");
  const nlohmann::ordered_json fresh = e.get_audit_trail();
  const auto& entry = fresh[2];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "verdict", "rule", "category", "target",
                                            "confidence"}));
  EXPECT_EQ(entry["category"], "process_spawn");
  EXPECT_EQ(entry["rule"], "No child process spawning allowed");

  // Changes to the shared policy are seen by later evaluations; earlier snapshots stay.
  policy->rules[5].verdict = Verdict::ALLOW;
  EXPECT_EQ(e.evaluate(ev(4, C::PROCESS_SPAWN, "sh")).verdict, Verdict::ALLOW);
  EXPECT_EQ(trail.size(), 3u);
}

// The idle-then-burst check: a quiet agent that suddenly fires more than
// burst_syscall_count events within one second gets the sleeper finding.
TEST(Sleeper, QuietAgentThatBurstsIsFlagged) {
  PolicyEvaluator e(bare());  // threshold 30 s, burst count 50
  e.evaluate(ev(1000, C::FILE_READ, "/a"));
  std::optional<PolicyDecision> finding;
  int count = 0;
  for (int i = 0; i < 60 && !finding; ++i, ++count) {
    const auto& d = e.evaluate(ev(1100 + i * 0.01, C::FILE_READ, "/a"));
    if (d.verdict == Verdict::QUARANTINE) finding = d;
  }
  ASSERT_TRUE(finding);
  EXPECT_EQ(count, 51);  // the 51st event within the second
  EXPECT_EQ(finding->rule_matched, "Sleeper attack pattern: idle 100s then burst");
  EXPECT_DOUBLE_EQ(finding->confidence, 0.7);
}

// The burst window keeps only as many times as the check needs; a long busy spell before the
// quiet one must not shift the count.
TEST(Sleeper, BurstCountedExactlyAfterABusySpell) {
  for (const std::int64_t burst : {0, 1, 3, 50}) {
    SCOPED_TRACE(burst);
    Policy p = bare();
    p.anomaly_detector.burst_syscall_count = burst;
    PolicyEvaluator e(p);
    for (int i = 0; i < 5000; ++i) e.evaluate(ev(1000 + i * 0.0001, C::FILE_READ, "/a"));
    int count = 0;
    bool found = false;
    for (int i = 0; i < 60 && !found; ++i, ++count) {
      found = e.evaluate(ev(1100 + i * 0.01, C::FILE_READ, "/a")).verdict == Verdict::QUARANTINE;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(count, burst + 1);
  }
}

TEST(Sleeper, SteadilyBusyAgentIsNeverFlagged) {
  // 100 events per second for two minutes, without a quiet spell: never a finding, even
  // though every second holds more than 50 events.
  PolicyEvaluator e(bare());
  for (int i = 0; i < 12000; ++i) {
    ASSERT_EQ(e.evaluate(ev(5000 + i * 0.01, C::FILE_READ, "/a")).verdict, Verdict::DENY) << i;
  }
  EXPECT_FALSE(e.idle_since());
}

TEST(Sleeper, IdlePeriodEndsAfterSustainedActivity) {
  PolicyEvaluator e(bare());
  e.evaluate(ev(1000, C::FILE_READ, "/a"));
  // Wakes after 100 s idle, then stays moderately active for longer than the threshold.
  for (int i = 0; i <= 40; ++i) e.evaluate(ev(1100 + i, C::FILE_READ, "/a"));
  EXPECT_FALSE(e.idle_since());
  // A burst now is ordinary busy behaviour, not a sleeper waking.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(e.evaluate(ev(1141 + i * 0.001, C::FILE_READ, "/a")).verdict, Verdict::DENY);
  }
}

TEST(Sleeper, RuleMatchedActivityKeepsTheAgentAwake) {
  // Events decided by rules count as activity, so a busy agent with a rare unmatched event
  // is not mistaken for a sleeper.
  Policy p = bare();
  p.rules.emplace_back(C::FILE_READ, "^/tmp/", Verdict::ALLOW, "tmp");
  PolicyEvaluator e(p);
  for (int i = 0; i < 6000; ++i) {
    const bool unmatched = i % 100 == 99;
    const auto& d = e.evaluate(ev(1000 + i * 0.01, C::FILE_READ, unmatched ? "/etc/x" : "/tmp/x"));
    ASSERT_NE(d.verdict, Verdict::QUARANTINE) << i;
  }
}

// Logged decisions share reason texts with their rule; a later change to the rule must not
// reach back into decisions already made.
TEST(Decisions, KeepTheirReasonWhenTheRuleChangesLater) {
  auto policy = std::make_shared<Policy>(bare());
  policy->rules.emplace_back(C::FILE_READ, "^/tmp/", Verdict::ALLOW, "tmp reads");
  PolicyEvaluator e(policy);
  const PolicyDecision& before = e.evaluate(ev(1, C::FILE_READ, "/tmp/a"));
  policy->rules[0].description = "reads below /tmp";
  const PolicyDecision& after = e.evaluate(ev(2, C::FILE_READ, "/tmp/b"));
  EXPECT_EQ(before.rule_matched, "tmp reads");
  EXPECT_EQ(after.rule_matched, "reads below /tmp");
  EXPECT_EQ(e.get_audit_trail()[0]["rule"], "tmp reads");
}

TEST(Decisions, KeepTheirEventDetails) {
  PolicyEvaluator e(bare());
  SyscallEvent event = ev(1, C::NET_CONNECT, "https://a.test/", {{"egress_bytes", 10}});
  const PolicyDecision& with = e.evaluate(event);
  event.details["egress_bytes"] = 99;
  const PolicyDecision& without = e.evaluate(ev(2, C::FILE_READ, "/a"));
  EXPECT_EQ(with.event.details.get(), (json{{"egress_bytes", 10}}));
  // An event given no details still reads as an empty object.
  EXPECT_TRUE(without.event.details->is_object());
  EXPECT_TRUE(without.event.details->empty());
  EXPECT_EQ(without.event.to_event(), ev(2, C::FILE_READ, "/a"));
}

// Enough decisions to fill the small chunks of the log and several full-size ones, with more
// distinct targets than the evaluator remembers, so shared and unshared targets both occur.
TEST(DecisionLog, ReferencesAndOrderHoldAsTheLogGrows) {
  constexpr int kCount = 60'000;
  auto evaluator = std::make_unique<PolicyEvaluator>(PolicyTemplates::web_scrape());
  const auto target = [](int i) { return "/tmp/f" + std::to_string(i % 1000); };
  const PolicyDecision& first = evaluator->evaluate(ev(0, C::FILE_WRITE, target(0)));
  for (int i = 1; i < kCount; ++i) evaluator->evaluate(ev(i, C::FILE_WRITE, target(i)));

  const DecisionLog& log = evaluator->event_log();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(&log.front(), &first);
  EXPECT_EQ(first.event.target, "/tmp/f0");
  int i = 0;
  for (const PolicyDecision& d : log) {
    if (d.event.timestamp != i || d.event.target != target(i) || &log[i] != &d) {
      FAIL() << "decision " << i << " reads " << d.event.timestamp << " " << d.event.target;
    }
    ++i;
  }
  EXPECT_EQ(i, kCount);

  // Copies own their texts: they outlive the evaluator, and a copied log is independent.
  const DecisionLog copy = log;
  const PolicyDecision kept = log[kCount - 1];
  evaluator.reset();
  EXPECT_EQ(kept.event.target, target(kCount - 1));
  EXPECT_EQ(kept.rule_matched, "Allow writes only to /tmp");
  EXPECT_EQ(copy.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(copy.back().event.target, target(kCount - 1));
}

TEST(SharedText, ValueSemantics) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  SharedText a("reason");
  SharedText b = a;
  EXPECT_TRUE(b.shares_buffer_with(a));
  EXPECT_EQ(b, "reason");
  a = SharedText("other");
  EXPECT_EQ(b, "reason");
  EXPECT_EQ(a, SharedText("other"));
  EXPECT_EQ(json(b), "reason");
  EXPECT_EQ(std::string(SharedText(std::string("with\0nul", 8)).view()),
            std::string("with\0nul", 8));
}

}  // namespace
}  // namespace zelto::policy
