/*
 * Prints how a web_scrape policy allowing two example hosts judges five fixed events: two
 * connections, two writes and one read. Each line shows the verdict and category in padded
 * columns, then the target and the matched rule if there is one. It always returns 0.
 */
#include "zelto/policy/demo.hpp"

#include <memory>
#include <string>
#include <vector>

#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

// Pads with spaces up to `width` but never truncates, so a longer label pushes the later columns
// right.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

int run_policy_demo(std::ostream& out) {
  auto policy = std::make_shared<Policy>(
      PolicyTemplates::web_scrape(std::vector<std::string>{"example.com", "api.example.com"}));
  PolicyEvaluator evaluator(policy);

  const double now = wall_clock_now();
  const std::vector<SyscallEvent> events{
      {now, SyscallCategory::NET_CONNECT, "https://example.com/data", 1234},
      {now, SyscallCategory::NET_CONNECT, "https://evil-exfil.test/exfil", 1234},
      {now, SyscallCategory::FILE_WRITE, "/tmp/results.json", 1234},
      {now, SyscallCategory::FILE_WRITE, "/etc/hosts", 1234},
      {now, SyscallCategory::FILE_READ, "/etc/passwd", 1234},
  };
  for (const auto& event : events) {
    const PolicyDecision& d = evaluator.evaluate(event);
    out << "  [" << padded(to_string(d.verdict), 10) << "] "
        << padded(to_string(event.category), 15) << " -> " << event.target << "\n";
    // A rule line is printed only when a rule matched and its text is non-empty.
    if (d.rule_matched && !d.rule_matched->empty()) {
      out << "             Rule: " << *d.rule_matched << "\n";
    }
    out << "\n";
  }
  out.flush();
  return 0;
}

}  // namespace zelto::policy
