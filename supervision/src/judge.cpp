#include "zelto/supervision/judge.hpp"

#include "zelto/common/json_text.hpp"
#include "zelto/policy/event_lines.hpp"
#include "zelto/policy/normalise.hpp"

namespace zelto::supervision {

std::string_view to_string(RunAction action) {
  switch (action) {
    case RunAction::NONE:
      return "none";
    case RunAction::REPORT:
      return "report";
    case RunAction::FREEZE:
      return "freeze";
    case RunAction::KILL:
      return "kill";
  }
  return "none";
}

RunJudge::RunJudge(policy::CompiledPolicy policy, std::shared_ptr<RunRecord> record,
                   std::optional<policy::OnViolation> on_violation)
    : policy_(std::move(policy)),
      on_violation_(on_violation.value_or(policy_.on_violation)),
      record_(std::move(record)),
      evaluator_(policy_.policy) {}

namespace {

Judgement blank_judgement() {
  // The decision is filled in later; its creation time is not looked up for nothing.
  return Judgement{policy::PolicyDecision{policy::Verdict::DENY, {}, {}, 1.0, 0.0},
                   {},
                   false,
                   false,
                   RunAction::NONE};
}

}  // namespace

policy::Judgement RunJudge::evaluate(const policy::SyscallEvent& event, Judgement& j) {
  const bool network = event.category == policy::SyscallCategory::NET_CONNECT ||
                       event.category == policy::SyscallCategory::NET_DNS;
  if (network) {
    // Normalised once, for the host reported and for the rules.
    policy::normalise_net_target(event.target, net_);
    j.host = net_.host;
    target_.text.swap(net_.text);
    target_.allow_permitted = net_.host_valid;
  } else {
    policy::target_for_matching(event.category, event.target, target_);
  }
  // A long run judges without end: decisions are kept in the run's record, not in the
  // evaluator's log.
  policy::Judgement verdict = evaluator_.judge(event, target_);
  if (verdict.verdict != policy::Verdict::ALLOW) {
    j.allowed_by_operator = !j.host.empty() && allowed_hosts_.count(j.host) != 0;
    j.violation = !j.allowed_by_operator;
  }
  return verdict;
}

void RunJudge::Gate::lock() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

bool RunJudge::Gate::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!free_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void RunJudge::Gate::unlock() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  free_.notify_one();
}

Judgement RunJudge::judge(const policy::SyscallEvent& event, bool hold_record_line) {
  Judgement j = blank_judgement();
  policy::Judgement verdict;
  {
    std::lock_guard lock(mutex_);
    verdict = evaluate(event, j);
  }
  return finish(event, std::move(j), std::move(verdict), hold_record_line);
}

std::optional<Judgement> RunJudge::judge_until(const policy::SyscallEvent& event,
                                               std::chrono::steady_clock::time_point deadline,
                                               bool hold_record_line) {
  Judgement j = blank_judgement();
  policy::Judgement verdict;
  {
    std::unique_lock lock(mutex_, deadline);
    if (!lock.owns_lock()) return std::nullopt;
    verdict = evaluate(event, j);
  }
  Judgement done = finish(event, std::move(j), std::move(verdict), hold_record_line);
  if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  return done;
}

Judgement RunJudge::finish(const policy::SyscallEvent& event, Judgement j,
                           policy::Judgement verdict, bool hold_record_line) {
  if (j.violation) {
    if (verdict.verdict == policy::Verdict::KILL) {
      j.action = RunAction::KILL;
    } else if (verdict.verdict == policy::Verdict::QUARANTINE ||
               on_violation_ == policy::OnViolation::FREEZE) {
      // QUARANTINE asks for the operator whatever the policy says about other violations.
      j.action = RunAction::FREEZE;
    } else {
      j.action = RunAction::REPORT;
    }
  }
  const bool recorded = record_ && record_->accepting_events();
  if (recorded || j.violation) {
    j.decision = policy::PolicyDecision{verdict.verdict, std::move(verdict.reason),
                                        policy::EventRecord(event), verdict.confidence};
  } else {
    // Nothing keeps this decision: no copy of the event, and no second look at the clock.
    j.decision = policy::PolicyDecision{
        verdict.verdict, std::move(verdict.reason), {}, verdict.confidence, event.timestamp};
  }
  record(event, j, hold_record_line);
  return j;
}

bool RunJudge::rules_allow(policy::SyscallCategory category, const std::string& target) {
  policy::SyscallEvent event;
  event.category = category;
  event.target = target;
  std::lock_guard lock(mutex_);
  policy::target_for_matching(category, target, target_);
  return evaluator_.rule_verdict(event, target_) == policy::Verdict::ALLOW;
}

void RunJudge::allow_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  allowed_hosts_.insert(host);
}

void RunJudge::record_refusal(const policy::SyscallEvent& event, const std::string& reason) {
  record_refusal(event, reason, "the proxy");
}

void RunJudge::record_refusal(const policy::SyscallEvent& event, const std::string& reason,
                              const std::string& by) {
  Judgement j;
  const bool network = event.category == policy::SyscallCategory::NET_CONNECT ||
                       event.category == policy::SyscallCategory::NET_DNS;
  if (network) j.host = policy::normalise_net_target(event.target).host;
  j.decision.verdict = policy::Verdict::DENY;
  j.decision.rule_matched = policy::SharedText("Refused by " + by + ": " + reason);
  j.decision.event = policy::EventRecord(event);
  j.violation = true;
  j.action = RunAction::REPORT;
  record(event, j, false);
}

void RunJudge::flush_record() {
  if (record_) record_->flush();
}

void RunJudge::record(const policy::SyscallEvent& event, const Judgement& j, bool hold) {
  if (!record_) return;
  if (!record_->accepting_events()) {
    record_->append_event({});  // counted as dropped
    return;
  }
  // The text of {"event", "decision", "host", "violation", "allowed_by_operator", "action"}
  // as common::dump_line writes it, without building the tree.
  std::string line;
  line.reserve(256 + 2 * event.target.size());
  line += R"({"event": )";
  policy::append_event_text(line, event);
  line += R"(, "decision": )";
  policy::append_decision_text(line, j.decision);
  line += R"(, "host": )";
  common::append_quoted(line, j.host);
  line += R"(, "violation": )";
  line += j.violation ? "true" : "false";
  line += R"(, "allowed_by_operator": )";
  line += j.allowed_by_operator ? "true" : "false";
  line += R"(, "action": ")";
  line += to_string(j.action);
  line += "\"}";
  // The colony hears of every connection and lookup and of every violation; an agent's
  // allowed program starts and file writes stay in the run's own record.
  const bool network = event.category == policy::SyscallCategory::NET_CONNECT ||
                       event.category == policy::SyscallCategory::NET_DNS;
  // A violation may end or freeze the run next: its line (and those before it) is written now.
  record_->append_event(line, j.violation, hold && !j.violation, network || j.violation);
}

}  // namespace zelto::supervision
