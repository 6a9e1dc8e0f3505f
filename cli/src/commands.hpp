// Subcommand groups of the zelto launcher. Each group registers its subcommands on the app;
// a subcommand's callback stores the process exit status in `exit_code`:
// 0 success, 1 failure, 2 usage error.
//
// Groups share parent commands: the `policy` group is created by add_policy_commands and
// later groups add to it through app.get_subcommand("policy").
#pragma once

#include <CLI/CLI.hpp>

namespace zelto::cli {

void add_policy_commands(CLI::App& app, int& exit_code);       // policy demo/show/hash/eval
void add_task_commands(CLI::App& app, int& exit_code);         // demo, task run
void add_console_commands(CLI::App& app, int& exit_code);      // dashboard
void add_authoring_commands(CLI::App& app, int& exit_code);    // policy generate/list/details/...
void add_shield_commands(CLI::App& app, int& exit_code);       // shield run
void add_policy_file_commands(CLI::App& app, int& exit_code);  // policy list/details/delete/save
void add_scan_commands(CLI::App& app, int& exit_code);         // scan command/url/file
void add_colony_commands(CLI::App& app, int& exit_code);       // colony join/status/agent/...
void add_runs_commands(CLI::App& app, int& exit_code);         // runs list/show

}  // namespace zelto::cli
