// `zelto policy generate TEXT`: the plain-language policy parser on the command line.
#include <iostream>
#include <string>

#include "commands.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/plain_words.hpp"

namespace zelto::cli {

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
  auto text = std::make_shared<std::string>();
  generate->add_option("TEXT", *text, "What the bot may do, in plain words")->required();
  generate->callback([text, &exit_code] {
    const std::string description = common::trim(common::sanitize_utf8(*text));
    if (common::utf8_length(description) > policy::MAX_DESCRIPTION_CHARS) {
      std::cerr << policy::DESCRIPTION_TOO_LONG << "\n";
      exit_code = 2;
      return;
    }
    std::cout << common::dump_indented(policy::parse_policy_description(description)) << "\n";
    exit_code = 0;
  });
}

}  // namespace zelto::cli
