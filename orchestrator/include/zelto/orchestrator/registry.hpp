// The policy registry: task type name -> ready-made policy, in insertion order.
//
// POLICY_REGISTRY is the process-wide registry. It is filled once, while the library is being
// loaded, by _register_policies with the built-in templates, and only read afterwards, so it
// needs no lock. Tests build their own registries from their own template sources.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto/policy/model.hpp"

namespace zelto::orchestrator {

// One operation of a template collection: its name and the call that builds its policy with
// every parameter at its default.
struct TemplateOperation {
  std::string name;
  std::function<policy::Policy()> build;
};

// What a policy template collection offers, by operation name.
using TemplateSource = std::vector<TemplateOperation>;

// The built-in policy templates of the policy library.
TemplateSource builtin_templates();

class PolicyRegistry {
 public:
  using Entry = std::pair<std::string, policy::Policy>;

  // The policy registered for `task_type`, or nullptr.
  const policy::Policy* find(std::string_view task_type) const;
  // Adds an entry at the end, or replaces the policy of an existing name in place.
  void insert(std::string task_type, policy::Policy policy);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Whether a template collection was available when the registry was filled.
  bool templates_loaded() const { return templates_loaded_; }
  void set_templates_loaded(bool loaded) { templates_loaded_ = loaded; }

 private:
  std::vector<Entry> entries_;
  bool templates_loaded_ = false;
};

// Fills `registry` from `templates`; nullptr means the template collection is unavailable and
// leaves the registry empty. Registers "web_scrape", "file_analysis", "code_execution",
// "api_interaction", then "browser_web_browsing", "browser_screenshot_only" and
// "browser_form_interaction" when offered. A template that fails to build is logged at error
// level on the "zelto.manager" logger and skipped; the others are still registered.
void _register_policies(PolicyRegistry& registry, const TemplateSource* templates);

// The process-wide registry, filled from builtin_templates() when the library loads.
extern const PolicyRegistry& POLICY_REGISTRY;

}  // namespace zelto::orchestrator
