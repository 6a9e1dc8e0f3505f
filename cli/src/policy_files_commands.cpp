// `zelto policy list|details|delete|save`: the saved policy files under ~/.zelto/policies, the
// same files the console's Policy Builder writes and `zelto shield run --policy` reads.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "rule_lines.hpp"
#include "shield_text.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/loader.hpp"
#include "zelto/policy/plain_words.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::cli {
namespace {

// CLI11 throws OptionNotFound when no policy group exists; the group is then created here, so
// these commands still register when add_policy_commands did not run first.
CLI::App* policy_group(CLI::App& app) {
  try {
    return app.get_subcommand("policy");
  } catch (const CLI::OptionNotFound&) {
    auto* policy = app.add_subcommand("policy", "Policies: templates, evaluation and authoring");
    policy->require_subcommand(1);
    return policy;
  }
}

// Comma-joined names of the saved policies, or "none yet" when there are none; used in not-found
// messages.
std::string saved_names() {
  std::string names;
  for (const auto& entry : policy::list_saved_policies()) {
    if (!names.empty()) names += ", ";
    names += entry["name"].get<std::string>();
  }
  return names.empty() ? "none yet" : names;
}

// The name argument trimmed; empty names are a usage error.
bool read_name(const std::string& raw, std::string& name, int& exit_code) {
  // The trimmed name is written back through name even when it is empty; an empty name sets status
  // 2 and returns false so the caller stops.
  name = common::trim(raw);
  if (name.empty()) {
    std::cerr << "Error: the policy name is empty. Give a name, for example: github-bot\n";
    exit_code = 2;
    return false;
  }
  return true;
}

// A missing policy is a failure (1), not a usage error; the message lists what is saved.
void not_found(const std::string& name, int& exit_code) {
  std::cerr << "Error: Policy not found: " << name << ". Saved policies: " << saved_names()
            << " (see: zelto policy list)\n";
  exit_code = 1;
}

// A policy file that cannot be read is not listed: say so on standard error, so a policy the
// user edited does not just vanish.
void print_unlisted() {
  // Each problem record carries the file name and the error that kept it out of the listing.
  for (const auto& problem : policy::unlisted_saved_policies()) {
    std::cerr << "Warning: " << problem["file"].get<std::string>()
              << " under ~/.zelto/policies is not listed: " << problem["error"].get<std::string>()
              << "\n";
  }
}

void print_list(bool as_json) {
  const auto entries = policy::list_saved_policies();
  // Warnings go to standard error before the listing, also with --json, so the JSON on standard
  // output stays parseable.
  print_unlisted();
  if (as_json) {
    std::cout << common::dump_indented(entries) << "\n";
    return;
  }
  if (entries.empty()) {
    std::cout << "No saved policies. Create one with: zelto policy save NAME --from-text TEXT\n";
    return;
  }
  for (const auto& e : entries) {
    std::vector<std::string> domains;
    for (const auto& d : e["domains"]) domains.push_back(d.get<std::string>());
    std::cout << e["name"].get<std::string>() << "\n"
              << "  rules: " << e["rule_count"].get<long long>()
              << "  created: " << e["created"].get<std::string>()
              << "  file: " << e["file"].get<std::string>() << "\n";
    if (!domains.empty()) std::cout << "  hosts: " << common::join(domains, ", ") << "\n";
    const std::string description = e["description"].get<std::string>();
    if (!description.empty()) std::cout << "  " << description << "\n";
  }
}

void print_details(const nlohmann::ordered_json& d) {
  std::cout << "Name: " << d["name"].get<std::string>() << "\n"
            << "Description: " << d["description"].get<std::string>() << "\n"
            << "Created: " << d["created"].get<std::string>() << "\n"
            << "Rules:\n";
  // Each rule is formatted by rule_line, one per line.
  for (const auto& rule : d["rules"]) std::cout << rule_line(rule) << "\n";
}

// The rules a run under the saved policy is judged by, one per line, and what a violation does.
void print_final_rules(const policy::CompiledPolicy& compiled) {
  // Rules print in stored order, which is the order they are matched in.
  std::cout << "Final rules (first match wins; see: zelto policy show NAME):\n";
  for (const auto& rule : compiled.policy.rules) {
    std::cout << "  " << policy::to_string(rule.verdict) << "  " << policy::to_string(rule.category)
              << "  " << rule.description << "\n";
  }
  // Any setting other than FREEZE is described as report-only.
  std::cout << "On a violation: "
            << (compiled.on_violation == policy::OnViolation::FREEZE
                    ? "freeze the run and ask you"
                    : "report it (the run goes on)")
            << "\n";
  for (const auto& warning : compiled.warnings) std::cout << "Warning: " << warning << "\n";
}

}  // namespace

void add_policy_file_commands(CLI::App& app, int& exit_code) {
  CLI::App* policy = policy_group(app);

  auto* list = policy->add_subcommand("list", "List the saved policies");
  auto list_json = std::make_shared<bool>(false);
  list->add_flag("--json", *list_json, "Print the listing as JSON");
  list->callback([list_json, &exit_code] {
    print_list(*list_json);
    exit_code = 0;
  });

  auto* details = policy->add_subcommand("details", "Show one saved policy's rules");
  auto details_name = std::make_shared<std::string>();
  auto details_json = std::make_shared<bool>(false);
  auto details_yaml = std::make_shared<bool>(false);
  details->add_option("NAME", *details_name, "Name of the saved policy")->required();
  details->add_flag("--json", *details_json, "Print the details record as JSON");
  details->add_flag("--yaml", *details_yaml, "Print the policy file as it is stored");
  // [=] copies the shared_ptrs into the callback so the option storage outlives registration.
  details->callback([=, &exit_code] {
    std::string name;
    if (!read_name(*details_name, name, exit_code)) return;
    try {
      const auto d = policy::get_policy_details(name);
      // not_found returns void, so returning its call both sets status 1 and leaves the callback.
      if (!d) return not_found(name, exit_code);
      // With both flags, --json wins and --yaml is ignored.
      if (*details_json) {
        std::cout << common::dump_indented(*d) << "\n";
      } else if (*details_yaml) {
        std::cout << (*d)["yaml"].get<std::string>() << "\n";
      } else {
        print_details(*d);
      }
      exit_code = 0;
    } catch (const ValueError& e) {
      std::cerr << "Error: the saved policy " << name << " is not valid: " << e.what()
                << ". Correct the file, or replace it with: zelto policy save " << name
                << " --force --from-text TEXT\n";
      exit_code = 1;
    } catch (const std::exception& e) {
      std::cerr << "Error: cannot read the policy " << name << ": " << e.what()
                << ". Check the file's permissions under ~/.zelto/policies\n";
      exit_code = 1;
    }
  });

  auto* remove = policy->add_subcommand("delete", "Delete a saved policy");
  auto delete_name = std::make_shared<std::string>();
  remove->add_option("NAME", *delete_name, "Name of the saved policy")->required();
  remove->callback([delete_name, &exit_code] {
    std::string name;
    if (!read_name(*delete_name, name, exit_code)) return;
    try {
      // A false result means no saved policy had that name.
      if (!policy::delete_saved_policy(name)) return not_found(name, exit_code);
      std::cout << "Deleted policy " << name << "\n";
      exit_code = 0;
    } catch (const std::exception& e) {
      std::cerr << "Error: cannot delete the policy " << name << ": " << e.what() << "\n";
      exit_code = 1;
    }
  });

  auto* save = policy->add_subcommand(
      "save", "Save a policy made from a plain-language description of what a bot may do");
  auto save_name = std::make_shared<std::string>();
  auto save_text = std::make_shared<std::string>();
  save->add_option("NAME", *save_name, "Name to save the policy under")->required();
  auto save_force = std::make_shared<bool>(false);
  save->add_option("--from-text", *save_text, "What the bot may do, in plain words")
      ->required()
      ->type_name("TEXT");
  save->add_flag("--force", *save_force, "Replace a saved policy of the same name");
  save->callback([save_name, save_text, save_force, &exit_code] {
    std::string name;
    if (!read_name(*save_name, name, exit_code)) return;
    // Invalid UTF-8 is sanitized before trimming, so a text that is only whitespace or bad bytes
    // ends up empty and is a usage error.
    const std::string description = common::trim(common::sanitize_utf8(*save_text));
    if (description.empty()) {
      std::cerr << "Error: --from-text is empty. Describe what the bot may do, for example: "
                   "\"Only browse github.com\"\n";
      exit_code = 2;
      return;
    }
    // The limit counts UTF-8 characters, not bytes.
    if (common::utf8_length(description) > policy::MAX_DESCRIPTION_CHARS) {
      std::cerr << "Error: " << policy::DESCRIPTION_TOO_LONG << "\n";
      exit_code = 2;
      return;
    }
    try {
      const auto proposal = policy::parse_policy_description(description);
      nlohmann::ordered_json rules = nlohmann::ordered_json::array();
      for (const auto& rule : proposal["rules"]) {
        // Only enabled rules are kept; a rule without an "enabled" key counts as enabled.
        if (rule.value("enabled", true)) rules.push_back(rule);
      }
      // A description that yields no enabled rules is a failure (1), not a usage error.
      if (rules.empty()) {
        std::cerr << "Error: no rules found in the text. Name the websites, file types or "
                     "folders the bot may use, for example: \"Only browse github.com\"\n";
        exit_code = 1;
        return;
      }
      // With --force the policy is written whatever is there; without it, an existing policy of
      // that name leaves the result empty and the file untouched.
      const std::optional<std::string> saved =
          *save_force ? policy::save_policy_yaml(name, rules, description)
                      : policy::save_new_policy_yaml(name, rules, description);
      if (!saved) {
        std::cerr << "Error: a policy named " << name
                  << " is saved already; it was left as it was. Add --force to replace it, or "
                     "choose another name (see: zelto policy details "
                  << shell_quote(name) << ")\n";
        exit_code = 2;
        return;
      }
      const std::string& path = *saved;
      std::cout << "Saved policy " << name << " (" << rules.size() << " rules) to " << path << "\n";
      // The policy is reloaded and compiled from disk, so the rules shown are the ones a run under
      // it is judged by.
      print_final_rules(policy::load_compiled_policy(name));
      // The parser's warning is printed only when it is a string.
      if (proposal["warning"].is_string()) {
        std::cout << "Warning: " << proposal["warning"].get<std::string>() << "\n";
      }
      exit_code = 0;
    } catch (const std::exception& e) {
      std::cerr << "Error: cannot save the policy " << name << ": " << e.what() << "\n";
      exit_code = 1;
    }
  });
}

}  // namespace zelto::cli
