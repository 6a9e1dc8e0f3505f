// `zelto scan command|url|file`: the console's scans from the terminal, with the same verdicts
// (the one verdict code in zelto/console/scans.hpp), readable on a terminal or as JSON lines
// for scripts. Exit status: 0 when every target is clean, 3 when any is not (as a virus
// scanner's command line does), 1 when a target could not be scanned at all and none was
// found unclean, 2 for usage errors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "shield_text.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/scans.hpp"

namespace zelto::cli {
namespace {

using console::ScanReport;

constexpr int kClean = 0;
constexpr int kFailed = 1;
constexpr int kNotClean = 3;

struct Output {
  bool json = false;
  bool colour = false;
};

// The readable form quotes what it scanned (a command, a URL, a file's name or lines), which
// may hold control characters: they are shown as ^X so a scanned text cannot move the cursor
// or rewrite the verdict printed above it.
// Direction marks are shown as <U+XXXX> for the same reason: "invoice<U+202E>fdp.exe" must
// not read as "invoiceexe.pdf" under its verdict.
// (Taken as the shield's own text: nothing is marked, nothing coloured.)
std::string shown(std::string_view text) {
  const std::string rendered = render_run_line(common::sanitize_utf8(text), true, true, false);
  std::string out;
  out.reserve(rendered.size());
  for (std::size_t i = 0; i < rendered.size();) {
    const std::size_t start = i;
    const char32_t cp = common::decode_utf8(rendered, i);
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(cp));
      out += code;
    } else {
      out.append(rendered, start, i - start);
    }
  }
  return out;
}

std::string coloured(const Output& out, const std::string& verdict) {
  if (!out.colour) return verdict;
  const char* code = verdict == "SAFE"         ? "32"
                     : verdict == "SUSPICIOUS" ? "33"
                     : verdict == "DANGEROUS"  ? "1;31"
                                               : "38;5;214";  // amber: not in your policies
  return std::string("\x1b[") + code + "m" + verdict + "\x1b[0m";
}

void print_report(const Output& out, const char* type, const std::string& target,
                  const ScanReport& report) {
  if (out.json) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["type"] = type;
    line["target"] = common::sanitize_utf8(target);
    line["verdict"] = report.verdict();
    const nlohmann::ordered_json reply = report.to_json();
    for (const auto& [key, value] : reply.items()) line[key] = value;
    std::cout << common::dump_line(line) << "\n";
    return;
  }
  std::cout << coloured(out, report.verdict()) << "  " << type << ": " << shown(target) << "\n";
  if (report.in_policies && !*report.in_policies) {
    std::cout << "  Not in your policies: no saved policy allows "
              << (report.host && !report.host->empty() ? shown(*report.host) : "this address")
              << ".\n";
  }
  if (report.result.threats.empty()) std::cout << "  No threats detected.\n";
  for (const auto& threat : report.result.threats) std::cout << "  - " << shown(threat) << "\n";
  for (const auto& warning : report.warnings) std::cout << "  Warning: " << shown(warning) << "\n";
  std::cout << "  Scanned by: " << common::join(report.layers, ", ") << "\n";
}

void print_failure(const Output& out, const char* type, const std::string& target,
                   const std::string& error) {
  if (out.json) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["type"] = type;
    line["target"] = common::sanitize_utf8(target);
    line["error"] = common::sanitize_utf8(error);
    std::cout << common::dump_line(line) << "\n";
  }
  // The scanner's own errors already name what they could not scan.
  const std::string said =
      error.starts_with("cannot scan ") ? error : "cannot scan " + target + ": " + error;
  std::cerr << "Error: " << shown(said) << "\n";
}

std::unique_ptr<components::InputScanner> make_scanner() {
  try {
    return components::make_input_scanner();
  } catch (const std::exception&) {
    return nullptr;  // the scans report the missing scanner themselves
  }
}

int status_of(const ScanReport& report) {
  return report.clean() ? kClean : kNotClean;
}

}  // namespace

// `zelto scan command -` reads at most this much.
constexpr std::size_t kMaxStdinCommand = 4u << 20;

void add_scan_commands(CLI::App& app, int& exit_code) {
  auto* scan = app.add_subcommand(
      "scan", "Check a command, URL or file before a bot uses it (exit 0 clean, 3 not clean)");
  scan->require_subcommand(1);
  auto out = std::make_shared<Output>();
  out->colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  auto add_json = [out](CLI::App* sub) {
    sub->add_flag("--json", out->json, "One JSON object per target (for scripts)");
  };

  auto* command = scan->add_subcommand("command", "Judge a shell command with the command rules");
  auto words = std::make_shared<std::vector<std::string>>();
  command
      ->add_option("COMMAND", *words,
                   "The command; quote it, or put -- before its words; - reads it (a pasted "
                   "script, lines kept) from standard input")
      ->required();
  add_json(command);
  command->callback([out, words, &exit_code] {
    std::string text;
    if (*words == std::vector<std::string>{"-"}) {
      // Read one byte past the bound, to tell a command at the bound from a longer one.
      text.resize(kMaxStdinCommand + 1);
      std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(std::cin.gcount()));
      if (std::cin.bad()) {
        std::cerr << "Error: cannot read the command from standard input\n";
        exit_code = 1;
        return;
      }
      if (text.size() > kMaxStdinCommand) {
        std::cerr << "Error: the command on standard input is longer than "
                  << kMaxStdinCommand / (1024 * 1024) << " MiB\n";
        exit_code = 2;
        return;
      }
      text = common::trim(text);
    } else {
      text = common::trim(common::join(*words, " "));
    }
    if (console::is_empty_command(text)) {
      std::cerr << "Error: the command is empty: there is nothing in it a shell would run\n";
      exit_code = 2;
      return;
    }
    auto scanner = make_scanner();
    const ScanReport report = console::scan_command(scanner.get(), text);
    print_report(*out, "command", text, report);
    exit_code = status_of(report);
  });

  auto* url =
      scan->add_subcommand("url", "Judge a URL, and say whether a saved policy allows its host");
  auto address = std::make_shared<std::string>();
  url->add_option("URL", *address, "The address")->required();
  add_json(url);
  url->callback([out, address, &exit_code] {
    const std::string text = common::trim(*address);
    if (text.empty()) {
      std::cerr << "Error: the URL is empty\n";
      exit_code = 2;
      return;
    }
    auto scanner = make_scanner();
    const ScanReport report = console::scan_url(scanner.get(), text, console::host_policies());
    print_report(*out, "url", text, report);
    exit_code = status_of(report);
  });

  auto* file = scan->add_subcommand(
      "file", "Judge files (a shell script line by line too) and check the threat memory");
  auto paths = std::make_shared<std::vector<std::string>>();
  file->add_option("PATH", *paths, "Files to scan")->required();
  add_json(file);
  file->callback([out, paths, &exit_code] {
    auto scanner = make_scanner();
    bool failed = false;
    bool unclean = false;
    for (const auto& path : *paths) {
      try {
        const ScanReport report = console::scan_file(scanner.get(), path, path);
        print_report(*out, "file", path, report);
        unclean = unclean || !report.clean();
      } catch (const std::exception& e) {
        print_failure(*out, "file", path, e.what());
        failed = true;
      }
    }
    exit_code = unclean ? kNotClean : failed ? kFailed : kClean;
  });
}

}  // namespace zelto::cli
