#include <CLI/CLI.hpp>
#include <iostream>

#include "commands.hpp"

namespace {
constexpr const char* kVersion = "0.1.3";
}

int main(int argc, char** argv) {
  CLI::App app{"Zelto Duvero: a local security shield for AI agents", "zelto"};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  int exit_code = 0;
#ifdef HAVE_POLICY_COMMANDS
  zelto::cli::add_policy_commands(app, exit_code);
#endif
#ifdef HAVE_AUTHORING_COMMANDS
  zelto::cli::add_authoring_commands(app, exit_code);
#endif
#ifdef HAVE_TASK_COMMANDS
  zelto::cli::add_task_commands(app, exit_code);
#endif
#ifdef HAVE_CONSOLE_COMMANDS
  zelto::cli::add_console_commands(app, exit_code);
#endif
#ifdef HAVE_SHIELD_COMMANDS
  zelto::cli::add_shield_commands(app, exit_code);
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return exit_code;
}
