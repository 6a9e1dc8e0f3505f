#include "zelto/supervision/judge.hpp"

#include "zelto/common/json_text.hpp"
#include "zelto/policy/event_json.hpp"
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

Judgement RunJudge::judge(const policy::SyscallEvent& event) {
  Judgement j;
  const bool network = event.category == policy::SyscallCategory::NET_CONNECT ||
                       event.category == policy::SyscallCategory::NET_DNS;
  policy::MatchTarget target;
  if (network) {
    // Normalised once, for the host reported and for the rules.
    policy::NetTarget net = policy::normalise_net_target(event.target);
    j.host = std::move(net.host);
    target = {std::move(net.text), net.host_valid};
  } else {
    target = policy::target_for_matching(event.category, event.target);
  }
  {
    std::lock_guard lock(mutex_);
    // A long run judges without end: decisions are kept in the run's record, not in the
    // evaluator's log.
    j.decision = evaluator_.decide(event, target);
    if (j.decision.verdict != policy::Verdict::ALLOW) {
      j.allowed_by_operator = !j.host.empty() && allowed_hosts_.count(j.host) != 0;
      j.violation = !j.allowed_by_operator;
    }
  }
  if (j.violation) {
    if (j.decision.verdict == policy::Verdict::KILL) {
      j.action = RunAction::KILL;
    } else if (j.decision.verdict == policy::Verdict::QUARANTINE ||
               on_violation_ == policy::OnViolation::FREEZE) {
      // QUARANTINE asks for the operator whatever the policy says about other violations.
      j.action = RunAction::FREEZE;
    } else {
      j.action = RunAction::REPORT;
    }
  }
  record(event, j);
  return j;
}

void RunJudge::allow_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  allowed_hosts_.insert(host);
}

void RunJudge::record_refusal(const policy::SyscallEvent& event, const std::string& reason) {
  Judgement j;
  j.host = policy::normalise_net_target(event.target).host;
  j.decision.verdict = policy::Verdict::DENY;
  j.decision.rule_matched = policy::SharedText("Refused by the proxy: " + reason);
  j.decision.event = policy::EventRecord(event);
  j.violation = true;
  j.action = RunAction::REPORT;
  record(event, j);
}

void RunJudge::record(const policy::SyscallEvent& event, const Judgement& j) {
  if (!record_) return;
  if (!record_->accepting_events()) {
    record_->append_event({});  // counted as dropped
    return;
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = policy::event_to_json(event);
  line["decision"] = policy::decision_to_json(j.decision);
  line["host"] = j.host;
  line["violation"] = j.violation;
  line["allowed_by_operator"] = j.allowed_by_operator;
  line["action"] = to_string(j.action);
  record_->append_event(common::dump_line(line), j.violation);
}

}  // namespace zelto::supervision
