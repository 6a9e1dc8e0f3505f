// The policy vocabulary: verdicts, event categories, the event record, behavioural rules,
// the two settings records, the policy with its fingerprint, and the decision record.
//
// Everything here is a plain value: copying a Policy copies its rules and settings, and no
// two policies ever share a record. A BehavioralRule caches its compiled pattern; the cache
// is immutable compiled code shared between copies and rebuilt when the pattern text
// changes, and likewise its description as a shared text for decisions. One rule object
// (and so one policy) serves one thread at a time; distinct copies may be matched
// concurrently. A decision keeps its reason and event as immutable shared texts (SharedText,
// EventRecord): copies are cheap and never see later changes to a rule or event.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::policy {

// Outcome of judging one event. Only the member names leave the program.
enum class Verdict { ALLOW = 1, DENY = 2, QUARANTINE = 3, KILL = 4 };

// Kind of action an agent performs; its value ("net_dns") is the external form.
enum class SyscallCategory {
  FILE_READ,
  FILE_WRITE,
  FILE_DELETE,
  NET_CONNECT,
  NET_LISTEN,
  NET_DNS,
  PROCESS_SPAWN,
  PROCESS_EXEC,
  PRIVILEGE_ESCALATION,
  MEMORY_MAP,
  DEVICE_ACCESS,
};

// Member name ("DENY") and its qualified form ("Verdict.DENY", fingerprint only).
std::string_view to_string(Verdict verdict);
std::string qualified_name(Verdict verdict);
// Looks a verdict up by its exact member name; throws zelto::LookupError naming `name`.
Verdict verdict_from_name(std::string_view name);

// Value ("net_dns"), member name ("NET_DNS") and qualified form ("SyscallCategory.NET_DNS").
std::string_view to_string(SyscallCategory category);
std::string_view member_name(SyscallCategory category);
std::string qualified_name(SyscallCategory category);
// Looks a category up by its exact value; throws zelto::LookupError naming `value`.
SyscallCategory category_from_value(std::string_view value);

// Every category, in declaration order.
const std::vector<SyscallCategory>& all_categories();

// A real-valued setting that remembers whether it was given as an integer, so a policy file
// holding 80 for a real field is written back (and fingerprinted) as 80, not 80.0.
class Real {
 public:
  Real() = default;
  Real(double value) : value_(value) {}  // NOLINT: reals are written as plain numbers
  static Real from_integer(std::int64_t value) {
    Real r(static_cast<double>(value));
    r.integer_ = value;
    return r;
  }

  operator double() const { return value_; }  // NOLINT
  double value() const { return value_; }
  bool is_integer() const { return integer_.has_value(); }
  // The JSON number as held: an integer when given as one, a real otherwise.
  nlohmann::json to_json() const;

  bool operator==(const Real&) const = default;
  friend bool operator==(const Real& a, double b) { return a.value_ == b; }

 private:
  double value_ = 0.0;
  std::optional<std::int64_t> integer_;
};

// Wall-clock time, seconds since the Unix epoch.
double wall_clock_now();

// One observed action of the agent.
struct SyscallEvent {
  double timestamp = 0.0;  // seconds since the epoch; every window is measured on it
  SyscallCategory category = SyscallCategory::FILE_READ;
  std::string target;  // the text rule patterns are searched in
  std::int64_t pid = 0;
  nlohmann::json details = nlohmann::json::object();  // "egress_bytes", "ingress_bytes", "entropy"

  bool operator==(const SyscallEvent&) const = default;
};

// An immutable text with shared ownership: copies share one buffer, so a reason or target
// logged with many decisions is held once. The text never changes after construction, so a
// decision keeps its text whatever later happens to the rule or event it came from. Copies
// may be used and destroyed on different threads.
class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) noexcept;
  SharedText(SharedText&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~SharedText();

  std::string_view view() const noexcept;
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  // True when both hold the very same buffer (not merely equal texts).
  bool shares_buffer_with(const SharedText& other) const noexcept { return rep_ == other.rep_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  struct Rep;
  Rep* rep_ = nullptr;
};

// A JSON string holding the text.
void to_json(nlohmann::json& out, const SharedText& text);
void to_json(nlohmann::ordered_json& out, const SharedText& text);

// The details map of a logged event, held compactly: an empty map takes no memory of its own
// and every non-empty one is shared between copies. Always reads as a JSON object.
class EventDetails {
 public:
  EventDetails() noexcept = default;
  // `details` must be an object; an empty one is stored as nothing.
  explicit EventDetails(const nlohmann::json& details);

  const nlohmann::json& get() const noexcept;
  operator const nlohmann::json&() const noexcept { return get(); }  // NOLINT
  const nlohmann::json& operator*() const noexcept { return get(); }
  const nlohmann::json* operator->() const noexcept { return &get(); }

  friend bool operator==(const EventDetails& a, const EventDetails& b) {
    return a.get() == b.get();
  }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// The copy of an event a decision keeps: the same fields as SyscallEvent, stored compactly
// and immutable in its texts, so a logged decision costs little memory and a caller reusing
// its event object cannot rewrite the log.
struct EventRecord {
  double timestamp = 0.0;
  SyscallCategory category = SyscallCategory::FILE_READ;
  SharedText target;
  std::int64_t pid = 0;
  EventDetails details;

  EventRecord() = default;
  // Copies `event`; its details must be an object.
  explicit EventRecord(const SyscallEvent& event) : EventRecord(event, SharedText(event.target)) {}
  // Copies `event` with `target`, which must hold the same text as event.target.
  EventRecord(const SyscallEvent& event, SharedText target_text)
      : timestamp(event.timestamp),
        category(event.category),
        target(std::move(target_text)),
        pid(event.pid),
        details(event.details) {}

  // The event as a plain SyscallEvent again.
  SyscallEvent to_event() const;

  bool operator==(const EventRecord&) const = default;
};

namespace detail {
struct CompiledPattern;
}

// One rule: applies to events of `category` whose target contains a match of `pattern`.
class BehavioralRule {
 public:
  BehavioralRule(SyscallCategory category, std::string pattern, Verdict verdict,
                 std::string description, std::optional<std::int64_t> max_count = std::nullopt,
                 Real rate_window_seconds = 10.0);

  SyscallCategory category;
  std::string pattern;
  Verdict verdict;
  std::string description;  // the reported reason and the key of the rule's rate counter
  std::optional<std::int64_t> max_count;  // rate-limited when present
  Real rate_window_seconds;

  // Searches `pattern` anywhere in the text under "target" of `syscall_event` (the empty
  // text when the key is absent). Throws zelto::TypeError when `syscall_event` is not an
  // object or its target is not a string, and zelto::RegexError when the pattern does not
  // compile or the search hits its match or depth limit. The category is not looked at.
  bool matches(const nlohmann::json& syscall_event) const;

  // The same search on a target text. Bytes that are not valid UTF-8 are searched as
  // U+FFFD, so a stray byte cannot make a target slip past a pattern.
  bool matches_target(std::string_view target) const;

  // Field-by-field equality; the caches are not fields.
  bool operator==(const BehavioralRule& other) const;

  // The description as a shared text, built once and rebuilt when the description changes;
  // texts handed out earlier keep the description they were made from.
  const SharedText& description_text() const;

 private:
  const detail::CompiledPattern& compiled() const;
  mutable std::shared_ptr<const detail::CompiledPattern> cache_;
  mutable SharedText description_cache_;
};

// Resource ceilings declared by a policy; carried, never enforced here.
struct ResourceLimits {
  Real max_cpu_percent = 80.0;
  std::int64_t max_memory_mb = 256;
  std::int64_t max_disk_write_mb = 100;
  std::int64_t max_net_egress_mb = 50;
  std::int64_t max_open_files = 256;
  std::int64_t max_child_processes = 4;
  std::int64_t max_execution_seconds = 300;

  bool operator==(const ResourceLimits&) const = default;
};

// Thresholds of the anomaly checks; the checks live in PolicyEvaluator.
struct AnomalyDetector {
  Real max_egress_ingress_ratio = 10.0;
  Real idle_burst_threshold_seconds = 30.0;
  std::int64_t burst_syscall_count = 50;
  std::int64_t max_dns_queries_per_minute = 30;
  Real max_write_entropy = 7.5;
  std::int64_t max_process_tree_depth = 3;

  bool operator==(const AnomalyDetector&) const = default;
};

// A named, ordered set of rules with its settings. The first applying rule decides.
struct Policy {
  std::string name{};
  std::string description{};
  std::string version = "1.0.0";
  ResourceLimits resource_limits{};
  std::vector<BehavioralRule> rules{};
  AnomalyDetector anomaly_detector{};
  Verdict default_verdict = Verdict::DENY;

  // First 16 hex digits of the SHA-256 of the policy's one-line JSON form with sorted keys
  // and qualified enumeration names. Computed afresh on each call.
  std::string get_policy_hash() const;

  bool operator==(const Policy&) const = default;
};

// The policy as a JSON object in declared field order. With `qualified` the enumerations
// take their qualified form (the fingerprint); otherwise verdicts are member names and
// categories are values (the policy file).
nlohmann::ordered_json policy_to_json(const Policy& policy, bool qualified);

// The result of judging one event. The decision holds its own immutable copy of its event
// and reason, so a caller reusing its event object, or later changing a rule, cannot rewrite
// an audit trail.
struct PolicyDecision {
  Verdict verdict = Verdict::DENY;
  std::optional<SharedText> rule_matched{};
  EventRecord event{};
  double confidence = 1.0;
  double timestamp = wall_clock_now();  // creation time, not the event's time
};

}  // namespace zelto::policy
