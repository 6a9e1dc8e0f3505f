// The JSON policy loader: any text either loads or raises one of the system's errors, and a
// policy that loads writes out to text that loads back to the same policy.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/loader.hpp"

using zelto::policy::PolicyLoader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::policy::Policy policy;
  try {
    policy =
        PolicyLoader::from_dict(zelto::policy::parse_json_strict(zelto::fuzz::as_text(data, size)));
  } catch (const zelto::Error&) {
    return 0;
  }
  const std::string text = PolicyLoader::to_text(policy);
  zelto::policy::Policy again;
  try {
    again = PolicyLoader::from_dict(zelto::policy::parse_json_strict(text));
  } catch (const zelto::Error& e) {
    std::fprintf(stderr, "written policy does not load: %s\n", e.what());
    zelto::fuzz::check(false, "a written policy loads back");
  }
  zelto::fuzz::check(again == policy, "a written policy loads back unchanged");
  zelto::fuzz::check(PolicyLoader::to_text(again) == text, "writing is stable");
  return 0;
}
