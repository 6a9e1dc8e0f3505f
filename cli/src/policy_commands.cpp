// The `policy` subcommand group: demo, show, hash and eval.
//
// The group is created here and found by later groups with app.get_subcommand("policy"),
// which add their own subcommands to it; it only requires that one subcommand is given.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "zelto/common/posix.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/demo.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/event_stream.hpp"
#include "zelto/policy/loader.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::cli {
namespace {

using policy::PolicyEvaluator;
using policy::PolicyLoader;
using policy::PolicyTemplates;
using policy::SyscallEvent;

// A KeyError's text gets "missing key " in front; any other exception prints as it is.
std::string error_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e) != nullptr) return std::string("missing key ") + e.what();
  return e.what();
}

// A policy named on the command line: a JSON policy file when one exists at that path,
// otherwise the saved policy of that name, compiled into the rules every part of the shield
// judges by. A folder is never a policy file: a folder "web" beside the user does not hide
// the saved policy "web".
policy::Policy load_policy_argument(const std::string& argument) {
  // The error_code overloads report a failure as false instead of throwing, so a path that cannot
  // be checked falls through to the saved-policy lookup.
  std::error_code ec;
  if (std::filesystem::exists(argument, ec) && !std::filesystem::is_directory(argument, ec)) {
    return PolicyLoader::from_json(argument);
  }
  // Only a failed lookup is reworded, naming both places tried; other errors from loading or
  // compiling propagate unchanged.
  try {
    return policy::load_compiled_policy(argument).policy;
  } catch (const LookupError&) {
    throw FileError("no policy file " + argument + " and no saved policy of that name");
  }
}

void add_demo(CLI::App& group, int& exit_code) {
  auto* demo = group.add_subcommand("demo", "Run the policy demonstration (five judged events)");
  // The status is whatever run_policy_demo returns.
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
    // Template names are checked first, so a template hides a saved policy of the same name.
    const bool is_template = std::find(names.begin(), names.end(), *name) != names.end();
    try {
      if (is_template) {
        policy::Whitelist entries;
        // Without --allow the whitelist stays default-constructed.
        if (!allow->empty()) entries = *allow;
        std::cout << PolicyLoader::to_text(PolicyTemplates::by_name(*name, entries)) << "\n";
        exit_code = 0;
        return;
      }
      // The saved policy is loaded before --allow is rejected, so an unknown name given with
      // --allow is reported as an unknown policy (status 2).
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
      // Prints the policy's hash; a missing file and no saved policy of that name gives the
      // FileError from load_policy_argument and status 1.
      std::cout << load_policy_argument(*file).get_policy_hash() << "\n";
      exit_code = 0;
    } catch (const Error& e) {
      std::cerr << *file << ": " << error_text(e) << "\n";
      exit_code = 1;
    }
  });
}

// Exit statuses of `policy eval`, for scripts: every verdict ALLOW, some verdict not ALLOW,
// a bad input (a bad line, or events that could not be read).
constexpr int kAllAllowed = 0;
constexpr int kNotAllowed = 3;
constexpr int kBadInput = 1;

void add_eval(CLI::App& group, int& exit_code) {
  auto* eval = group.add_subcommand(
      "eval",
      "Judge JSON-line events (from EVENTS or standard input) against a policy file or a saved "
      "policy. Exit status: 0 every verdict ALLOW, 3 some verdict not ALLOW, 1 a bad line or "
      "file (without --keep-going, judging stops there)");
  auto file = std::make_shared<std::string>();
  auto events = std::make_shared<std::string>();
  auto keep_going = std::make_shared<bool>(false);
  eval->add_option("FILE", *file, "JSON policy file, or the name of a saved policy")->required();
  eval->add_option("EVENTS", *events, "File of events, one JSON object per line");
  eval->add_flag("--keep-going", *keep_going,
                 "Judge every valid line, report each bad one and count them at the end");
  eval->callback([file, events, keep_going, &exit_code] {
    // Held in a shared_ptr because the evaluator is built from one.
    std::shared_ptr<policy::Policy> loaded;
    try {
      loaded = std::make_shared<policy::Policy>(load_policy_argument(*file));
    } catch (const Error& e) {
      std::cerr << *file << ": " << error_text(e) << "\n";
      exit_code = kBadInput;
      return;
    }
    // UniqueFd owns the opened events file so it is closed when the callback returns; standard
    // input is read but never owned or closed.
    common::UniqueFd opened;
    int in_fd = STDIN_FILENO;
    if (!events->empty()) {
      opened = common::UniqueFd(::open(events->c_str(), O_RDONLY | O_CLOEXEC));
      if (opened.get() < 0) {
        std::cerr << "cannot open events file " << *events << ": " << std::strerror(errno) << "\n";
        exit_code = kBadInput;
        return;
      }
      in_fd = opened.get();
    }
    PolicyEvaluator evaluator(loaded);
    // Verdicts are written straight to STDOUT_FILENO, bypassing std::cout, so anything still
    // buffered there is flushed first to keep the output in order.
    std::cout.flush();
    policy::EventStreamOptions options;
    options.keep_going = *keep_going;
    // Messages about bad lines go to standard error as they are found.
    const policy::EventStreamResult result =
        policy::judge_event_stream(in_fd, STDOUT_FILENO, evaluator, options,
                                   [](std::string_view message) { std::cerr << message << "\n"; });
    if (!result.io_error.empty()) std::cerr << result.io_error << "\n";
    // The summary is printed only with --keep-going, e.g. "1 bad line of 10; 9 events judged".
    if (*keep_going && result.bad > 0) {
      std::cerr << result.bad << (result.bad == 1 ? " bad line" : " bad lines") << " of "
                << result.lines << "; " << result.judged << " events judged\n";
    }
    // A bad input outranks a refused verdict: with two bad lines and one DENY the status is 1, not
    // 3.
    if (!result.io_error.empty() || result.bad > 0) {
      exit_code = kBadInput;
    } else {
      exit_code = result.not_allowed > 0 ? kNotAllowed : kAllAllowed;
    }
  });
}

}  // namespace

// Must run before the other policy groups register, since they find this group by name; one
// subcommand is required.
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
