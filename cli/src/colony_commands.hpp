// Helpers shared by the colony command files of the launcher.
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "zelto/common/errors.hpp"
#include "zelto/components/colony/settings.hpp"

namespace zelto::cli {

// The settings of a shield that has joined a colony; throws zelto::Error saying what to do
// otherwise (join, or why the colony is off).
components::colony::ColonySettings colony_settings_or_throw(
    const components::colony::ColonyPaths& paths);

// Text that came from another shield or the servers (a label, a run's command, a policy's
// name, an error quoting them) as printed: control characters are shown as ^X, never obeyed,
// so a peer cannot move the cursor, clear the screen or rewrite the lines above.
std::string shown_peer_text(std::string_view text);

// Runs a command body that returns its exit status; a bad value is a usage error (2), any
// other failure is reported with exit status 1. Error texts may quote a peer's text.
template <class Body>
void run_colony_command(int& exit_code, Body body) {
  try {
    exit_code = body();
  } catch (const ValueError& e) {
    std::cerr << "Error: " << shown_peer_text(e.what()) << "\n";
    exit_code = 2;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << shown_peer_text(e.what()) << "\n";
    exit_code = 1;
  }
}

// `zelto policy push|pull NAME` (on the existing policy group) and `zelto colony policies`.
void add_colony_policy_commands(CLI::App& app, CLI::App& colony_group, int& exit_code);

}  // namespace zelto::cli
