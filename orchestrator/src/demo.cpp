/*
 * Runs a self-check of the orchestrator and prints it as a report: it tests task type detection on
 * fixed commands, runs a short Python task and a sleeping task under a 2 second limit through one
 * Ovrick, then lists its policies and statistics. Only detection, the safe task and the timeout
 * kill are judged. The policy and statistics sections are only printed. The result is true only
 * when all three checks pass, and a failure list names the others.
 */
#include "zelto/orchestrator/demo.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "zelto/common/text.hpp"
#include "zelto/orchestrator/detect.hpp"
#include "zelto/orchestrator/logger.hpp"
#include "zelto/orchestrator/ovrick.hpp"

namespace zelto::orchestrator {
namespace {

const std::string kRule(60, '=');

// A command paired with the task type that detect_task_type is expected to give it.
struct DetectionCase {
  std::vector<std::string> command;
  std::string expected;
};

const DetectionCase kDetectionCases[] = {
    {{"python3", "-c", "print('hello')"}, "code_execution"},
    {{"curl", "https://api.github.com/repos"}, "api_interaction"},
    {{"playwright", "browse", "https://www.wikipedia.org"}, "browser_web_browsing"},
    {{"scrapy", "crawl", "myspider"}, "web_scrape"},
    {{"cat", "report.pdf"}, "file_analysis"},
};

// Pads with spaces on the right to at least `width` characters.
std::string pad(const std::string& text, std::size_t width) {
  // Counts UTF-8 characters rather than bytes, so the arrows line up when a command holds
  // non-ASCII text. Text already at or over the width comes back unchanged, never cut.
  std::size_t length = common::utf8_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// Writes booleans as True or False and strings without JSON quotes; every other value is written
// as compact JSON.
std::string plain(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool show_detection(std::ostream& out) {
  out << "\n--- Task Type Auto-Detection ---\n";
  bool all_matched = true;
  for (const auto& c : kDetectionCases) {
    const std::string detected = detect_task_type(c.command);
    const bool matched = detected == c.expected;
    // Every case is still printed after a mismatch, so the report shows all of the detected types.
    all_matched = all_matched && matched;
    out << "  " << (matched ? "✅" : "⚠️") << " " << pad(common::join(c.command, " "), 40)
        << " → " << detected << "\n";
  }
  return all_matched;
}

bool show_safe_task(std::ostream& out, Ovrick& ovrick) {
  out << "\n--- Safe Task Execution ---\n";
  TaskResult r = ovrick.run_task({"python3", "-c", "print('Hello from Zelto!')"}, "", 10.0);
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.3f", r.duration_seconds);
  // Trimming removes the line break the program prints, so the comparison below can match the bare
  // greeting.
  const std::string output = common::trim(r.output);
  out << "  Status: " << to_string(r.status) << "\n"
      << "  Output: " << output << "\n"
      << "  Duration: " << duration << "s\n"
      << "  Policy: " << r.policy_used << "\n";
  return r.status == TaskStatus::COMPLETED && output == "Hello from Zelto!";
}

bool show_timeout_task(std::ostream& out, Ovrick& ovrick) {
  out << "\n--- Timeout Kill ---\n";
  TaskResult r = ovrick.run_task({"python3", "-c", "import time; time.sleep(100)"}, "", 2.0);
  out << "  Status: " << to_string(r.status) << "\n"
      << "  Threats: " << common::bracketed_list(r.threats_detected) << "\n";
  bool has_finding = false;
  // The check needs this exact finding text among the threats as well as the KILLED status.
  for (const auto& t : r.threats_detected)
    has_finding = has_finding || t == "Timeout exceeded: 2.0s";
  return r.status == TaskStatus::KILLED && has_finding;
}

void show_policies(std::ostream& out, const Ovrick& ovrick) {
  out << "\n--- Available Policies ---\n";
  const nlohmann::ordered_json policies = ovrick.get_policies();
  // Each policy entry is read for its name, rule count and hash. A missing or mistyped field
  // throws out of the demo.
  for (const auto& p : policies) {
    out << "  " << pad(p["name"].get<std::string>(), 30) << " | " << p["rules"].dump()
        << " rules | hash=" << p["hash"].get<std::string>() << "\n";
  }
}

void show_stats(std::ostream& out, const Ovrick& ovrick) {
  out << "\n--- Ovrick Stats ---\n";
  const nlohmann::ordered_json stats = ovrick.get_stats();
  // Only one level of nesting is unfolded. An object nested inside that level is printed as a
  // single JSON value.
  for (const auto& [key, value] : stats.items()) {
    if (value.is_object()) {
      out << "  " << key << ":\n";
      for (const auto& [inner_key, inner] : value.items()) {
        out << "    " << inner_key << ": " << plain(inner) << "\n";
      }
    } else {
      out << "  " << key << ": " << plain(value) << "\n";
    }
  }
}

}  // namespace

bool demo(std::ostream& out, components::ComponentSet components, const PolicyRegistry& registry) {
  manager_logger().set_level(LogLevel::INFO);
  out << kRule << "\n  ZELTO OVRICK v2 — DEMO\n" << kRule << "\n";
  out.flush();

  Ovrick ovrick("demo_node", nullptr, std::move(components), registry);
  std::vector<std::string> failed;
  if (!show_detection(out)) failed.emplace_back("task type detection");
  // Flushing after each run keeps the printed sections in order with whatever the tasks log in the
  // meantime.
  out.flush();
  if (!show_safe_task(out, ovrick)) failed.emplace_back("safe task");
  out.flush();
  if (!show_timeout_task(out, ovrick)) failed.emplace_back("timeout kill");
  // The policy and statistics listings are printed but never added to the failure list.
  show_policies(out, ovrick);
  show_stats(out, ovrick);

  out << "\n" << kRule << "\n";
  if (failed.empty()) {
    out << "  ALL OVRICK DEMOS PASSED\n";
  } else {
    out << "  OVRICK DEMO FAILED: " << common::join(failed, ", ") << "\n";
  }
  out << kRule << "\n";
  out.flush();
  return failed.empty();
}

// Runs the demo on standard output with freshly loaded components, and discards its pass or fail
// result.
void demo() {
  demo(std::cout, components::load_components());
}

}  // namespace zelto::orchestrator
