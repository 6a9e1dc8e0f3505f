/*
 * Maps Verdict and SyscallCategory to and from their names through two constant tables, and turns
 * a Policy into JSON. The verdict table is indexed by the enum value minus one and the category
 * table by the enum value, so each table's order must follow its enum; name lookups scan the table
 * and throw LookupError for text not found. policy_to_json writes either the bare names the loader
 * reads or "Verdict."/"SyscallCategory." qualified names, and get_policy_hash hashes the qualified
 * form.
 */
#include "zelto/policy/model.hpp"

#include <array>
#include <utility>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::policy {
namespace {

struct VerdictName {
  Verdict verdict;
  std::string_view name;
};
// Entry i holds the verdict whose enum value is i + 1.
constexpr std::array<VerdictName, 4> kVerdicts{{
    {Verdict::ALLOW, "ALLOW"},
    {Verdict::DENY, "DENY"},
    {Verdict::QUARANTINE, "QUARANTINE"},
    {Verdict::KILL, "KILL"},
}};

struct CategoryName {
  SyscallCategory category;
  std::string_view member;
  std::string_view value;
};
// Entry i holds the category whose enum value is i; `member` is the enum spelling and `value` the
// lowercase text used in policy files.
constexpr std::array<CategoryName, 11> kCategories{{
    {SyscallCategory::FILE_READ, "FILE_READ", "file_read"},
    {SyscallCategory::FILE_WRITE, "FILE_WRITE", "file_write"},
    {SyscallCategory::FILE_DELETE, "FILE_DELETE", "file_delete"},
    {SyscallCategory::NET_CONNECT, "NET_CONNECT", "net_connect"},
    {SyscallCategory::NET_LISTEN, "NET_LISTEN", "net_listen"},
    {SyscallCategory::NET_DNS, "NET_DNS", "net_dns"},
    {SyscallCategory::PROCESS_SPAWN, "PROCESS_SPAWN", "process_spawn"},
    {SyscallCategory::PROCESS_EXEC, "PROCESS_EXEC", "process_exec"},
    {SyscallCategory::PRIVILEGE_ESCALATION, "PRIVILEGE_ESCALATION", "privilege_escalation"},
    {SyscallCategory::MEMORY_MAP, "MEMORY_MAP", "memory_map"},
    {SyscallCategory::DEVICE_ACCESS, "DEVICE_ACCESS", "device_access"},
}};

const CategoryName& category_entry(SyscallCategory category) {
  // A value outside the table makes at() throw std::out_of_range.
  return kCategories.at(static_cast<std::size_t>(category));
}

}  // namespace

std::string_view to_string(Verdict verdict) {
  // Minus one because the first entry is for value 1; a value outside 1..4 makes at() throw
  // std::out_of_range.
  return kVerdicts.at(static_cast<std::size_t>(verdict) - 1).name;
}

std::string qualified_name(Verdict verdict) {
  return "Verdict." + std::string(to_string(verdict));
}

// Exact, case-sensitive match: "DENY" is found, "deny" throws LookupError.
Verdict verdict_from_name(std::string_view name) {
  for (const auto& v : kVerdicts) {
    if (v.name == name) return v.verdict;
  }
  throw LookupError("unknown verdict: " + common::quote_string(name));
}

std::string_view to_string(SyscallCategory category) {
  return category_entry(category).value;
}

std::string_view member_name(SyscallCategory category) {
  return category_entry(category).member;
}

std::string qualified_name(SyscallCategory category) {
  return "SyscallCategory." + std::string(member_name(category));
}

// Matches the lowercase value, not the member spelling: "file_read" is found, "FILE_READ" throws
// LookupError.
SyscallCategory category_from_value(std::string_view value) {
  for (const auto& c : kCategories) {
    if (c.value == value) return c.category;
  }
  throw LookupError("unknown syscall category: " + common::quote_string(value));
}

const std::vector<SyscallCategory>& all_categories() {
  // Built once on first call, in table order; the language makes that first initialisation
  // thread-safe.
  static const std::vector<SyscallCategory> all = [] {
    std::vector<SyscallCategory> out;
    for (const auto& c : kCategories) out.push_back(c.category);
    return out;
  }();
  return all;
}

nlohmann::json Real::to_json() const {
  // Integer form when the Real holds one, so a 10 is written as 10 rather than 10.0.
  if (integer_) return *integer_;
  return value_;
}

double wall_clock_now() {
  return common::now_seconds();
}

// All six fields count, the description included, so two rules differing only in description are
// unequal.
bool BehavioralRule::operator==(const BehavioralRule& other) const {
  return category == other.category && pattern == other.pattern && verdict == other.verdict &&
         description == other.description && max_count == other.max_count &&
         rate_window_seconds == other.rate_window_seconds;
}

// ordered_json keeps fields in the order set here, which fixes the layout of the text to_text
// writes. A rule without max_count is written as null, which the loader reads back as no limit.
nlohmann::ordered_json policy_to_json(const Policy& policy, bool qualified) {
  using nlohmann::ordered_json;
  auto verdict_text = [&](Verdict v) {
    return qualified ? qualified_name(v) : std::string(to_string(v));
  };
  auto category_text = [&](SyscallCategory c) {
    return qualified ? qualified_name(c) : std::string(to_string(c));
  };

  const ResourceLimits& limits = policy.resource_limits;
  ordered_json limits_json = ordered_json::object();
  limits_json["max_cpu_percent"] = limits.max_cpu_percent.to_json();
  limits_json["max_memory_mb"] = limits.max_memory_mb;
  limits_json["max_disk_write_mb"] = limits.max_disk_write_mb;
  limits_json["max_net_egress_mb"] = limits.max_net_egress_mb;
  limits_json["max_open_files"] = limits.max_open_files;
  limits_json["max_child_processes"] = limits.max_child_processes;
  limits_json["max_execution_seconds"] = limits.max_execution_seconds;

  ordered_json rules = ordered_json::array();
  for (const auto& rule : policy.rules) {
    ordered_json r = ordered_json::object();
    r["category"] = category_text(rule.category);
    r["pattern"] = rule.pattern;
    r["verdict"] = verdict_text(rule.verdict);
    r["description"] = rule.description;
    r["max_count"] = rule.max_count ? ordered_json(*rule.max_count) : ordered_json(nullptr);
    r["rate_window_seconds"] = rule.rate_window_seconds.to_json();
    rules.push_back(std::move(r));
  }

  const AnomalyDetector& anomaly = policy.anomaly_detector;
  ordered_json anomaly_json = ordered_json::object();
  anomaly_json["max_egress_ingress_ratio"] = anomaly.max_egress_ingress_ratio.to_json();
  anomaly_json["idle_burst_threshold_seconds"] = anomaly.idle_burst_threshold_seconds.to_json();
  anomaly_json["burst_syscall_count"] = anomaly.burst_syscall_count;
  anomaly_json["max_dns_queries_per_minute"] = anomaly.max_dns_queries_per_minute;
  anomaly_json["max_write_entropy"] = anomaly.max_write_entropy.to_json();
  anomaly_json["max_process_tree_depth"] = anomaly.max_process_tree_depth;

  ordered_json out = ordered_json::object();
  out["name"] = policy.name;
  out["description"] = policy.description;
  out["version"] = policy.version;
  out["resource_limits"] = std::move(limits_json);
  out["rules"] = std::move(rules);
  out["anomaly_detector"] = std::move(anomaly_json);
  out["default_verdict"] = verdict_text(policy.default_verdict);
  return out;
}

std::string Policy::get_policy_hash() const {
  // Sorting keys makes the text, and so the hash, independent of field order; qualified names keep
  // it apart from the bare-name file form.
  const std::string text = common::dump_line(policy_to_json(*this, true), /*sort_keys=*/true);
  // The first 16 hex digits, 64 bits of the SHA-256. Any change to field names, enum names or the
  // one-line dump format changes every policy's hash.
  return common::sha256_hex(text).substr(0, 16);
}

}  // namespace zelto::policy
