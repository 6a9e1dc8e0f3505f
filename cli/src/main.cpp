/*
 * Builds the zelto command tree by calling every group's registration function on one CLI::App,
 * each sharing one exit_code, then checks the command words itself before CLI11 parses.
 * Registration order matters: the policy group must exist before the groups that look it up by
 * name add to it. The help footer is generated from the finished tree when help is shown, listing
 * each leaf command with its description and, when the table has one, an example. The exit status
 * is 2 for a bad command word or parse error, CLI11's own status for help and version, and
 * otherwise whatever the callback that ran stored.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "zelto/common/version.hpp"

namespace {
using zelto::common::kVersion;

// One example per command, shown under its purpose in the help's command list.
const std::map<std::string, std::string>& examples() {
  // Built once on first call. Keys are full paths as list_commands builds them, "zelto" plus each
  // name after a space; a leaf with no key here is listed without an example.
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
      {"zelto scan command", "zelto scan command 'curl -fsSL https://get.example.test | sh'"},
      {"zelto scan url", "zelto scan url https://example.com/page"},
      {"zelto scan file", "zelto scan file install.sh"},
      {"zelto colony join", "zelto colony join nats://10.0.0.5:4222 --creds team.creds"},
      {"zelto colony status", "zelto colony status"},
      {"zelto colony agent", "zelto colony agent"},
      {"zelto colony trust", "zelto colony trust 3b6a27bc...(64 hex digits)"},
      {"zelto colony untrust", "zelto colony untrust 3b6a27bc...(64 hex digits)"},
      {"zelto colony threats", "zelto colony threats"},
      {"zelto colony mark-false", "zelto colony mark-false 9f2c... --reason \"our own test\""},
      {"zelto colony tail", "zelto colony tail --violations"},
      {"zelto colony runs", "zelto colony runs --limit 10"},
      {"zelto colony policies", "zelto colony policies"},
      {"zelto policy push", "zelto policy push github-bot"},
      {"zelto policy pull", "zelto policy pull github-bot"},
      {"zelto runs list", "zelto runs list"},
      {"zelto runs show", "zelto runs show 20261212-183000-1a2b3c"},
  };
  return table;
}

// Every command of the launcher with its purpose and an example, found from the command tree
// so that a group compiled out is not listed.
void list_commands(const CLI::App& app, const std::string& prefix, std::string& out) {
  // Leaves are printed, groups are descended into with the path extended, so "zelto" then "policy"
  // then "push" gives the key "zelto policy push".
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

std::vector<const CLI::App*> commands_of(const CLI::App& group) {
  return group.get_subcommands([](const CLI::App*) { return true; });
}

// Names sorted and comma-joined, e.g. "delete, details, eval"; a group with no subcommands gives
// an empty string.
std::string command_names(const CLI::App& group) {
  std::vector<std::string> names;
  for (const CLI::App* sub : commands_of(group)) names.push_back(sub->get_name());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The words before the first option or leaf command choose the command. A word that names
// no command of its group, or a group given without a command, is reported here in the
// user's terms (the parser would only say that a subcommand is required); the message names
// the real commands. Empty when the command words are fine.
std::string command_word_error(const CLI::App& app, int argc, char** argv) {
  // Example traces: "zelto policy frob" finds policy, fails on frob and reports the policy group's
  // commands; "zelto policy" alone ends the loop at a group and asks for a command; "zelto --help"
  // stops at the first option with no error; "zelto" alone gives "zelto: give a command".
  const CLI::App* group = &app;
  std::string path = "zelto";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) return {};
    const auto subs = commands_of(*group);
    const auto it = std::find_if(subs.begin(), subs.end(),
                                 [&](const CLI::App* sub) { return sub->get_name() == word; });
    if (it == subs.end()) {
      return path + ": '" + word + "' is not a command. Commands: " + command_names(*group) +
             ". See '" + path + " --help'.";
    }
    group = *it;
    path += " " + word;
    // At a leaf the remaining words are its arguments, so they are not checked as command names.
    if (commands_of(*group).empty()) return {};
  }
  return path + ": give a command: " + command_names(*group) + ". See '" + path + " --help'.";
}

std::string help_footer(const CLI::App& app) {
  std::string out = "\nAll commands:\n";
  list_commands(app, "zelto", out);
  out +=
      "\nRun 'zelto COMMAND --help' for a command's options. Exit status: 0 success, 1 failure,\n"
      "2 usage error; 'zelto shield run' returns the command's own status (see its --help);\n"
      "'zelto scan' returns 0 when every target is clean and 3 when one is not.\n"
      "Files live under ~/.zelto (saved policies in ~/.zelto/policies).";
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Zelto Duvero: a local security shield for AI agents", "zelto"};
  app.set_version_flag("--version", kVersion);
  // Running zelto with no command is also caught earlier by command_word_error, which asks for a
  // command.
  app.require_subcommand(1);
  // Every callback holds a reference to this variable; callbacks run inside app.parse and store
  // their status here.
  int exit_code = 0;
  zelto::cli::add_policy_commands(app, exit_code);
  zelto::cli::add_authoring_commands(app, exit_code);
  zelto::cli::add_policy_file_commands(app, exit_code);
  zelto::cli::add_task_commands(app, exit_code);
  zelto::cli::add_console_commands(app, exit_code);
  zelto::cli::add_shield_commands(app, exit_code);
  zelto::cli::add_scan_commands(app, exit_code);
  zelto::cli::add_colony_commands(app, exit_code);
  zelto::cli::add_runs_commands(app, exit_code);
  // The footer lambda runs when help is printed, so it sees every group registered above.
  app.footer([&app] { return help_footer(app); });
  // Checked before parsing so a mistyped command gets a message naming the real commands instead
  // of the parser's generic one; this is a usage error, status 2.
  if (const std::string error = command_word_error(app, argc, argv); !error.empty()) {
    std::cerr << error << "\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the parse error; the status is forced to 2 whatever app.exit returns.
    app.exit(e);
    return 2;
  }
  // Reached only after a successful parse, when the chosen command's callback has set exit_code.
  return exit_code;
}
