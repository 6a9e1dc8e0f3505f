// The `policy` subcommand group: demo, show, hash and eval.
//
// The group is created here and found by later groups with app.get_subcommand("policy"),
// which add their own subcommands to it; it only requires that one subcommand is given.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/demo.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/event_json.hpp"
#include "zelto/policy/loader.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::cli {
namespace {

using policy::PolicyEvaluator;
using policy::PolicyLoader;
using policy::PolicyTemplates;
using policy::SyscallEvent;

// An event line is bounded so a runaway producer cannot exhaust memory.
constexpr std::size_t kMaxEventLineBytes = 1024 * 1024;

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e) != nullptr) return std::string("missing key ") + e.what();
  return e.what();
}

// A policy named on the command line: a JSON policy file when one exists at that path,
// otherwise the saved policy of that name, compiled into the rules every part of the shield
// judges by.
policy::Policy load_policy_argument(const std::string& argument) {
  std::error_code ec;
  if (std::filesystem::exists(argument, ec)) return PolicyLoader::from_json(argument);
  try {
    return policy::load_compiled_policy(argument).policy;
  } catch (const LookupError&) {
    throw FileError("no policy file " + argument + " and no saved policy of that name");
  }
}

void add_demo(CLI::App& group, int& exit_code) {
  auto* demo = group.add_subcommand("demo", "Run the policy demonstration (five judged events)");
  demo->callback([&exit_code] { exit_code = policy::run_policy_demo(std::cout); });
}

void add_show(CLI::App& group, int& exit_code) {
  auto* show = group.add_subcommand(
      "show",
      "Print a built-in template, or a saved policy compiled into evaluator rules, as a JSON "
      "policy file (followed by a newline)");
  auto name = std::make_shared<std::string>();
  auto allow = std::make_shared<std::vector<std::string>>();
  show->add_option("NAME", *name, "Template name (listed below) or saved policy name")->required();
  show->footer("Templates: " + common::join(PolicyTemplates::names(), ", ") +
               "\nSaved policies: see zelto policy list");
  show->add_option("--allow", *allow,
                   "Template whitelist entry (host name, extension, command or endpoint)")
      ->allow_extra_args(false);
  show->callback([name, allow, &exit_code] {
    const auto& names = PolicyTemplates::names();
    const bool is_template = std::find(names.begin(), names.end(), *name) != names.end();
    try {
      if (is_template) {
        policy::Whitelist entries;
        if (!allow->empty()) entries = *allow;
        std::cout << PolicyLoader::to_text(PolicyTemplates::by_name(*name, entries)) << "\n";
        exit_code = 0;
        return;
      }
      const policy::CompiledPolicy compiled = policy::load_compiled_policy(*name);
      if (!allow->empty()) {
        std::cerr << "--allow applies to templates only; " << *name << " is a saved policy\n";
        exit_code = 2;
        return;
      }
      std::cout << PolicyLoader::to_text(compiled.policy) << "\n";
      for (const auto& warning : compiled.warnings) std::cerr << "Warning: " << warning << "\n";
      exit_code = 0;
    } catch (const LookupError&) {
      std::cerr << "unknown policy " << common::quote_string(*name) << "; choose a template ("
                << common::join(names, ", ") << ") or a saved policy (see: zelto policy list)\n";
      exit_code = 2;
    } catch (const ValueError& e) {
      std::cerr << e.what() << "\n";
      exit_code = 2;
    } catch (const Error& e) {
      std::cerr << *name << ": " << error_text(e) << "\n";
      exit_code = 1;
    }
  });
}

void add_hash(CLI::App& group, int& exit_code) {
  auto* hash = group.add_subcommand(
      "hash", "Print the 16-character fingerprint of a policy file or saved policy");
  auto file = std::make_shared<std::string>();
  hash->add_option("FILE", *file, "JSON policy file or saved policy name")->required();
  hash->callback([file, &exit_code] {
    try {
      std::cout << load_policy_argument(*file).get_policy_hash() << "\n";
      exit_code = 0;
    } catch (const Error& e) {
      std::cerr << *file << ": " << error_text(e) << "\n";
      exit_code = 1;
    }
  });
}

// Evaluates every line of `in` in order with one evaluator; stops at the first bad line.
int evaluate_stream(std::istream& in, PolicyEvaluator& evaluator, bool flush_each) {
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (common::trim(line).empty()) continue;
    try {
      if (line.size() > kMaxEventLineBytes) {
        throw ValueError("line longer than " + std::to_string(kMaxEventLineBytes) + " bytes");
      }
      // A line of a run's record (~/.zelto/runs/ID/events.jsonl) holds the event under
      // "event", beside the verdict it got then: replaying it asks what this policy says.
      nlohmann::json doc = policy::parse_json_strict(line, 32);
      if (doc.is_object() && !doc.contains("category") && doc.contains("event")) {
        nlohmann::json event = std::move(doc["event"]);
        doc = std::move(event);
      }
      const policy::PolicyDecision& d = evaluator.evaluate(policy::event_from_json(doc));
      // The decision's one JSON form, without its creation time: the same events give the
      // same output, run after run.
      nlohmann::ordered_json out = policy::decision_to_json(d);
      out.erase("timestamp");
      std::cout << common::dump_line(out) << '\n';
      if (flush_each) std::cout.flush();
    } catch (const Error& e) {
      std::cout.flush();
      std::cerr << "line " << number << ": " << error_text(e) << "\n";
      return 1;
    }
  }
  std::cout.flush();
  if (in.bad()) {
    std::cerr << "cannot read events after line " << number << "\n";
    return 1;
  }
  return 0;
}

void add_eval(CLI::App& group, int& exit_code) {
  auto* eval = group.add_subcommand(
      "eval",
      "Judge JSON-line events (from EVENTS or standard input) against a policy file or a saved "
      "policy");
  auto file = std::make_shared<std::string>();
  auto events = std::make_shared<std::string>();
  eval->add_option("FILE", *file, "JSON policy file, or the name of a saved policy")->required();
  eval->add_option("EVENTS", *events, "File of events, one JSON object per line");
  eval->callback([file, events, &exit_code] {
    std::shared_ptr<policy::Policy> loaded;
    try {
      loaded = std::make_shared<policy::Policy>(load_policy_argument(*file));
    } catch (const Error& e) {
      std::cerr << *file << ": " << error_text(e) << "\n";
      exit_code = 1;
      return;
    }
    PolicyEvaluator evaluator(loaded);
    if (events->empty()) {
      exit_code = evaluate_stream(std::cin, evaluator, true);
      return;
    }
    std::ifstream in(*events, std::ios::binary);
    if (!in) {
      std::cerr << "cannot open events file " << *events << "\n";
      exit_code = 1;
      return;
    }
    exit_code = evaluate_stream(in, evaluator, false);
  });
}

}  // namespace

void add_policy_commands(CLI::App& app, int& exit_code) {
  // Other groups look this subcommand up by name and add to it.
  CLI::App* group = app.add_subcommand("policy", "Policies: templates, fingerprints, evaluation");
  group->require_subcommand(1);
  add_demo(*group, exit_code);
  add_show(*group, exit_code);
  add_hash(*group, exit_code);
  add_eval(*group, exit_code);
}

}  // namespace zelto::cli
