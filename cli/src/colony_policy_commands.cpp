// `zelto policy push|pull NAME` and `zelto colony policies`: saved policies shared through the
// colony's policy bucket. A pushed policy carries the fingerprint of its compiled rules and is
// signed by this node; a pulled one is accepted only from a trusted key and only when the
// fingerprint of the rules it holds is the one it was published with, and is then written
// atomically beside the other saved policies.
#include <iostream>
#include <string>

#include "colony_commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::cli {

namespace colony = components::colony;

namespace {

// The fingerprint the colony checks: that of the compiled rules, so two files that differ only
// in comments or layout share it, and any change of meaning does not.
std::string fingerprint_of(const std::string& text, const std::string& name) {
  return policy::compile_saved_policy(policy::parse_saved_policy(text, name, "<colony>"))
      .policy.get_policy_hash();
}

int push(const std::string& raw_name) {
  const std::string name = common::trim(raw_name);
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const policy::SavedPolicy saved = policy::load_saved_policy(name);  // LookupError: none
  const std::string text =
      common::read_file(policy::policy_file_path(name), policy::MAX_POLICY_FILE_BYTES);
  const std::string key = policy::safe_policy_name(saved.name);
  const std::string fingerprint = fingerprint_of(text, saved.name);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  client.put_policy(identity, {key, text, fingerprint, "", 0.0});
  std::cout << "Published policy " << saved.name << " to the colony as " << key << " (fingerprint "
            << fingerprint << ")\n";
  return 0;
}

int pull(const std::string& raw_name, bool force) {
  const std::string name = common::trim(raw_name);
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const std::string key = policy::safe_policy_name(name);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  const auto shared = client.get_policy(
      key, identity, [&](const std::string& text) { return fingerprint_of(text, key); });
  if (!shared) {
    std::cerr << "Error: the colony has no policy named " << key
              << " (see: zelto colony policies)\n";
    return 1;
  }
  const policy::SavedPolicy incoming = policy::parse_saved_policy(shared->text, key, "<colony>");
  const auto target = policy::policy_file_path(incoming.name);
  if (const auto local = common::read_file_if_exists(target, policy::MAX_POLICY_FILE_BYTES)) {
    if (*local == shared->text) {
      std::cout << "Policy " << incoming.name << " is already the colony's (" << target.string()
                << ")\n";
      return 0;
    }
    if (!force) {
      std::string local_fingerprint = "unreadable";
      try {
        local_fingerprint = fingerprint_of(*local, incoming.name);
      } catch (const Error&) {
      }
      std::cerr << "Error: " << target.string() << " holds a different policy (fingerprint "
                << local_fingerprint << ", the colony's is " << shared->fingerprint
                << "); pull with --force to replace it\n";
      return 1;
    }
  }
  common::make_private_dirs(common::zelto_policies_dir());
  common::write_file_atomically(target, shared->text, 0600);
  std::cout << "Saved policy " << incoming.name << " from " << shared->published_by
            << " (fingerprint " << shared->fingerprint << ") to " << target.string() << "\n";
  return 0;
}

int list_policies() {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  colony::ColonyClient client(colony_settings_or_throw(paths));
  const auto names = client.policy_names();
  if (names.empty()) {
    std::cout << "The colony has no policies yet. Share one with: zelto policy push NAME\n";
    return 0;
  }
  for (const auto& name : names) std::cout << name << "\n";
  return 0;
}

}  // namespace

void add_colony_policy_commands(CLI::App& app, CLI::App& colony_group, int& exit_code) {
  CLI::App* policy = app.get_subcommand("policy");
  auto push_name = std::make_shared<std::string>();
  CLI::App* push_cmd = policy->add_subcommand(
      "push", "Publish a saved policy to the colony (signed, fingerprinted)");
  push_cmd->add_option("name", *push_name, "The saved policy's name")->required();
  push_cmd->callback([push_name, &exit_code] {
    run_colony_command(exit_code, [&] {
      try {
        return push(*push_name);
      } catch (const LookupError&) {
        std::cerr << "Error: no saved policy named " << common::trim(*push_name)
                  << " (see: zelto policy list)\n";
        return 1;
      }
    });
  });

  auto pull_name = std::make_shared<std::string>();
  auto pull_force = std::make_shared<bool>(false);
  CLI::App* pull_cmd = policy->add_subcommand(
      "pull", "Fetch a policy from the colony and save it (fingerprint and signature checked)");
  pull_cmd->add_option("name", *pull_name, "The policy's name in the colony")->required();
  pull_cmd->add_flag("--force", *pull_force, "Replace a different local policy of that name");
  pull_cmd->callback([pull_name, pull_force, &exit_code] {
    run_colony_command(exit_code, [&] { return pull(*pull_name, *pull_force); });
  });

  CLI::App* list_cmd = colony_group.add_subcommand("policies", "List the colony's shared policies");
  list_cmd->callback(
      [&exit_code] { run_colony_command(exit_code, [] { return list_policies(); }); });
}

}  // namespace zelto::cli
