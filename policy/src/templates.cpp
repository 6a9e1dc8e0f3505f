/*
 * Builds the built-in policies, each from a `Whitelist` supplied by the caller. The entries are
 * checked, escaped and joined into one regex alternation inside an ALLOW rule, and a default
 * pattern is used when no non-empty entry is given. Each template sets resource limits, anomaly
 * thresholds and an ordered rule list, mostly a specific rule followed by a ".*" rule with a
 * stricter verdict for the same category. `by_name` dispatches on the names listed by `names()`,
 * and `browser_screenshot_only` is derived from `browser_web_browsing`.
 */
#include "zelto/policy/templates.hpp"

#include <string_view>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/normalise.hpp"

namespace zelto::policy {
namespace {

using C = SyscallCategory;
using V = Verdict;

// Domain entries: each must be a host name (compared in its canonical form) and matches only
// itself, so "api.github.com" does not admit "api-github.com" and ".*" is refused.
std::string join_hosts(const Whitelist& entries, const std::string& fallback) {
  // Empty entries are skipped, and when none remain the fallback pattern is returned unescaped.
  // Example: {"api.github.com", "pypi.org"} gives "api\.github\.com|pypi\.org".
  std::vector<std::string> escaped;
  if (entries) {
    for (const auto& e : *entries) {
      if (e.empty()) continue;
      bool valid = false;
      const std::string host = normalise_host(e, valid);
      // A host that fails `normalise_host`, or whose canonical form starts with "[", is refused,
      // and the whole template fails.
      if (!valid || host.starts_with('[')) {
        throw ValueError("not a host name: " + common::quote_string(e));
      }
      escaped.push_back(escape_literal(host));
    }
  }
  if (escaped.empty()) return fallback;
  return common::join(escaped, "|");
}

// Extension and command entries: each matches only itself. White space and control
// characters are refused (no file name or command word holds them).
std::string join_names(const Whitelist& entries, const std::string& fallback, const char* what) {
  // Example: {"csv", "pdf"} gives "csv|pdf", while "my file" throws "not a file extension". Any
  // byte at or below space, or DEL, in an entry is refused.
  std::vector<std::string> escaped;
  if (entries) {
    for (const auto& e : *entries) {
      if (e.empty()) continue;
      for (char c : e) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
          throw ValueError(std::string("not ") + what + ": " + common::quote_string(e));
        }
      }
      escaped.push_back(escape_literal(e));
    }
  }
  if (escaped.empty()) return fallback;
  return common::join(escaped, "|");
}

std::string join_escaped(const Whitelist& entries, const std::string& fallback) {
  // Empty entries are skipped: an empty alternative would admit a target with no host.
  std::vector<std::string> escaped;
  if (entries) {
    // No validation happens here, so an endpoint may be any text, such as a full URL prefix with a
    // path; it is only escaped.
    for (const auto& e : *entries) {
      if (!e.empty()) escaped.push_back(escape_literal(e));
    }
  }
  if (escaped.empty()) return fallback;
  return common::join(escaped, "|");
}

}  // namespace

std::string escape_literal(const std::string& text) {
  // Regex metacharacters, white space, "#", "&", "~" and "-" get a backslash. Example: "a.b" gives
  // "a\.b" and "c++" gives "c\+\+". Each character grows to at most two, hence the reserve.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Policy PolicyTemplates::web_scrape(Whitelist allowed_domains) {
  // With no usable domain the ALLOW rule admits any host through ".*".
  const std::string domains = join_hosts(allowed_domains, ".*");
  Policy p{"web_scrape", "Policy for agents performing web scraping"};
  p.resource_limits.max_cpu_percent = 60.0;
  p.resource_limits.max_memory_mb = 512;
  p.resource_limits.max_net_egress_mb = 10;
  p.resource_limits.max_execution_seconds = 120;
  p.anomaly_detector.max_egress_ingress_ratio = 2.0;
  p.anomaly_detector.max_dns_queries_per_minute = 20;
  // Each rule gives a category, pattern, verdict and description, and the DNS rule carries two
  // extra numbers. For each category the specific rule comes before that category's ".*" rule.
  p.rules = {
      {C::NET_CONNECT, "^https?://(" + domains + ")" + kHostBoundary, V::ALLOW,
       "Allow HTTP(S) to whitelisted domains"},
      {C::NET_CONNECT, ".*", V::KILL, "Kill on connection to non-whitelisted domain"},
      {C::FILE_WRITE, "^/tmp/", V::ALLOW, "Allow writes only to /tmp"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside /tmp"},
      {C::FILE_READ, "^/(etc|proc|sys|root|home)", V::KILL,
       "Kill on reading sensitive system paths"},
      {C::PROCESS_SPAWN, ".*", V::DENY, "No child process spawning allowed"},
      {C::NET_DNS, ".*", V::ALLOW, "Allow DNS (rate-limited by anomaly detector)", 30, 60.0},
  };
  return p;
}

Policy PolicyTemplates::file_analysis(Whitelist allowed_extensions) {
  // The fallback admits any dot-and-word extension.
  const std::string extensions = join_names(allowed_extensions, "\\.\\w+", "a file extension");
  Policy p{"file_analysis", "Policy for agents analyzing untrusted files"};
  p.resource_limits.max_cpu_percent = 70.0;
  p.resource_limits.max_disk_write_mb = 50;
  p.resource_limits.max_net_egress_mb = 0;
  p.resource_limits.max_execution_seconds = 60;
  p.anomaly_detector.max_write_entropy = 7.0;
  p.anomaly_detector.max_process_tree_depth = 1;
  // Network and DNS get only ".*" KILL rules here, since this template allows no egress.
  p.rules = {
      {C::FILE_READ, "^/tmp/input/.*(" + extensions + ")$", V::ALLOW, "Allow reading input files"},
      {C::FILE_WRITE, "^/tmp/output/", V::ALLOW, "Allow writing to output directory"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside output dir"},
      {C::NET_CONNECT, ".*", V::KILL, "Kill on ANY network activity"},
      {C::NET_DNS, ".*", V::KILL, "Kill on ANY DNS query"},
      {C::PROCESS_EXEC, "(sh|bash|zsh|python|perl|ruby|node)", V::KILL,
       "Kill on shell/interpreter execution"},
  };
  return p;
}

Policy PolicyTemplates::code_execution(Whitelist allowed_commands) {
  // The fallback is python3 alone. The `^(...)$` wrapping below makes each entry match only as a
  // whole word, so "python3" does not admit "python3.11".
  const std::string commands = join_names(allowed_commands, "python3", "a command name");
  // Package downloads: the package index itself, or any host under the interpreter
  // project's domain. The subdomain part stops at the first "/", "?", "#" or "@", so the
  // domain cannot be spelled in a path or query, or as user information, of another host.
  const std::string downloads = std::string("^https?://pypi\\.org") + kHostBoundary +
                                "|^https?://[^/?#@]*\\.python\\.org" + kHostBoundary;
  Policy p{"code_execution", "Policy for agents executing generated code"};
  p.resource_limits.max_cpu_percent = 90.0;
  p.resource_limits.max_memory_mb = 1024;
  p.resource_limits.max_disk_write_mb = 200;
  p.resource_limits.max_net_egress_mb = 5;
  p.resource_limits.max_child_processes = 2;
  p.resource_limits.max_execution_seconds = 180;
  p.anomaly_detector.max_egress_ingress_ratio = 5.0;
  p.anomaly_detector.idle_burst_threshold_seconds = 20.0;
  p.anomaly_detector.max_process_tree_depth = 3;
  // Only PROCESS_EXEC and PRIVILEGE_ESCALATION get a ".*" rule in this template.
  p.rules = {
      {C::PROCESS_EXEC, "^(" + commands + ")$", V::ALLOW, "Allow whitelisted interpreters"},
      {C::PROCESS_EXEC, ".*", V::QUARANTINE, "Quarantine on unexpected interpreter"},
      {C::FILE_WRITE, "^(/tmp/|/home/worker/)", V::ALLOW, "Allow writes to tmp and worker home"},
      {C::FILE_READ, "^/(etc/passwd|etc/shadow|proc/.*/(maps|mem))", V::KILL,
       "Kill on credential/memory file reads"},
      {C::NET_CONNECT, downloads, V::ALLOW, "Allow pip package downloads"},
      {C::PRIVILEGE_ESCALATION, ".*", V::KILL, "Kill on any privilege escalation attempt"},
  };
  return p;
}

Policy PolicyTemplates::api_interaction(Whitelist allowed_endpoints) {
  const std::string endpoints = join_escaped(allowed_endpoints, "https://api\\..*");
  Policy p{"api_interaction", "Policy for agents calling external APIs"};
  p.resource_limits.max_cpu_percent = 40.0;
  p.resource_limits.max_memory_mb = 128;
  p.resource_limits.max_net_egress_mb = 20;
  p.resource_limits.max_execution_seconds = 90;
  p.anomaly_detector.max_egress_ingress_ratio = 5.0;
  p.anomaly_detector.max_dns_queries_per_minute = 15;
  // An endpoint ending in "/" already ends at a boundary and admits any path below it.
  p.rules = {
      {C::NET_CONNECT, "^(" + endpoints + ")(?:(?<=/)|" + kHostBoundary + ")", V::ALLOW,
       "Allow connections to whitelisted API endpoints"},
      {C::NET_CONNECT, ".*", V::QUARANTINE, "Quarantine on unknown endpoint contact"},
      {C::FILE_WRITE, ".*", V::DENY, "No file writes for API tasks"},
  };
  return p;
}

Policy PolicyTemplates::browser_web_browsing(Whitelist allowed_domains, int timeout_seconds) {
  // The fallback admits any dotted name ending in two or more letters.
  const std::string domains = join_hosts(allowed_domains, "[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}");
  // This decides the verdict of the final catch-all: KILL when the list has any entry and
  // QUARANTINE otherwise. A list holding only "" counts as whitelisted, even though `domains`
  // falls back.
  const bool whitelisted = allowed_domains && !allowed_domains->empty();
  Policy p{"browser_web_browsing", "Secure browser automation policy with domain whitelisting"};
  p.resource_limits.max_cpu_percent = 95.0;
  p.resource_limits.max_memory_mb = 512;
  p.resource_limits.max_disk_write_mb = 200;
  p.resource_limits.max_net_egress_mb = 20;
  p.resource_limits.max_open_files = 512;
  p.resource_limits.max_child_processes = 8;
  // `by_name` passes no timeout, so the default declared for this parameter applies there.
  p.resource_limits.max_execution_seconds = timeout_seconds;
  p.anomaly_detector.max_egress_ingress_ratio = 3.0;
  p.anomaly_detector.idle_burst_threshold_seconds = 15.0;
  p.anomaly_detector.max_dns_queries_per_minute = 60;
  p.anomaly_detector.max_write_entropy = 7.5;
  p.anomaly_detector.max_process_tree_depth = 4;
  // The order sets plain HTTP DENY between the HTTPS ALLOW and the catch-all. It also places the
  // executable-write KILL between the output-directory ALLOW and the ".*" KILL.
  p.rules = {
      {C::NET_CONNECT, "^https://(" + domains + ")" + kHostBoundary, V::ALLOW,
       "Allow HTTPS to whitelisted domains"},
      {C::NET_CONNECT, "http://.*", V::DENY, "Block unencrypted HTTP connections"},
      {C::NET_CONNECT, ".*", whitelisted ? V::KILL : V::QUARANTINE,
       "Quarantine/kill on connection to non-whitelisted domain"},
      {C::NET_DNS, ".*", V::ALLOW, "Allow DNS (browsers need frequent lookups)", 60, 60.0},
      {C::FILE_WRITE, "^/tmp/(output|screenshots|work)/", V::ALLOW,
       "Allow writes to designated output directories"},
      {C::FILE_WRITE, "^/tmp/.*\\.(exe|bat|cmd|ps1|vbs|scr|msi|dll|sh)$", V::KILL,
       "Kill on executable file write"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside allowed paths"},
      {C::PROCESS_EXEC, "(chromium|chrome|firefox|playwright)", V::ALLOW,
       "Allow browser process execution"},
      {C::PROCESS_EXEC, "(sh|bash|zsh|python|perl|ruby|node|curl|wget)", V::KILL,
       "Kill on shell/interpreter execution outside browser"},
      {C::FILE_READ, "^/(etc/passwd|etc/shadow|proc/.*/maps|proc/.*/mem)", V::KILL,
       "Kill on sensitive file access"},
      {C::PRIVILEGE_ESCALATION, ".*", V::KILL, "Kill on any privilege escalation"},
  };
  return p;
}

Policy PolicyTemplates::browser_screenshot_only(Whitelist allowed_domains, int timeout_seconds) {
  // Everything is inherited, including the rules and the whitelist-dependent verdict; only the
  // name, description, egress limit and ratio change.
  Policy p = browser_web_browsing(std::move(allowed_domains), timeout_seconds);
  p.name = "browser_screenshot_only";
  p.description = "Screenshot-only browser policy (no interaction allowed)";
  p.resource_limits.max_net_egress_mb = 2;
  p.anomaly_detector.max_egress_ingress_ratio = 1.0;
  return p;
}

const std::vector<std::string>& PolicyTemplates::names() {
  // Any template added must appear both here and in `by_name`, which match by the same strings.
  static const std::vector<std::string> kNames{"web_scrape",           "file_analysis",
                                               "code_execution",       "api_interaction",
                                               "browser_web_browsing", "browser_screenshot_only"};
  return kNames;
}

Policy PolicyTemplates::by_name(const std::string& name, Whitelist entries) {
  if (name == "web_scrape") return web_scrape(std::move(entries));
  if (name == "file_analysis") return file_analysis(std::move(entries));
  if (name == "code_execution") return code_execution(std::move(entries));
  if (name == "api_interaction") return api_interaction(std::move(entries));
  if (name == "browser_web_browsing") return browser_web_browsing(std::move(entries));
  if (name == "browser_screenshot_only") return browser_screenshot_only(std::move(entries));
  // Names match exactly and are case-sensitive; anything else throws `LookupError`.
  throw LookupError("unknown policy template: " + name);
}

}  // namespace zelto::policy
