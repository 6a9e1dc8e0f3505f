#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <string>

#include "commands.hpp"
#include "zelto/common/version.hpp"

namespace {
using zelto::common::kVersion;

// One example per command, shown under its purpose in the help's command list.
const std::map<std::string, std::string>& examples() {
  static const std::map<std::string, std::string> table{
      {"zelto dashboard", "zelto dashboard --port 8080 --no-browser"},
      {"zelto demo", "zelto demo"},
      {"zelto task run", "zelto task run --timeout 10 -- curl -s https://example.com"},
      {"zelto shield run", "zelto shield run --policy github-bot -- python3 bot.py"},
      {"zelto policy demo", "zelto policy demo"},
      {"zelto policy show", "zelto policy show web_scrape --allow example.com > scraper.json"},
      {"zelto policy hash", "zelto policy hash scraper.json"},
      {"zelto policy eval", "zelto policy eval github-bot events.jsonl"},
      {"zelto policy generate", "zelto policy generate \"Only browse github.com\""},
      {"zelto policy save", "zelto policy save github-bot --from-text \"Only browse github.com\""},
      {"zelto policy list", "zelto policy list"},
      {"zelto policy details", "zelto policy details github-bot"},
      {"zelto policy delete", "zelto policy delete github-bot"},
  };
  return table;
}

// Every command of the launcher with its purpose and an example, found from the command tree
// so that a group compiled out is not listed.
void list_commands(const CLI::App& app, const std::string& prefix, std::string& out) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::string path = prefix + " " + sub->get_name();
    if (sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      out += "  " + path + "\n      " + sub->get_description() + "\n";
      if (const auto it = examples().find(path); it != examples().end()) {
        out += "      e.g. " + it->second + "\n";
      }
    } else {
      list_commands(*sub, path, out);
    }
  }
}

std::string help_footer(const CLI::App& app) {
  std::string out = "\nAll commands:\n";
  list_commands(app, "zelto", out);
  out +=
      "\nRun 'zelto COMMAND --help' for a command's options. Exit status: 0 success, 1 failure,\n"
      "2 usage error; 'zelto shield run' returns the command's own status (see its --help).\n"
      "Files live under ~/.zelto (saved policies in ~/.zelto/policies).";
  return out;
}
}  // namespace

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
#ifdef HAVE_POLICY_FILE_COMMANDS
  zelto::cli::add_policy_file_commands(app, exit_code);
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
  app.footer([&app] { return help_footer(app); });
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
