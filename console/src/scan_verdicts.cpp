#include <fstream>
#include <set>

#include "context.hpp"
#include "script_commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/tamsik.hpp"
#include "zelto/console/scans.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/normalise.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::console {
namespace {

using components::ThreatLevel;

bool is_blank_char(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200B;
  }
}

// Runs one text scan; a scanner that is missing or throws leaves the default result, with
// the layer and warning that say so.
template <typename Scan>
ScanReport text_scan(components::InputScanner* scanner, Scan scan) {
  ScanReport report;
  try {
    if (scanner == nullptr) throw Error("the input scanner could not be loaded");
    report.result = scan(*scanner);
    report.layers.emplace_back("Threat Scanner");
  } catch (const std::exception& e) {
    report.result = components::ScanResult();
    report.layers.emplace_back("Threat Scanner (error)");
    report.warnings.push_back(std::string("Threat Scanner encountered an error: ") + e.what());
  }
  return report;
}

std::string read_prefix(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + path.string());
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) throw FileError("cannot read " + path.string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The scanner's finding for a command line too long to type (its text starts so).
constexpr std::string_view kLongCommandFinding = "Very long command line (";

// A script judged with the command rules, command by command and then whole: the worst level
// wins and each line's finding names its line. (The file scan has judged the file's bytes.)
void judge_script_lines(components::InputScanner& scanner, const std::filesystem::path& path,
                        ScanReport& report) {
  const std::string text = read_prefix(path, MAX_SCRIPT_BYTES + 1);
  const bool cut = text.size() > MAX_SCRIPT_BYTES;
  const ScriptCommands script =
      script_commands(std::string_view(text).substr(0, MAX_SCRIPT_BYTES), MAX_SCRIPT_COMMANDS);
  std::set<std::string> seen(report.result.threats.begin(), report.result.threats.end());
  std::size_t listed = 0;
  std::size_t unlisted = 0;
  for (const ScriptCommand& command : script.commands) {
    components::ScanResult r;
    try {
      r = scanner.scan_command(common::split_command_words(command.text));
    } catch (const std::exception& e) {
      report.warnings.push_back("Line " + std::to_string(command.line) +
                                " could not be judged: " + e.what());
      r.threat_level = ThreatLevel::SUSPICIOUS;  // not judged is not clean
    }
    report.result.threat_level = std::max(report.result.threat_level, r.threat_level);
    for (const std::string& threat : r.threats) {
      if (!seen.insert(threat).second) continue;
      if (listed == MAX_SCRIPT_FINDINGS) {
        ++unlisted;
        continue;
      }
      ++listed;
      report.result.threats.push_back("line " + std::to_string(command.line) + ": " + threat);
    }
  }
  // Then as one script, as a shell reads it: what spans lines (a here-document fed to python,
  // a function, a loop over a connection) is only seen whole. Its length is no finding here:
  // scripts are long, and each line was judged above.
  // A finding's text ends with the command it quotes, which a line and the whole script
  // quote differently; what comes before is the finding.
  const auto finding = [](const std::string& threat) {
    const std::size_t quote = threat.rfind(": ");
    return threat.substr(0, quote);
  };
  std::set<std::string> found_in_lines;
  for (const std::string& threat : seen) found_in_lines.insert(finding(threat));
  try {
    const components::ScanResult whole = scanner.scan_command(
        common::split_command_words(std::string_view(text).substr(0, MAX_SCRIPT_BYTES)));
    bool found = false;
    for (const std::string& threat : whole.threats) {
      if (threat.starts_with(kLongCommandFinding)) continue;
      found = true;
      if (found_in_lines.count(finding(threat)) > 0 || !seen.insert(threat).second) continue;
      if (listed == MAX_SCRIPT_FINDINGS) {
        ++unlisted;
        continue;
      }
      ++listed;
      report.result.threats.push_back(threat);
    }
    // Every other finding is at least suspicious, as the long-line one is: the level stands
    // when any other is left.
    if (found) report.result.threat_level = std::max(report.result.threat_level, whole.threat_level);
  } catch (const std::exception& e) {
    report.warnings.push_back(std::string("The script could not be judged as a whole: ") +
                              e.what());
    report.result.threat_level = std::max(report.result.threat_level, ThreatLevel::SUSPICIOUS);
  }
  if (unlisted > 0) {
    report.result.threats.push_back(std::to_string(unlisted) +
                                    " more findings in the script's lines");
  }
  if (cut || script.truncated) {
    report.warnings.push_back("Only the first " +
                              (cut ? std::to_string(MAX_SCRIPT_BYTES / 1024) + " KiB"
                                   : std::to_string(MAX_SCRIPT_COMMANDS) + " commands") +
                              " of the script were judged line by line");
  }
  report.layers.emplace_back("Command Rules (line by line)");
  report.layers.emplace_back("Command Rules (whole script)");
}

void consult_threat_memory(const std::filesystem::path& path, ScanReport& report) {
  try {
    auto database = components::make_threat_database();
    const auto known = database->check_file(path.string());
    report.layers.emplace_back("Threat Database");
    if (known) {
      report.result.threats.push_back("Known threat detected: " + known->signature.threat_label);
      if (report.result.threat_level == ThreatLevel::CLEAN) {
        report.result.threat_level = ThreatLevel::SUSPICIOUS;
      }
    }
  } catch (const std::exception& e) {
    // The threat pattern memory is an extra opinion: without it the scan still stands, but
    // the user is told that known threats were not looked for (a broken threats.json would
    // otherwise leave every scan without them, unnoticed).
    report.warnings.push_back("Threat Database not consulted, known threats were not checked: " +
                              common::sanitize_utf8(e.what()));
  } catch (...) {
    report.warnings.push_back("Threat Database not consulted, known threats were not checked");
  }
}

}  // namespace

bool ScanReport::clean() const {
  return result.threat_level == ThreatLevel::CLEAN && in_policies.value_or(true);
}

std::string ScanReport::verdict() const {
  switch (result.threat_level) {
    case ThreatLevel::MALICIOUS:
      return "DANGEROUS";
    case ThreatLevel::SUSPICIOUS:
      return "SUSPICIOUS";
    case ThreatLevel::CLEAN:
      break;
  }
  return in_policies.value_or(true) ? "SAFE" : "NOT IN YOUR POLICIES";
}

nlohmann::ordered_json ScanReport::to_json() const {
  nlohmann::ordered_json reply = scan_result_to_dict(result, layers, warnings);
  if (in_policies) {
    reply["host"] = host.value_or("");
    reply["in_policies"] = *in_policies;
  }
  return reply;
}

bool is_empty_command(std::string_view command) {
  for (std::size_t i = 0; i < command.size();) {
    const char32_t c = common::decode_utf8(command, i);
    if (!is_blank_char(c) && c != '\'' && c != '"' && c != '`') return false;
  }
  return true;
}

ScanReport scan_command(components::InputScanner* scanner, std::string_view command) {
  const std::vector<std::string> words = common::split_command_words(command);
  return text_scan(scanner, [&](components::InputScanner& s) { return s.scan_command(words); });
}

ScanReport scan_url(components::InputScanner* scanner, std::string_view url,
                    const std::vector<policy::CompiledPolicy>& policies) {
  const std::string text(url);
  ScanReport report =
      text_scan(scanner, [&](components::InputScanner& s) { return s.scan_url(text); });
  if (policies.empty()) return report;
  // The same judgement a supervised run makes of a connection to this address.
  policy::SyscallEvent event;
  event.timestamp = common::now_seconds();
  event.category = policy::SyscallCategory::NET_CONNECT;
  event.target = text;
  report.host = policy::normalise_net_target(text).host;
  report.in_policies = false;
  for (const policy::CompiledPolicy& compiled : policies) {
    policy::PolicyEvaluator evaluator(compiled.policy);
    if (evaluator.decide(event).verdict == policy::Verdict::ALLOW) {
      report.in_policies = true;
      break;
    }
  }
  return report;
}

ScanReport scan_file(components::InputScanner* scanner, const std::filesystem::path& path,
                     std::string_view name) {
  if (scanner == nullptr) throw Error("the input scanner could not be loaded");
  ScanReport report;
  report.result = scanner->scan_file(path.string());
  report.layers.emplace_back("Threat Scanner");
  const std::string head = read_prefix(path, 4096);
  const bool text = head.find('\0') == std::string::npos;
  if (text && (is_shell_script(name, head) || report.result.file_type == "shell script")) {
    judge_script_lines(*scanner, path, report);
  }
  consult_threat_memory(path, report);
  return report;
}

std::vector<policy::CompiledPolicy> host_policies() {
  std::vector<policy::CompiledPolicy> out;
  for (const auto& entry : policy::list_saved_policies()) {
    try {
      policy::CompiledPolicy compiled =
          policy::load_compiled_policy(entry["name"].get<std::string>());
      if (compiled.judges_network) out.push_back(std::move(compiled));
    } catch (const std::exception&) {
      // A policy that cannot be read judges nothing here; the Builder shows its error.
    }
  }
  return out;
}

}  // namespace zelto::console
