// `zelto demo` and `zelto task run`: the orchestrator's demonstration and one task through the
// protection layers. Reports go to standard output, orchestrator log lines to standard error.
#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/components/loader.hpp"
#include "zelto/orchestrator/demo.hpp"
#include "zelto/orchestrator/ovrick.hpp"
#include "zelto/orchestrator/registry.hpp"

namespace zelto::cli {

namespace {

struct TaskRunOptions {
  std::string type;
  double timeout = 30.0;
  bool no_sandbox = false;  // a plain process group instead of the enclosure
  std::vector<std::string> command;
};

}  // namespace

void add_task_commands(CLI::App& app, int& exit_code) {
  CLI::App* demo = app.add_subcommand("demo", "Run the task orchestrator's demonstration");
  demo->callback([&exit_code] {
    const bool passed = orchestrator::demo(std::cout, components::load_components());
    exit_code = passed ? 0 : 1;
  });

  CLI::App* task = app.add_subcommand("task", "Run agent tasks through the protection layers");
  task->require_subcommand(1);
  CLI::App* run = task->add_subcommand(
      "run",
      "Run one command (no shell, in /tmp, enclosed with no network, under a time limit that "
      "ends everything it started) and print its record");
  auto options = std::make_shared<TaskRunOptions>();
  // A type names a registered policy: an unknown one would run the task under none.
  run->add_option("--type", options->type, "Task type (detected from the command when omitted)")
      ->check([](const std::string& text) -> std::string {
        std::vector<std::string> known;
        for (const auto& [name, policy] : orchestrator::POLICY_REGISTRY) {
          if (name == text) return "";
          known.push_back(name);
        }
        return "unknown task type '" + text + "' (known: " +
               (known.empty() ? std::string("none, the policy templates are unavailable")
                              : common::join(known, ", ")) +
               ")";
      });
  run->add_option("--timeout", options->timeout, "Time limit in seconds (more than 0)")
      ->capture_default_str()
      ->check([](const std::string& text) -> std::string {
        double value = 0.0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value <= 0) {
          return "the time limit must be a finite number of seconds, more than 0";
        }
        return "";
      });
  run->add_flag("--no-sandbox", options->no_sandbox,
                "Run the task as a plain process group, outside the enclosure (a process that "
                "leaves its session then outlives the time limit, and the task keeps the network)");
  run->add_option("command", options->command, "The command and its arguments, after --")
      ->required();
  // Everything from the program's name on is the task's, as for `shield run`: without this,
  // `zelto task run ls -la` failed with "The following argument was not expected: -la".
  run->positionals_at_end(true);
  run->callback([options, &exit_code] {
    orchestrator::Ovrick ovrick;
    ovrick.set_enclosed(!options->no_sandbox);
    // The enclosure is made while the task's policy and layers are prepared.
    ovrick.prepare_enclosure();
    if (options->no_sandbox) {
      std::cerr << "[ZELTO] Not enclosed (--no-sandbox): the time limit reaches only the task's "
                   "process group, and the task has the network\n";
    }
    const orchestrator::TaskResult result =
        ovrick.run_task(options->command, options->type, options->timeout);
    std::cout << common::dump_indented(result.to_dict()) << "\n";
    if (result.status == orchestrator::TaskStatus::ERROR &&
        common::starts_with(result.error, orchestrator::kNotEnclosedError)) {
      std::cerr << "Error: " << result.error << "\n"
                << "Or run it without the enclosure (its time limit then misses processes that "
                   "leave its session): zelto task run --no-sandbox ...\n";
    }
    // A script sees the task's own status: its exit code (128 + signal, 124 at the time
    // limit), 3 when the layers blocked it, 1 when it could not start.
    if (result.exit_code) {
      exit_code = *result.exit_code;
    } else {
      exit_code = result.status == orchestrator::TaskStatus::BLOCKED ? 3 : 1;
    }
  });
}

}  // namespace zelto::cli
