// Subcommand groups of the zelto launcher. Each group registers its subcommands on the app;
// a subcommand's callback stores the process exit status in `exit_code`:
// 0 success, 1 failure, 2 usage error.
#pragma once

#include <CLI/CLI.hpp>

namespace zelto::cli {

void add_policy_commands(CLI::App& app, int& exit_code);
void add_task_commands(CLI::App& app, int& exit_code);
void add_console_commands(CLI::App& app, int& exit_code);
void add_shield_commands(CLI::App& app, int& exit_code);

}  // namespace zelto::cli
