/*
 * Tests how policy templates become a PolicyRegistry and how Ovrick lists them. _register_policies
 * fills a registry from a TemplateSource mapping names to builders: a null source leaves it empty
 * with templates_loaded false, a builder that throws is logged and skipped, a missing name is
 * logged, and entries come out in a fixed order rather than the source's. The process-wide
 * POLICY_REGISTRY must hold six named templates, each with rules, and get_policies reports each
 * entry under its registry key.
 */
#include "zelto/orchestrator/registry.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/orchestrator/ovrick.hpp"

namespace zelto::orchestrator {
namespace {

using testing::LogCapture;

// Keys in the registry's iteration order, so order itself can be compared.
std::vector<std::string> names_of(const PolicyRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& entry : registry) names.push_back(entry.first);
  return names;
}

// Builds a policy with the given number of DENY FILE_READ rules, so entries can be told apart by
// rule count.
policy::Policy named(const std::string& name, int rules) {
  policy::Policy p;
  p.name = name;
  for (int i = 0; i < rules; ++i) {
    p.rules.emplace_back(policy::SyscallCategory::FILE_READ, "x" + std::to_string(i),
                         policy::Verdict::DENY, "rule " + std::to_string(i));
  }
  return p;
}

TEST(PolicyRegistryTest, ProcessRegistryHoldsTheSixTemplatesInOrder) {
  EXPECT_TRUE(POLICY_REGISTRY.templates_loaded());
  EXPECT_EQ(
      names_of(POLICY_REGISTRY),
      (std::vector<std::string>{"web_scrape", "file_analysis", "code_execution", "api_interaction",
                                "browser_web_browsing", "browser_screenshot_only"}));
  for (const auto& [name, policy] : POLICY_REGISTRY) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(policy.name.empty());
    EXPECT_FALSE(policy.rules.empty());
  }
}

TEST(PolicyRegistryTest, AbsentTemplatesLeaveItEmpty) {
  PolicyRegistry registry;
  // A null source loads nothing, unlike a source that is merely incomplete.
  _register_policies(registry, nullptr);
  EXPECT_TRUE(registry.empty());
  EXPECT_FALSE(registry.templates_loaded());
}

TEST(PolicyRegistryTest, BrokenTemplateIsLoggedAndSkipped) {
  LogCapture log;
  // The source lists browser_form_interaction first, yet it is registered last, after the known
  // names.
  const TemplateSource source = {
      {"browser_form_interaction", [] { return named("Form", 1); }},
      {"web_scrape", [] { return named("Scrape", 2); }},
      {"file_analysis", []() -> policy::Policy { throw ValueError("bad pattern"); }},
      {"api_interaction", [] { return named("Api", 4); }},
      // "code_execution" and both browser templates are not offered at all
  };
  PolicyRegistry registry;
  _register_policies(registry, &source);
  EXPECT_TRUE(registry.templates_loaded());
  EXPECT_EQ(names_of(registry), (std::vector<std::string>{"web_scrape", "api_interaction",
                                                          "browser_form_interaction"}));
  EXPECT_TRUE(log.contains(
      "ERROR | zelto.manager | Policy template file_analysis failed to build: bad pattern"));
  // Only code_execution's absence is checked as logged.
  EXPECT_TRUE(log.contains("ERROR | zelto.manager | Policy template code_execution is missing"));
}

TEST(PolicyRegistryTest, PoliciesAreListedByRegistryKey) {
  const TemplateSource source = {
      {"web_scrape", [] { return named("Custom scraping", 2); }},
      {"file_analysis", [] { return named("Files", 5); }},
      {"code_execution", [] { return named("Code", 1); }},
      {"api_interaction", [] { return named("Api", 3); }},
  };
  PolicyRegistry registry;
  _register_policies(registry, &source);
  LogCapture log;
  // An empty component set and this registry; only the policies are under test.
  Ovrick ovrick("n", nullptr, {}, registry);
  const nlohmann::ordered_json policies = ovrick.get_policies();
  ASSERT_EQ(policies.size(), 4u);
  // Entries use the registry key, not the policy's own name "Custom scraping", while rules and
  // hash come from the policy.
  EXPECT_EQ(policies[0]["name"], "web_scrape");
  EXPECT_EQ(policies[0]["rules"], 2);
  EXPECT_EQ(policies[0]["hash"], named("Custom scraping", 2).get_policy_hash());
  EXPECT_EQ(policies[1]["rules"], 5);
  EXPECT_EQ(policies[3]["name"], "api_interaction");
  // "name" must be the first key of each entry.
  EXPECT_EQ(std::string(policies[0].begin().key()), "name");
}

}  // namespace
}  // namespace zelto::orchestrator
