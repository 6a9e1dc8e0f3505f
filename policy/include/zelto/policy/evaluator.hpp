// PolicyEvaluator judges one stream of agent events against one policy: the first applying
// rule decides (with its rate limit), then the anomaly checks, then the default verdict.
// Rules are searched in the target's canonical form (normalise.hpp: hosts and paths written
// any other way mean the same), and a network target whose host is not valid is never
// allowed; decisions keep the target as the event wrote it.
//
// Ownership: the evaluator shares ownership of its policy, so the policy lives as long as
// the evaluator; changes the caller makes to that policy are seen by later evaluations.
// The evaluator owns its decision log and counters. Not thread-safe: one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelto/policy/decision_log.hpp"
#include "zelto/policy/model.hpp"
#include "zelto/policy/normalise.hpp"

namespace zelto::policy {

// Timestamps in arrival order with pruning to a window. Events normally arrive in time
// order, so pruning drops from the front; once an older event has arrived out of order the
// whole list is filtered, keeping order. The storage is reused as the window moves, so a
// steady stream of events allocates nothing.
class TimestampWindow {
 public:
  // Keeps at most the newest `keep` timestamps while they arrive in time order: enough to tell
  // whether more than keep - 1 lie after a cutoff, in bounded memory however busy the stream.
  // Counts of at most keep - 1 stay exact. Unlimited unless set.
  void set_keep(std::size_t keep) { keep_ = keep; }
  // Drops every timestamp not strictly greater than `cutoff`.
  void prune(double cutoff);
  void append(double t);
  std::size_t size() const { return times_.size() - head_; }
  // How many timestamps are strictly greater than `cutoff`.
  std::size_t count_after(double cutoff) const;

 private:
  std::vector<double> times_;  // the window is times_[head_, end)
  std::size_t head_ = 0;
  std::size_t keep_ = SIZE_MAX;
  bool sorted_ = true;
};

// What the evaluator decides for one event, without the copy of the event a logged decision
// keeps: for callers that print or count verdicts as they go.
struct Judgement {
  Verdict verdict = Verdict::DENY;
  SharedText reason;  // the rule's description, the default's or an anomaly finding's text
  double confidence = 1.0;
};

class PolicyEvaluator {
 public:
  explicit PolicyEvaluator(std::shared_ptr<Policy> policy);
  // Convenience: the evaluator keeps its own copy of `policy`.
  explicit PolicyEvaluator(Policy policy);

  // Judges `event` and returns the decision, which is also appended to the log. The
  // reference stays valid for the evaluator's life (the log never moves its elements).
  // Logged decisions share their reason texts and, for targets seen recently, their target
  // texts, so a long stream costs little memory per decision.
  //
  // The event is checked before any counter changes: a timestamp that is not finite, details
  // that are not an object, or a detail the checks read ("egress_bytes", "ingress_bytes" of
  // a connection, "entropy" of a write) that is not a finite number, or a byte count below
  // zero, raises zelto::TypeError or zelto::ValueError and leaves the evaluator unchanged.
  // A malformed rule pattern raises zelto::RegexError, also with nothing changed.
  const PolicyDecision& evaluate(const SyscallEvent& event);

  // Judges `event` exactly as evaluate() does (every counter moves the same way) but logs
  // nothing: for long-lived callers that keep their own bounded record of decisions.
  PolicyDecision decide(const SyscallEvent& event);
  // The same with the event's canonical target already worked out: `target` must be
  // target_for_matching(event.category, event.target) (callers that needed it anyway save the
  // work of a second normalisation).
  PolicyDecision decide(const SyscallEvent& event, const MatchTarget& target);

  // Judges `event` exactly as decide() does, without the decision's copy of the event and
  // creation time: the fast path of a caller that writes each verdict out at once.
  Judgement judge(const SyscallEvent& event);
  Judgement judge(const SyscallEvent& event, const MatchTarget& target);

  // The verdict of the first rule that applies to `event` (`target` as for decide()), or the
  // policy's default verdict: what the rules alone say, with no counter moved and nothing
  // logged. Not a judgement of the event (rate limits and anomaly checks are not asked).
  Verdict rule_verdict(const SyscallEvent& event, const MatchTarget& target) const;

  // The anomaly checks for an event no rule applied to: exfiltration, DNS tunnelling,
  // ransomware writes and idle-then-burst. Returns a finding or nothing; logs nothing.
  std::optional<PolicyDecision> check_anomalies(const SyscallEvent& event);

  // One ordered map per logged decision: timestamp, verdict, rule, category, target,
  // confidence. A fresh array every call.
  nlohmann::ordered_json get_audit_trail() const;

  const Policy& policy() const { return *policy_; }
  const DecisionLog& event_log() const { return event_log_; }
  const std::unordered_map<std::string, TimestampWindow>& rate_counters() const {
    return rate_counters_;
  }
  double total_ingress_bytes() const { return total_ingress_bytes_; }
  double total_egress_bytes() const { return total_egress_bytes_; }
  const TimestampWindow& dns_query_timestamps() const { return dns_query_timestamps_; }
  double last_activity_time() const { return last_activity_time_; }
  std::optional<double> idle_since() const { return idle_since_; }

 private:
  static void check_event(const SyscallEvent& event);
  const BehavioralRule* find_applying_rule(const SyscallEvent& event,
                                           const MatchTarget& target) const;
  std::size_t rate_times_needed(const BehavioralRule& rule) const;
  void note_activity(double now);
  std::optional<Judgement> find_anomaly(const SyscallEvent& event);
  std::optional<Judgement> check_sleeper(const SyscallEvent& event) const;
  const PolicyDecision& log(PolicyDecision decision);
  EventRecord record(const SyscallEvent& event);

  std::shared_ptr<Policy> policy_;
  DecisionLog event_log_;
  // The canonical target of the event judge(event) is working on; kept to reuse its buffer.
  MatchTarget scratch_target_;
  // Targets of recent events, by hash: an event whose target is here shares its text.
  std::array<SharedText, 256> recent_targets_;
  std::unordered_map<std::string, TimestampWindow> rate_counters_;
  double total_ingress_bytes_ = 0;
  double total_egress_bytes_ = 0;
  TimestampWindow dns_query_timestamps_;
  double last_activity_time_;
  std::optional<double> idle_since_;

  // Activity of the whole stream, for the idle-then-burst check (every judged event, not
  // only those that reach the anomaly checks, so a busy agent whose actions all match
  // rules never looks idle).
  double last_event_time_;
  bool seen_event_ = false;
  double wake_time_ = 0.0;
  TimestampWindow recent_event_times_;
};

}  // namespace zelto::policy
