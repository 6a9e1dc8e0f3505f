// The `policy` subcommand group: demo, show, hash and eval.
//
// The group is created here and found by later groups with app.get_subcommand("policy"),
// which add their own subcommands to it; it only requires that one subcommand is given.
#include <cstdio>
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
#include "zelto/policy/demo.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/loader.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::cli {
namespace {

using policy::PolicyEvaluator;
using policy::PolicyLoader;
using policy::PolicyTemplates;
using policy::SyscallEvent;

// An event line is bounded so a runaway producer cannot exhaust memory.
constexpr std::size_t kMaxEventLineBytes = 1024 * 1024;

// Parses one event line: {"timestamp", "category", "target", "pid"?, "details"?}.
SyscallEvent parse_event_line(const std::string& line) {
  const nlohmann::json doc = policy::parse_json_strict(line, 32);
  if (!doc.is_object()) {
    throw TypeError("an event must be a JSON object, not " + std::string(doc.type_name()));
  }
  SyscallEvent event;
  const auto ts = doc.find("timestamp");
  if (ts == doc.end()) throw KeyError("timestamp");
  if (!ts->is_number()) throw TypeError("timestamp must be a number");
  event.timestamp = ts->get<double>();

  const auto category = doc.find("category");
  if (category == doc.end()) throw KeyError("category");
  if (!category->is_string()) throw TypeError("category must be text");
  event.category = policy::category_from_value(category->get<std::string>());

  const auto target = doc.find("target");
  if (target == doc.end()) throw KeyError("target");
  if (!target->is_string()) throw TypeError("target must be text");
  event.target = target->get<std::string>();

  if (const auto pid = doc.find("pid"); pid != doc.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) throw TypeError("pid must be an integer");
    if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT64_MAX) {
      throw ValueError("pid is out of range");
    }
    event.pid = pid->get<std::int64_t>();
  }
  if (const auto details = doc.find("details"); details != doc.end()) {
    if (!details->is_object()) throw TypeError("details must be an object");
    event.details = *details;
  }
  return event;
}

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e) != nullptr) return std::string("missing key ") + e.what();
  return e.what();
}

void add_demo(CLI::App& group, int& exit_code) {
  auto* demo = group.add_subcommand("demo", "Run the policy demonstration (five judged events)");
  demo->callback([&exit_code] { exit_code = policy::run_policy_demo(std::cout); });
}

void add_show(CLI::App& group, int& exit_code) {
  auto* show = group.add_subcommand(
      "show", "Print a built-in policy template as a JSON policy file (followed by a newline)");
  auto name = std::make_shared<std::string>();
  auto allow = std::make_shared<std::vector<std::string>>();
  show->add_option("NAME", *name, "Template name")->required();
  show->add_option("--allow", *allow, "Whitelist entry (domain, extension, command or endpoint)")
      ->allow_extra_args(false);
  show->callback([name, allow, &exit_code] {
    const auto& names = PolicyTemplates::names();
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
      std::cerr << "unknown policy template " << common::quote_string(*name)
                << "; choose one of: " << common::join(names, ", ") << "\n";
      exit_code = 2;
      return;
    }
    policy::Whitelist entries;
    if (!allow->empty()) entries = *allow;
    std::cout << PolicyLoader::to_text(PolicyTemplates::by_name(*name, entries)) << "\n";
    exit_code = 0;
  });
}

void add_hash(CLI::App& group, int& exit_code) {
  auto* hash = group.add_subcommand("hash", "Print the 16-character fingerprint of a policy file");
  auto file = std::make_shared<std::string>();
  hash->add_option("FILE", *file, "JSON policy file")->required();
  hash->callback([file, &exit_code] {
    try {
      std::cout << PolicyLoader::from_json(*file).get_policy_hash() << "\n";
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
      const policy::PolicyDecision& d = evaluator.evaluate(parse_event_line(line));
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      out["verdict"] = policy::to_string(d.verdict);
      out["rule"] = d.rule_matched ? nlohmann::ordered_json(*d.rule_matched) : nullptr;
      out["category"] = policy::to_string(d.event.category);
      out["target"] = d.event.target;
      out["confidence"] = d.confidence;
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
      "eval", "Judge JSON-line events (from EVENTS or standard input) against a policy file");
  auto file = std::make_shared<std::string>();
  auto events = std::make_shared<std::string>();
  eval->add_option("FILE", *file, "JSON policy file")->required();
  eval->add_option("EVENTS", *events, "File of events, one JSON object per line");
  eval->callback([file, events, &exit_code] {
    std::shared_ptr<policy::Policy> loaded;
    try {
      loaded = std::make_shared<policy::Policy>(PolicyLoader::from_json(*file));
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
