// The plain-words parser: any text gives a proposal (or the too-long error), and the proposed
// rules can be saved and compiled: what the console offers to save always loads and judges.
#include "zelto/policy/plain_words.hpp"

#include "fuzz_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zp = zelto::policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json proposal;
  try {
    proposal = zp::parse_policy_description(zelto::fuzz::as_text(data, size));
  } catch (const zelto::ValueError& e) {
    zelto::fuzz::check(std::string(e.what()) == zp::DESCRIPTION_TOO_LONG,
                       "the only refusal is the length limit");
    return 0;
  }
  const auto& confidence = proposal["confidence"];
  zelto::fuzz::check(confidence.is_number() && confidence >= 0 && confidence <= 100,
                     "confidence is 0 to 100");
  const nlohmann::json rules = nlohmann::json::parse(proposal["rules"].dump());
  const std::string file = zp::render_policy_yaml(proposal["suggested_name"].get<std::string>(),
                                                  rules, "", "2026-01-01 00:00:00");
  try {
    zp::compile_saved_policy(zp::parse_saved_policy(file, "proposal"));
  } catch (const zelto::Error& e) {
    std::fprintf(stderr, "proposed rules do not compile: %s\n", e.what());
    zelto::fuzz::check(false, "proposed rules compile");
  }
  return 0;
}
