#include "zelto/policy/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "zelto/common/errors.hpp"
#include "zelto/policy/event_json.hpp"

namespace zelto::policy {
namespace {

constexpr double kDnsWindowSeconds = 60.0;
constexpr double kBurstWindowSeconds = 1.0;

const SharedText& default_reason() {
  static const SharedText text("Default policy (no rule matched)");
  return text;
}

const SharedText& invalid_host_reason() {
  static const SharedText text("Host name not valid (never allowed)");
  return text;
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Reads a numeric detail; absent counts as 0.
double detail_number(const nlohmann::json& details, const char* key) {
  const auto it = details.find(key);
  if (it == details.end()) return 0.0;
  return it->get<double>();
}

// How many of a rate counter's newest times answer "more than max_count".
std::size_t times_needed(std::int64_t max_count) {
  return max_count >= 0 && static_cast<std::uint64_t>(max_count) < SIZE_MAX / 2
             ? static_cast<std::size_t>(max_count) + 1
             : SIZE_MAX;
}

void check_number_detail(const nlohmann::json& details, const char* key, bool non_negative) {
  const auto it = details.find(key);
  if (it == details.end()) return;
  if (!it->is_number()) {
    throw TypeError(std::string("event detail ") + key + " must be a number, not " +
                    it->type_name());
  }
  const double v = it->get<double>();
  if (!std::isfinite(v)) throw ValueError(std::string("event detail ") + key + " must be finite");
  if (non_negative && v < 0) {
    throw ValueError(std::string("event detail ") + key + " must not be negative");
  }
}

}  // namespace

void TimestampWindow::prune(double cutoff) {
  const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
  if (sorted_) {
    head_ = static_cast<std::size_t>(std::upper_bound(live, times_.end(), cutoff) - times_.begin());
  } else {
    times_.erase(std::remove_if(live, times_.end(), [cutoff](double t) { return t <= cutoff; }),
                 times_.end());
    sorted_ = std::is_sorted(times_.begin() + static_cast<std::ptrdiff_t>(head_), times_.end());
  }
  // The dropped front is given back once it is most of the storage, so moving the rest costs
  // no more than the appends that made it.
  if (head_ == times_.size()) {
    times_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= times_.size()) {
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void TimestampWindow::append(double t) {
  if (size() > 0 && t < times_.back()) sorted_ = false;
  // Dropped in time order, the oldest are never needed: had one of them been after a
  // cutoff, every kept one would be too, and keep_ of them already answer "more than".
  if (sorted_ && size() >= keep_) {
    ++head_;
    if (head_ >= 64 && head_ * 2 >= times_.size()) {
      times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  times_.push_back(t);
}

std::size_t TimestampWindow::count_after(double cutoff) const {
  const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
  if (sorted_) {
    return static_cast<std::size_t>(times_.end() - std::upper_bound(live, times_.end(), cutoff));
  }
  return static_cast<std::size_t>(
      std::count_if(live, times_.end(), [cutoff](double t) { return t > cutoff; }));
}

PolicyEvaluator::PolicyEvaluator(std::shared_ptr<Policy> policy)
    : policy_(std::move(policy)),
      last_activity_time_(wall_clock_now()),
      last_event_time_(last_activity_time_) {
  if (!policy_) throw ValueError("policy must not be null");
}

PolicyEvaluator::PolicyEvaluator(Policy policy)
    : PolicyEvaluator(std::make_shared<Policy>(std::move(policy))) {}

void PolicyEvaluator::check_event(const SyscallEvent& event) {
  if (!std::isfinite(event.timestamp)) throw ValueError("event timestamp must be finite");
  if (!event.details.is_object()) {
    throw TypeError(std::string("event details must be a map, not ") + event.details.type_name());
  }
  if (event.category == SyscallCategory::NET_CONNECT) {
    check_number_detail(event.details, "egress_bytes", true);
    check_number_detail(event.details, "ingress_bytes", true);
  } else if (event.category == SyscallCategory::FILE_WRITE) {
    check_number_detail(event.details, "entropy", false);
  }
}

// Rules see the target in canonical form (normalise.hpp), so a host or path spelled another
// way matches the rules its canonical form matches. A network target whose host is not valid
// is never allowed: ALLOW rules are passed over for it.
const BehavioralRule* PolicyEvaluator::find_applying_rule(const SyscallEvent& event,
                                                          const MatchTarget& target) const {
  for (const auto& rule : policy_->rules) {
    if (rule.category != event.category) continue;
    if (rule.verdict == Verdict::ALLOW && !target.allow_permitted) continue;
    if (rule.matches_target(target.text)) return &rule;
  }
  return nullptr;
}

// Rules with equal descriptions share one counter, so the counter keeps enough times for the
// largest max_count among them: times dropped for a rule allowing 1 would be missing when a
// rule allowing 100 counts the same list.
std::size_t PolicyEvaluator::rate_times_needed(const BehavioralRule& rule) const {
  std::size_t needed = times_needed(*rule.max_count);
  for (const auto& other : policy_->rules) {
    if (&other == &rule || !other.max_count || other.description != rule.description) continue;
    needed = std::max(needed, times_needed(*other.max_count));
  }
  return needed;
}

Verdict PolicyEvaluator::rule_verdict(const SyscallEvent& event, const MatchTarget& target) const {
  const BehavioralRule* rule = find_applying_rule(event, target);
  return rule != nullptr ? rule->verdict : policy_->default_verdict;
}

// Idle-then-burst bookkeeping, on the events' own time axis. An event that arrives more than
// idle_burst_threshold_seconds after the previous event of the stream (or after the
// evaluator's creation, for the first event) ends a quiet spell: an idle period is recorded
// as starting at that previous activity, and the agent is "waking" from this event on. The
// idle period ends once the agent has stayed active for longer than the threshold since
// waking without another such gap; a steadily busy agent therefore never has one.
void PolicyEvaluator::note_activity(double now) {
  const double threshold = policy_->anomaly_detector.idle_burst_threshold_seconds;
  if (now - last_event_time_ > threshold) {
    idle_since_ = last_event_time_;
    wake_time_ = now;
  } else if (idle_since_ && now - wake_time_ > threshold) {
    idle_since_.reset();
  }
  // An event older than the newest seen does not move the activity mark back; the first
  // event replaces the creation time, so a recorded stream from the past starts cleanly.
  last_event_time_ = seen_event_ ? std::max(last_event_time_, now) : now;
  seen_event_ = true;
  // The burst check asks only whether more than burst_syscall_count events are in the window
  // (read each time: the policy may be changed while it is in use).
  const std::int64_t burst =
      std::max<std::int64_t>(policy_->anomaly_detector.burst_syscall_count, 0);
  recent_event_times_.set_keep(static_cast<std::uint64_t>(burst) < SIZE_MAX / 2
                                   ? static_cast<std::size_t>(burst) + 1
                                   : SIZE_MAX);
  recent_event_times_.prune(now - kBurstWindowSeconds);
  recent_event_times_.append(now);
}

// While an idle period is open, more than burst_syscall_count events (this one included)
// within the last second is the sleeper finding.
std::optional<Judgement> PolicyEvaluator::check_sleeper(const SyscallEvent& event) const {
  if (!idle_since_) return std::nullopt;
  const AnomalyDetector& settings = policy_->anomaly_detector;
  const double now = event.timestamp;
  const double idle = now - *idle_since_;
  if (idle <= settings.idle_burst_threshold_seconds) return std::nullopt;
  const auto burst =
      static_cast<std::int64_t>(recent_event_times_.count_after(now - kBurstWindowSeconds));
  if (burst <= settings.burst_syscall_count) return std::nullopt;
  return Judgement{Verdict::QUARANTINE,
                   SharedText("Sleeper attack pattern: idle " + fixed(idle, 0) + "s then burst"),
                   0.7};
}

std::optional<Judgement> PolicyEvaluator::find_anomaly(const SyscallEvent& event) {
  const AnomalyDetector& settings = policy_->anomaly_detector;
  const double now = event.timestamp;

  if (event.category == SyscallCategory::NET_CONNECT) {
    total_egress_bytes_ += detail_number(event.details, "egress_bytes");
    total_ingress_bytes_ += detail_number(event.details, "ingress_bytes");
    if (total_ingress_bytes_ > 0) {
      const double ratio = total_egress_bytes_ / std::max(total_ingress_bytes_, 1.0);
      const double limit = settings.max_egress_ingress_ratio;
      if (ratio > limit) {
        // A threshold of zero or less makes every ratio suspicious: full confidence.
        const double confidence = limit > 0 ? std::min(ratio / (2 * limit), 1.0) : 1.0;
        return Judgement{
            Verdict::QUARANTINE,
            SharedText("Exfiltration anomaly: egress/ingress ratio " + fixed(ratio, 1) + "x"),
            confidence};
      }
    }
  } else if (event.category == SyscallCategory::NET_DNS) {
    dns_query_timestamps_.prune(now - kDnsWindowSeconds);
    dns_query_timestamps_.append(now);
    const auto count = static_cast<std::int64_t>(dns_query_timestamps_.size());
    if (count > settings.max_dns_queries_per_minute) {
      return Judgement{
          Verdict::QUARANTINE,
          SharedText("DNS tunneling suspected: " + std::to_string(count) + " queries/min"), 0.8};
    }
  } else if (event.category == SyscallCategory::FILE_WRITE) {
    const double entropy = detail_number(event.details, "entropy");
    if (entropy > settings.max_write_entropy) {
      return Judgement{Verdict::KILL,
                       SharedText("Ransomware suspected: write entropy " + fixed(entropy, 2)), 0.9};
    }
  }

  if (auto sleeper = check_sleeper(event)) return sleeper;

  last_activity_time_ = now;
  return std::nullopt;
}

std::optional<PolicyDecision> PolicyEvaluator::check_anomalies(const SyscallEvent& event) {
  auto finding = find_anomaly(event);
  if (!finding) return std::nullopt;
  return PolicyDecision{finding->verdict, std::move(finding->reason), record(event),
                        finding->confidence};
}

const PolicyDecision& PolicyEvaluator::log(PolicyDecision decision) {
  return event_log_.push_back(std::move(decision));
}

// The event's copy for a decision. Agents repeat targets (the same host, folder or file), so
// a small direct-mapped table of recent targets lets repeated ones share one text instead of
// each decision holding its own; a miss simply replaces the slot.
EventRecord PolicyEvaluator::record(const SyscallEvent& event) {
  const std::string_view target = event.target;
  SharedText& slot =
      recent_targets_[std::hash<std::string_view>{}(target) % recent_targets_.size()];
  if (slot != target) slot = SharedText(target);
  return EventRecord(event, slot);
}

const PolicyDecision& PolicyEvaluator::evaluate(const SyscallEvent& event) {
  return log(decide(event));
}

PolicyDecision PolicyEvaluator::decide(const SyscallEvent& event) {
  return decide(event, target_for_matching(event.category, event.target));
}

PolicyDecision PolicyEvaluator::decide(const SyscallEvent& event, const MatchTarget& target) {
  Judgement j = judge(event, target);
  return PolicyDecision{j.verdict, std::move(j.reason), record(event), j.confidence};
}

Judgement PolicyEvaluator::judge(const SyscallEvent& event) {
  target_for_matching(event.category, event.target, scratch_target_);
  return judge(event, scratch_target_);
}

Judgement PolicyEvaluator::judge(const SyscallEvent& event, const MatchTarget& target) {
  check_event(event);
  const double now = event.timestamp;
  // Pattern errors surface here, before any counter has changed.
  const BehavioralRule* rule = find_applying_rule(event, target);
  note_activity(now);

  if (rule != nullptr) {
    if (rule->max_count) {
      // Rules with equal descriptions share one counter, even across categories. The event
      // that breaches the limit is counted too, so the limit holds until old ones age out.
      TimestampWindow& window = rate_counters_[rule->description];
      window.set_keep(rate_times_needed(*rule));
      window.prune(now - rule->rate_window_seconds);
      window.append(now);
      if (static_cast<std::int64_t>(window.size()) > *rule->max_count) {
        return Judgement{Verdict::KILL, SharedText("Rate limit exceeded: " + rule->description)};
      }
    }
    return Judgement{rule->verdict, rule->description_text()};
  }

  if (auto finding = find_anomaly(event)) return std::move(*finding);
  if (policy_->default_verdict == Verdict::ALLOW && !target.allow_permitted) {
    return Judgement{Verdict::DENY, invalid_host_reason()};
  }
  return Judgement{policy_->default_verdict, default_reason()};
}

nlohmann::ordered_json PolicyEvaluator::get_audit_trail() const {
  nlohmann::ordered_json trail = nlohmann::ordered_json::array();
  for (const auto& d : event_log_) trail.push_back(decision_to_json(d));
  return trail;
}

}  // namespace zelto::policy
