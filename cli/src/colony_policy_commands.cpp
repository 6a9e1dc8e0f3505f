// `zelto policy push|pull NAME` and `zelto colony policies`: saved policies shared through the
// colony's policy bucket. A pushed policy carries the fingerprint of its compiled rules and is
// signed by this node; a pulled one is accepted only from a trusted key and only when the
// fingerprint of the rules it holds is the one it was published with, and is then written
// atomically beside the other saved policies.
#include <iostream>
#include <string>

#include "colony_commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/policy/policy_sharing.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::cli {

namespace colony = components::colony;

namespace {

// Trims the name, requires a joined colony (colony_settings_or_throw throws otherwise), looks up
// the saved policy, loads this node's key or creates one, and sends the policy to the colony under
// its key. A LookupError from outgoing_policy is not caught here; the push callback turns it into
// its own message and exit status 1.
int push(const std::string& raw_name) {
  const std::string name = common::trim(raw_name);
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const policy::OutgoingPolicy outgoing = policy::outgoing_policy(name);  // LookupError: none
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  // The record is built in place from the outgoing key, text and fingerprint; its last two members
  // are given as an empty string and 0.0.
  client.put_policy(identity, {outgoing.key, outgoing.text, outgoing.fingerprint, "", 0.0});
  std::cout << "Published policy " << outgoing.name << " to the colony as " << outgoing.key
            << " (fingerprint " << outgoing.fingerprint << ")\n";
  return 0;
}

int pull(const std::string& raw_name, bool force) {
  const std::string name = common::trim(raw_name);
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  // The typed name is turned into the colony's key before fetching, and the messages below name
  // that key rather than the typed name.
  const std::string key = policy::safe_policy_name(name);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  // The lambda lets the client recompute the fingerprint of the text it receives under this key,
  // so the fingerprint check runs inside get_policy; it captures key by reference, which outlives
  // the call.
  const auto shared = client.get_policy(key, identity, [&](const std::string& text) {
    return policy::shared_policy_fingerprint(text, key);
  });
  // An empty result means the colony holds no policy under that key: exit 1 with a pointer to the
  // listing.
  if (!shared) {
    std::cerr << "Error: the colony has no policy named " << key
              << " (see: zelto colony policies)\n";
    return 1;
  }
  // The fetched text is compared with any local saved policy of that name; force is passed
  // through, and the outcome picks one of the three branches below.
  const policy::KeptPolicy kept = policy::keep_fetched_policy(key, shared->text, force);
  switch (kept.outcome) {
    case policy::KeepOutcome::UNCHANGED:
      std::cout << "Policy " << kept.name << " is already the colony's (" << kept.path.string()
                << ")\n";
      return 0;
    // The local file is left as it was; both fingerprints are printed so the user can see they
    // differ before rerunning with --force.
    case policy::KeepOutcome::CONFLICT:
      std::cerr << "Error: " << kept.path.string() << " holds a different policy (fingerprint "
                << kept.local_fingerprint << ", the colony's is " << shared->fingerprint
                << "); pull with --force to replace it\n";
      return 1;
    case policy::KeepOutcome::SAVED:
      break;
  }
  // Only SAVED reaches here; UNCHANGED and CONFLICT have already returned.
  std::cout << "Saved policy " << kept.name << " from " << shared->published_by << " (fingerprint "
            << shared->fingerprint << ") to " << kept.path.string() << "\n";
  return 0;
}

// One line per shared policy: name, fingerprint, publisher and time, or why it is refused.
int list_policies() {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  // Each listed policy's name and text are handed back for fingerprinting under that name; an
  // entry that fails the checks comes back with its refusal text set instead of being dropped.
  const auto listed =
      client.list_policies(identity, [](const std::string& name, const std::string& text) {
        return policy::shared_policy_fingerprint(text, name);
      });
  if (listed.empty()) {
    std::cout << "The colony has no policies yet. Share one with: zelto policy push NAME\n";
    return 0;
  }
  for (const auto& p : listed) {
    // A refused entry shows only its name and the reason; every text taken from the colony goes
    // through shown_peer_text so control characters print as ^X.
    if (!p.refusal.empty()) {
      std::cout << shown_peer_text(p.name) << "  refused: " << shown_peer_text(p.refusal) << "\n";
      continue;
    }
    // Fields are separated by two spaces; the publish time is printed in local time to the second.
    std::cout << shown_peer_text(p.name) << "  " << shown_peer_text(p.fingerprint) << "  "
              << shown_peer_text(p.published_by) << "  "
              << common::format_local_time(p.published_at, "%Y-%m-%d %H:%M:%S") << "\n";
  }
  return 0;
}

}  // namespace

// Expects the policy group to exist already (get_subcommand throws when it does not). Parsed
// values live in shared_ptrs captured by the callbacks, because CLI11 writes into the referenced
// storage during parse, long after this function returns.
void add_colony_policy_commands(CLI::App& app, CLI::App& colony_group, int& exit_code) {
  CLI::App* policy = app.get_subcommand("policy");
  auto push_name = std::make_shared<std::string>();
  CLI::App* push_cmd = policy->add_subcommand(
      "push", "Publish a saved policy to the colony (signed, fingerprinted)");
  push_cmd->add_option("name", *push_name, "The saved policy's name")->required();
  // LookupError is caught inside the body so a missing saved policy gets its own hint with exit 1;
  // any other error falls through to run_colony_command's handlers.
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

  // The listing hangs off the colony group, not the policy group, so it is run as `zelto colony
  // policies`.
  CLI::App* list_cmd = colony_group.add_subcommand("policies", "List the colony's shared policies");
  list_cmd->callback(
      [&exit_code] { run_colony_command(exit_code, [] { return list_policies(); }); });
}

}  // namespace zelto::cli
