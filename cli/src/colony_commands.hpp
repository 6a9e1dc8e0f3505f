// Helpers shared by the colony command files of the launcher.
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "zelto/common/errors.hpp"
#include "zelto/components/colony/settings.hpp"

namespace zelto::cli {

// The settings of a shield that has joined a colony; throws zelto::Error saying what to do
// otherwise (join, or why the colony is off).
components::colony::ColonySettings colony_settings_or_throw(
    const components::colony::ColonyPaths& paths);

// Runs a command body that returns its exit status; a bad value is a usage error (2), any
// other failure is reported with exit status 1.
template <class Body>
void run_colony_command(int& exit_code, Body body) {
  try {
    exit_code = body();
  } catch (const ValueError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    exit_code = 2;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    exit_code = 1;
  }
}

// `zelto policy push|pull NAME` (on the existing policy group) and `zelto colony policies`.
void add_colony_policy_commands(CLI::App& app, CLI::App& colony_group, int& exit_code);

}  // namespace zelto::cli
