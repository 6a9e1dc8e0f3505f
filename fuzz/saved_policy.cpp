// The saved (YAML) policy reader: any text either reads or raises zelto::ValueError with a
// line; what reads is written out again in the saved layout, that file reads back with every
// rule, and a file the writer wrote from its own reading is a fixed point. A policy that reads is
// compiled too (the compiler may refuse its rules, with zelto::ValueError).
#include "zelto/policy/saved_policy.hpp"

#include "fuzz_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/compiled_policy.hpp"

namespace zp = zelto::policy;

namespace {

std::string rendered(const zp::SavedPolicy& p) {
  return zp::render_policy_yaml(p.name, p.rules_json(), p.description, "2026-01-01 00:00:00");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zp::SavedPolicy policy;
  try {
    policy = zp::parse_saved_policy(zelto::fuzz::as_text(data, size), "fallback");
  } catch (const zelto::ValueError&) {
    return 0;
  }
  try {
    zp::compile_saved_policy(policy);
  } catch (const zelto::ValueError&) {
  }

  const std::string first = rendered(policy);
  zp::SavedPolicy again;
  try {
    again = zp::parse_saved_policy(first, "fallback");
  } catch (const zelto::ValueError& e) {
    std::fprintf(stderr, "written file does not read: %s\n", e.what());
    zelto::fuzz::check(false, "a file the writer produces reads back");
  }
  zelto::fuzz::check(again.rules.size() == policy.rules.size(), "every rule is written");
  // The first reading may still tidy a hand-written value (an action's spaces are trimmed);
  // from then on writing and reading change nothing.
  const std::string second = rendered(again);
  zelto::fuzz::check(rendered(zp::parse_saved_policy(second, "fallback")) == second,
                     "a written file reads back to itself");
  return 0;
}
