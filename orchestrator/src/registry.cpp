/*
 * Builds the process-wide policy registry from a list of named template builders during static
 * initialisation and exposes it as POLICY_REGISTRY. PolicyRegistry keeps task-type and policy
 * pairs in a vector in insertion order; insert replaces a policy in place, and find searches
 * linearly. _register_policies chooses which templates to build and logs, without throwing, any
 * that are missing or fail.
 */
#include "zelto/orchestrator/registry.hpp"

#include <algorithm>
#include <exception>

#include "zelto/orchestrator/logger.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::orchestrator {
namespace {

// These are always tried, and a missing one is logged as an error.
constexpr const char* kFixedEntries[] = {"web_scrape", "file_analysis", "code_execution",
                                         "api_interaction"};
// These are added only when the source has them with a build function. With builtin_templates, the
// first two are built and browser_form_interaction is skipped without an error.
constexpr const char* kOptionalEntries[] = {"browser_web_browsing", "browser_screenshot_only",
                                            "browser_form_interaction"};

const TemplateOperation* find_operation(const TemplateSource& templates, std::string_view name) {
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const TemplateOperation& op) { return op.name == name; });
  // An entry without a build function counts as absent.
  return it == templates.end() || !it->build ? nullptr : &*it;
}

PolicyRegistry make_process_registry() {
  PolicyRegistry registry;
  const TemplateSource templates = builtin_templates();
  _register_policies(registry, &templates);
  return registry;
}

PolicyRegistry g_policy_registry = make_process_registry();

}  // namespace

const PolicyRegistry& POLICY_REGISTRY = g_policy_registry;

TemplateSource builtin_templates() {
  using policy::PolicyTemplates;
  return {
      {"web_scrape", [] { return PolicyTemplates::web_scrape(); }},
      {"file_analysis", [] { return PolicyTemplates::file_analysis(); }},
      {"code_execution", [] { return PolicyTemplates::code_execution(); }},
      {"api_interaction", [] { return PolicyTemplates::api_interaction(); }},
      {"browser_web_browsing", [] { return PolicyTemplates::browser_web_browsing(); }},
      {"browser_screenshot_only", [] { return PolicyTemplates::browser_screenshot_only(); }},
  };
}

const policy::Policy* PolicyRegistry::find(std::string_view task_type) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == task_type; });
  return it == entries_.end() ? nullptr : &it->second;
}

void PolicyRegistry::insert(std::string task_type, policy::Policy policy) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == task_type; });
  if (it != entries_.end()) {
    // Replacing keeps the entry's original position, so registry order stays the order of first
    // insertion.
    it->second = std::move(policy);
  } else {
    entries_.emplace_back(std::move(task_type), std::move(policy));
  }
}

void _register_policies(PolicyRegistry& registry, const TemplateSource* templates) {
  // A null source leaves the registry empty and templates_loaded unset. Otherwise the flag is set
  // even if every build fails.
  if (templates == nullptr) return;
  registry.set_templates_loaded(true);

  std::vector<std::string> candidates(std::begin(kFixedEntries), std::end(kFixedEntries));
  for (const char* name : kOptionalEntries) {
    if (find_operation(*templates, name)) candidates.emplace_back(name);
  }
  for (const auto& name : candidates) {
    const TemplateOperation* op = find_operation(*templates, name);
    if (op == nullptr) {
      manager_logger().error("Policy template " + name + " is missing");
      continue;
    }
    // A broken template must not keep the others out, but it must not vanish unnoticed.
    try {
      registry.insert(name, op->build());
    } catch (const std::exception& e) {
      manager_logger().error("Policy template " + name + " failed to build: " + e.what());
    } catch (...) {
      manager_logger().error("Policy template " + name + " failed to build: unknown error");
    }
  }
}

}  // namespace zelto::orchestrator
