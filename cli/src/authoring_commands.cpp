// `zelto policy generate TEXT [--json]`: the plain-language policy parser on the command line,
// as a readable summary with the proposed rules, or as the parser's JSON record for scripts.
#include <iostream>
#include <string>

#include "commands.hpp"
#include "rule_lines.hpp"
#include "shield_text.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/plain_words.hpp"

namespace zelto::cli {
namespace {

// The same bands as the console's confidence bar.
std::string confidence_words(long long score) {
  // Bands are checked highest first and each lower bound belongs to the higher band: 70 reads
  // strong, 69 and 40 read moderate, and 39 or any negative score reads weak.
  if (score >= 70) return "strong: well-defined boundaries";
  if (score >= 40) return "moderate: consider adding more specifics";
  return "weak: add websites, file types, or folder paths for better protection";
}

void print_proposal(const nlohmann::ordered_json& proposal, const std::string& description) {
  const std::string name = proposal["suggested_name"].get<std::string>();
  const long long confidence = proposal["confidence"].get<long long>();
  std::cout << "Proposed policy: " << name << "\n"
            << proposal["summary"].get<std::string>() << "\n"
            << "Confidence: " << confidence << "% (" << confidence_words(confidence) << ")\n";
  // Only a string warning is printed; a null or other non-string value prints nothing.
  if (proposal["warning"].is_string()) {
    std::cout << "Warning: " << proposal["warning"].get<std::string>() << "\n";
  }
  std::cout << "Rules:\n";
  for (const auto& rule : proposal["rules"]) std::cout << rule_line(rule) << "\n";
  // Both the name and the original description go through shell_quote, so the printed save command
  // holds them as single shell words even when they contain spaces or quotes.
  std::cout << "Save it with: zelto policy save " << shell_quote(name) << " --from-text "
            << shell_quote(description) << "\n";
}

}  // namespace

// Another registration may already have made the policy group; CLI11's get_subcommand throws
// OptionNotFound when it has not, and only then is the group created here.
void add_authoring_commands(CLI::App& app, int& exit_code) {
  CLI::App* policy = nullptr;
  try {
    policy = app.get_subcommand("policy");
  } catch (const CLI::OptionNotFound&) {
    policy = app.add_subcommand("policy", "Policies: templates, evaluation and authoring");
    policy->require_subcommand(1);
  }

  auto* generate = policy->add_subcommand(
      "generate", "Propose policy rules from a plain-language description of what a bot may do");
  // The option storage lives in shared pointers because CLI11 fills it during parsing, long after
  // this function returns, and the callback reads it then.
  auto text = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  generate->add_option("TEXT", *text, "What the bot may do, in plain words")->required();
  generate->add_flag("--json", *as_json, "Print the whole proposal as JSON (for scripts)");
  generate->callback([text, as_json, &exit_code] {
    // Sanitizing and trimming come before the length check, so the limit counts UTF-8 characters
    // of exactly the text the parser receives.
    const std::string description = common::trim(common::sanitize_utf8(*text));
    if (common::utf8_length(description) > policy::MAX_DESCRIPTION_CHARS) {
      std::cerr << policy::DESCRIPTION_TOO_LONG << "\n";
      exit_code = 2;
      return;
    }
    const auto proposal = policy::parse_policy_description(description);
    if (*as_json) {
      std::cout << common::dump_indented(proposal) << "\n";
    } else {
      print_proposal(proposal, description);
    }
    exit_code = 0;
  });
}

}  // namespace zelto::cli
