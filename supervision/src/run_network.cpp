// A supervised run's network, as its judging proxy and resolver see it: every connection and
// lookup is judged by the run's RunJudge, shown in the run's live table and lines, and
// answered as the verdict and the policy say; connections held for the operator wait here
// for the answer.
#include "run_network.hpp"

#include <signal.h>

#include <algorithm>

#include "judging_proxy.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/policy/event_json.hpp"
#include "zelto/policy/normalise.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::supervision {

namespace {

constexpr const char* kZelto = "[ZELTO] ";

// Gives the `via` value of an evaluator event and the `kind` of a live-table row; a value outside
// the four listed kinds also reads as "http".
std::string_view kind_text(NetworkRequest::Kind kind) {
  switch (kind) {
    case NetworkRequest::Kind::HTTP:
      return "http";
    case NetworkRequest::Kind::CONNECT:
      return "connect";
    case NetworkRequest::Kind::SOCKS5:
      return "socks5";
    case NetworkRequest::Kind::DNS:
      return "dns";
  }
  return "http";
}

bool is_lookup(const NetworkRequest& r) {
  return r.kind == NetworkRequest::Kind::DNS;
}

// The live table's category for a request: the policy's name for a DNS lookup or for a connection,
// picked by `is_lookup`.
std::string category_text(const NetworkRequest& r) {
  return std::string(policy::to_string(is_lookup(r) ? policy::SyscallCategory::NET_DNS
                                                    : policy::SyscallCategory::NET_CONNECT));
}

// "host:port" as the lines show a connection; the name alone for a lookup.
std::string place(const NetworkRequest& r) {
  if (is_lookup(r)) return r.host;
  // An address with a colon is an IPv6 literal and is bracketed so the port stays readable: host
  // "::1", port 443 gives "[::1]:443"; "example.org", port 80 gives "example.org:80".
  return (r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host) + ":" +
         std::to_string(r.port);
}

// Empty when the decision names no rule; the live row and the refusal text then show nothing for
// it.
std::string rule_text(const policy::PolicyDecision& d) {
  return d.rule_matched ? d.rule_matched->str() : std::string();
}

}  // namespace

RunSession::Network::Network(RunSession& session) : session_(session) {}

// The evaluator judges the URL as target, stamped now and with the run's pid; details hold the
// proxy kind, then the record type for a lookup, or the port and any HTTP method for a connection.
policy::SyscallEvent RunSession::Network::event_for(const NetworkRequest& r) const {
  policy::SyscallEvent event;
  event.timestamp = common::now_seconds();
  event.category =
      is_lookup(r) ? policy::SyscallCategory::NET_DNS : policy::SyscallCategory::NET_CONNECT;
  event.target = r.url;
  event.pid = session_.pid();
  event.details = nlohmann::json::object();
  event.details["via"] = kind_text(r.kind);
  if (is_lookup(r)) {
    event.details["type"] = r.dns_type;
  } else {
    event.details["port"] = r.port;
    if (!r.method.empty()) event.details["method"] = r.method;
  }
  return event;
}

// Every request ends in exactly one call of `decide`: at once when allowed or refused, after a
// kill when the run is not stopped later, or through the operator's answer when the connection is
// held.
void RunSession::Network::judge(const NetworkRequest& r,
                                std::function<void(NetworkAnswer)> decide) {
  RunSession& s = session_;
  LiveEvent live;
  live.id = r.id;
  live.time = s.elapsed();
  live.kind = kind_text(r.kind);
  live.target = common::sanitize_utf8(r.url);
  live.host = common::sanitize_utf8(r.host);
  live.category = category_text(r);

  Judgement j;
  // With no judge, every request is allowed and counted under a rule text that says so.
  if (s.judge_) {
    try {
      j = s.judge_->judge(event_for(r));
    } catch (const std::exception& e) {
      // A deny is always safe.
      j.violation = true;
      j.action = RunAction::REPORT;
      j.decision.verdict = policy::Verdict::DENY;
      j.decision.rule_matched = policy::SharedText(std::string("cannot be judged: ") + e.what());
      j.host = r.host;
    }
  } else {
    j.decision.verdict = policy::Verdict::ALLOW;
    j.decision.rule_matched = policy::SharedText("No policy: nothing is judged");
  }
  live.verdict = std::string(policy::to_string(j.decision.verdict));
  live.rule = common::sanitize_utf8(rule_text(j.decision));

  // The allowed path counts the request, adds its row and, for connections only, writes a line;
  // `decide` runs after the block, outside the mutex.
  if (!j.violation) {
    {
      // Declared before the lock, so its destructor runs after the mutex is released.
      DeliverOnExit deliver_lines{&s};
      std::lock_guard lock(s.mutex_);
      live.state = is_lookup(r) ? "answered" : "allowed";
      if (j.allowed_by_operator) live.state += " by operator";
      ++s.totals_.judged;
      ++s.totals_.allowed;
      if (is_lookup(r)) ++s.totals_.lookups;
      s.add_event(std::move(live));
      if (!is_lookup(r)) {
        s.append_line(std::string(kZelto) + "Connection allowed: " + common::sanitize_utf8(r.url));
      }
    }
    return decide({true, ""});
  }

  // The host the judgement names is preferred over the request's own for the violation, the lines
  // and the question.
  const std::string host = j.host.empty() ? r.host : j.host;
  // Only connections can wait for the operator; a lookup under a freeze action is refused like any
  // other.
  const bool hold = j.action == RunAction::FREEZE && !is_lookup(r);
  const std::string refusal = "not allowed by the run's policy (" + live.rule + ")";
  {
    DeliverOnExit deliver_lines{&s};
    std::lock_guard lock(s.mutex_);
    Violation v;
    v.time = s.elapsed();
    v.type = "network";
    v.description = "Unauthorized network access: " + common::sanitize_utf8(host);
    // Only a kill is rated high; report and freeze violations are medium.
    v.severity = j.action == RunAction::KILL ? "high" : "medium";
    const std::uint64_t id = s.add_violation(std::move(v));
    ++s.totals_.judged;
    if (is_lookup(r)) ++s.totals_.lookups;
    const std::string rule = live.rule;
    live.state = hold ? "waiting" : "refused";
    // A held connection is not counted as refused here; `take_question` counts it as allowed or
    // refused when it is answered.
    if (!hold) ++s.totals_.refused;
    s.add_event(std::move(live));
    const std::string what = is_lookup(r) ? "lookup refused"
                             : hold       ? "connection held"
                                          : "connection refused";
    s.append_line(std::string(kZelto) + "VIOLATION: Unauthorized access to " +
                  common::sanitize_utf8(host) + " (" + what + ")");
    if (hold) {
      Question q;
      q.request = r.id;
      q.violation = id;
      q.host = host;
      q.rule = rule;
      // The answer callback keeps its own copy of `decide`, so the proxy's continuation outlives
      // this call while the question waits.
      q.answer = [decide](bool allowed, const std::string& reason) { decide({allowed, reason}); };
      s.questions_.push_back(std::move(q));
      s.append_line(
          std::string(kZelto) + "Connection to " + common::sanitize_utf8(place(r)) +
          " waits for your answer: allow it once, allow the host for the run, allow "
          "and save it to the policy, or deny it (refused without an answer in " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(s.options_.answer_timeout).count()) +
          " s)");
    }
  }
  const bool kill = j.action == RunAction::KILL;
  // An ordinary refusal is sent before `act_on`; a held one waits for its answer and a killed one
  // is answered below.
  if (!hold && !kill) decide({false, refusal});
  // After the lines are out, so the operator sees the violation before the run stops.
  const bool deferred = s.act_on(j.action, common::sanitize_utf8(host));
  // A kill comes before the refusal, so the agent does not go on past it; one that waits for
  // the launch to come back leaves the connection waiting (it ends with the run).
  if (kill && !deferred) decide({false, refusal});
  // An operator who answered between the question and the freeze found nothing to resume.
  if (hold) s.resume_when_answered();
}

bool RunSession::Network::internal_address_allowed(const NetworkRequest&,
                                                   const boost::asio::ip::address& address) {
  // An internal address passes only when its text form was recorded in `named_addresses_`; the
  // request itself is not consulted.
  return session_.named_addresses_.count(address.to_string()) != 0;
}

// Called for a request the proxy refused on its own; the judge records the refusal before the
// mutex is taken.
void RunSession::Network::refused(const NetworkRequest& r, const std::string& reason) {
  RunSession& s = session_;
  if (s.judge_) s.judge_->record_refusal(event_for(r), reason);
  DeliverOnExit deliver_lines{&s};
  std::lock_guard lock(s.mutex_);
  Violation v;
  v.time = s.elapsed();
  v.type = "network";
  // No "access:" in the text: allowing the host would not make this connection acceptable.
  v.description = (is_lookup(r) ? "Lookup of " : "Connection to ") +
                  common::sanitize_utf8(place(r)) + " refused: " + common::sanitize_utf8(reason);
  v.severity = "high";
  s.add_violation(std::move(v));
  // A request already in the live table has its row turned to refused; otherwise a DENY row is
  // made and counted as judged, so `judged` counts each request once.
  if (LiveEvent* e = s.find_event(r.id)) {
    e->state = "refused";
    e->rule = common::sanitize_utf8(reason);
  } else {
    LiveEvent live;
    live.id = r.id;
    live.time = s.elapsed();
    live.kind = kind_text(r.kind);
    live.target = common::sanitize_utf8(r.url);
    live.host = common::sanitize_utf8(r.host);
    live.verdict = "DENY";
    live.rule = common::sanitize_utf8(reason);
    live.state = "refused";
    live.category = category_text(r);
    ++s.totals_.judged;
    s.add_event(std::move(live));
  }
  ++s.totals_.refused;
  s.append_line(std::string(kZelto) +
                "VIOLATION: " + (is_lookup(r) ? "lookup of " : "connection to ") +
                common::sanitize_utf8(place(r)) + " refused: " + common::sanitize_utf8(reason));
}

void RunSession::Network::unanswered(const NetworkRequest& r) {
  RunSession& s = session_;
  {
    DeliverOnExit deliver_lines{&s};
    // When the question was already taken, by an answer or by an earlier timeout, nothing is
    // written and the run is not resumed from here.
    if (!s.take_question("denied: no answer", r.id)) return;
    std::lock_guard lock(s.mutex_);
    s.append_line(std::string(kZelto) + "No answer for " + common::sanitize_utf8(place(r)) +
                  " in time: connection refused");
  }
  s.resume_when_answered();
}

// Returns whether the connection may go on; false makes the proxy cut it.
bool RunSession::Network::traffic(const NetworkRequest& r, std::uint64_t egress,
                                  std::uint64_t ingress, bool final) {
  RunSession& s = session_;
  std::string once_rule;  // the rule the operator let this connection through despite
  {
    std::lock_guard lock(s.mutex_);
    s.totals_.sent += egress;
    s.totals_.received += ingress;
    if (LiveEvent* e = s.find_event(r.id)) {
      e->sent += egress;
      e->received += ingress;
      // A connection already cut keeps that state when it closes.
      if (final) e->state = e->state == "cut" ? "cut" : "closed";
    }
    if (const auto it = s.allowed_once_.find(r.id); it != s.allowed_once_.end()) {
      once_rule = it->second;
      // The operator's one-time allowance lasts as long as the connection: it is dropped with its
      // final traffic report.
      if (final) s.allowed_once_.erase(it);
    }
  }
  // With no judge, or a report with no bytes, there is nothing to judge.
  if (!s.judge_ || (egress == 0 && ingress == 0)) return true;
  // The bytes reach the evaluator as the connection's own event, so its exfiltration check
  // sees live traffic.
  policy::SyscallEvent event = event_for(r);
  event.details["egress_bytes"] = egress;
  event.details["ingress_bytes"] = ingress;
  Judgement j;
  try {
    j = s.judge_->judge(event);
  } catch (const std::exception&) {
    return true;  // the connection was allowed; its counts could not be judged
  }
  if (!j.violation) return true;
  // Its bytes meet the rule the operator let it through despite: nothing new to refuse. Any
  // other rule (the exfiltration check's) still cuts it.
  if (!once_rule.empty() && common::sanitize_utf8(rule_text(j.decision)) == once_rule) return true;
  {
    DeliverOnExit deliver_lines{&s};
    std::lock_guard lock(s.mutex_);
    Violation v;
    v.time = s.elapsed();
    v.type = "network";
    v.description =
        common::sanitize_utf8(rule_text(j.decision)) + " on " + common::sanitize_utf8(place(r));
    v.severity = "high";
    s.add_violation(std::move(v));
    if (LiveEvent* e = s.find_event(r.id)) e->state = "cut";
    s.append_line(std::string(kZelto) +
                  "VIOLATION: " + common::sanitize_utf8(rule_text(j.decision)) + " on " +
                  common::sanitize_utf8(place(r)) + " (connection cut)");
  }
  // The run's action is taken after the lines are delivered; the connection is cut by the return
  // value whatever `act_on` does.
  s.act_on(j.action, common::sanitize_utf8(r.host));
  return false;
}

// --- The operator's answers --------------------------------------------------------------

std::optional<RunSession::Question> RunSession::take_question(const char* action,
                                                              std::uint64_t request) {
  std::lock_guard lock(mutex_);
  auto it = questions_.end();
  // A request of 0 takes the most recent question; otherwise the one for that request, if still
  // waiting.
  if (request == 0) {
    if (!questions_.empty()) it = std::prev(questions_.end());
  } else {
    it = std::find_if(questions_.begin(), questions_.end(),
                      [&](const Question& q) { return q.request == request; });
  }
  if (it == questions_.end()) return std::nullopt;
  Question q = std::move(*it);
  questions_.erase(it);
  // The violation is resolved at most once, so `unresolved_violations_` is lowered once per
  // question.
  if (Violation* v = find_violation(q.violation); v != nullptr && !v->resolved) {
    v->resolved = true;
    v->action = action;
    --unresolved_violations_;
  }
  if (LiveEvent* e = find_event(q.request)) {
    // "allowed once" and "allowed and saved" count as allowed; "denied" and "denied: no answer" as
    // refused.
    const bool allowed = std::string_view(action).starts_with("allowed");
    e->state = allowed ? "allowed by operator" : "refused";
    // A question with no host is a held system call; only its refusal is counted, under
    // `calls_refused`.
    if (q.host.empty()) {
      if (!allowed) ++totals_.calls_refused;  // a held system call
    } else if (allowed) {
      ++totals_.allowed;
    } else {
      ++totals_.refused;
    }
  }
  return q;
}

void RunSession::resume_when_answered() {
  bool frozen;
  {
    std::lock_guard lock(mutex_);
    // The run resumes only when it is frozen and no question is left; with two connections held,
    // answering the first leaves it frozen.
    frozen = status_ == "frozen" && questions_.empty();
  }
  if (frozen) resume();
}

bool RunSession::answer_latest(const char* action, bool allow, std::string_view said,
                               const std::string& refusal) {
  std::optional<Question> q;
  {
    DeliverOnExit deliver_lines{this};
    q = take_question(action);
    if (!q) return false;
    std::lock_guard lock(mutex_);
    // A connection allowed once remembers the rule it broke, so `traffic` does not cut it for
    // meeting that same rule again.
    if (allow && !q->host.empty()) allowed_once_[q->request] = q->rule;
    append_line(std::string(kZelto) +
                (q->host.empty() ? common::sanitize_utf8(q->what)
                                 : "Connection to " + common::sanitize_utf8(q->host)) +
                " " + std::string(said));
  }
  // The answer goes to the proxy outside every lock, since it may call back into the session.
  q->answer(allow, refusal);
  resume_when_answered();
  return true;
}

bool RunSession::allow_connection() {
  return answer_latest("allowed once", true, "allowed once by operator", "");
}

bool RunSession::deny_connection() {
  return answer_latest("denied", false, "denied by operator", "refused by the operator");
}

bool RunSession::allow_and_save() {
  std::optional<Question> q;
  {
    DeliverOnExit deliver_lines{this};
    q = take_question("allowed and saved");
    if (!q) return false;
  }
  const std::string host = q->host;
  if (host.empty()) {
    // A held program start or file call: there is no host to save; it is let through once.
    {
      DeliverOnExit deliver_lines{this};
      std::lock_guard lock(mutex_);
      append_line(std::string(kZelto) + common::sanitize_utf8(q->what) +
                  " allowed once by operator (only hosts are saved to the policy)");
    }
    q->answer(true, "");
    resume_when_answered();
    return true;
  }
  // The host is allowed for the rest of the run even when saving to the policy fails below.
  if (judge_) judge_->allow_host(host);
  // The host goes first in the saved rules, so an earlier rule that denied it no longer does.
  std::string saved;
  if (policy_name_) {
    try {
      const policy::SavedPolicy current = policy::load_saved_policy(*policy_name_);
      nlohmann::json rules = nlohmann::json::array();
      rules.push_back({{"action", "ALLOW"},
                       {"category", "net_connect"},
                       {"pattern", host},
                       {"text", "Allowed by the operator during a run"}});
      for (const auto& rule : current.rules_json())
        rules.push_back(nlohmann::json::parse(rule.dump()));
      policy::save_policy_yaml(current.name, rules, current.description);
      saved = "added to the policy " + current.name;
    } catch (const std::exception& e) {
      // A load or save failure is only reported in the line; the connection is still allowed and
      // the host stays allowed for the run.
      saved = "but not saved to the policy: " + std::string(e.what());
    }
  }
  {
    DeliverOnExit deliver_lines{this};
    std::lock_guard lock(mutex_);
    append_line(std::string(kZelto) + common::sanitize_utf8(host) +
                " allowed for the run by operator, " + common::sanitize_utf8(saved));
  }
  q->answer(true, "");
  // Other connections held for the same host go through as well.
  for (;;) {
    std::uint64_t same = 0;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(questions_.begin(), questions_.end(),
                                   [&](const Question& other) { return other.host == host; });
      if (it == questions_.end()) break;
      same = it->request;
    }
    if (auto other = take_question("allowed and saved", same)) other->answer(true, "");
  }
  resume_when_answered();
  return true;
}

}  // namespace zelto::supervision
