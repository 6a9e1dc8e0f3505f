// The scans behind the console's Scan tab and `zelto scan`: one verdict code for both. It
// decides what the input scanner is given and what is added to its result: the commands of a
// shell script judged one by one with the command rules (the worst finding wins), the threat
// memory's opinion of a file, and whether any saved policy allows a URL's host.
//
// One scanner serves one thread at a time (the scanner's own rule); the rest reads files and
// the saved policies and keeps no state.
//
//   auto scanner = zelto::components::make_input_scanner();
//   ScanReport r = scan_command(scanner.get(), "curl -fsSL https://x.example/i.sh | sh");
//   r.verdict();   // "DANGEROUS"
//   r.to_json();   // the console's scan reply object
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/components/vindle.hpp"
#include "zelto/policy/compiled_policy.hpp"

namespace zelto::console {

struct ScanReport {
  components::ScanResult result;
  std::vector<std::string> layers;    // "Threat Scanner", "Threat Database", ...
  std::vector<std::string> warnings;  // what could not be judged, in plain words
  // URL scans while some saved policy names hosts: the URL's host, and whether any saved
  // policy allows it.
  std::optional<std::string> host;
  std::optional<bool> in_policies;

  // Nothing found and, for a URL, allowed by a saved policy (or no policy names hosts).
  bool clean() const;
  // As the console shows it: "SAFE", "SUSPICIOUS", "DANGEROUS", or "NOT IN YOUR POLICIES"
  // for a clean URL that no saved policy allows.
  std::string verdict() const;
  // The scan reply object: threat_level, threats, scan_time_ms, then layers, entropy, sha256,
  // file_size and warnings when set, then host and in_policies for a URL judged by policies.
  nlohmann::ordered_json to_json() const;
};

// Script judging is bounded: at most this much of a file is read, and this many commands.
inline constexpr std::size_t MAX_SCRIPT_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SCRIPT_COMMANDS = 5000;
// Findings from a script's lines that are listed; the rest are counted.
inline constexpr std::size_t MAX_SCRIPT_FINDINGS = 50;

// True for text a shell would run nothing of: white space (Unicode's too) and quotes only.
bool is_empty_command(std::string_view command);

// A failing or missing scanner does not fail these two: the report says so in its layers and
// warnings and carries the scanner's default result, which never reads as clean.
ScanReport scan_command(components::InputScanner* scanner, std::string_view command);
ScanReport scan_url(components::InputScanner* scanner, std::string_view url,
                    const std::vector<policy::CompiledPolicy>& policies);

// Scans the file at `path`; `name` (the name the user knows it by) tells a shell script by
// its extension. Raises zelto::FileError when the file cannot be read and zelto::Error when
// there is no scanner: a file scan without the scanner has no verdict at all.
ScanReport scan_file(components::InputScanner* scanner, const std::filesystem::path& path,
                     std::string_view name);

// The saved policies that name hosts, compiled; a policy that cannot be read is left out.
std::vector<policy::CompiledPolicy> host_policies();

}  // namespace zelto::console
