// The scanner's URL checks and the trust given to a script's download source: any text gives
// a level and never throws; a URL with a finding is never clean.
#include "checks.hpp"
#include "fuzz_support.hpp"

namespace zd = zelto::components::detail;
namespace zc = zelto::components;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(zelto::fuzz::as_text(data, size));
  zc::ScanResult result;
  result.threat_level = zc::ThreatLevel::CLEAN;
  zd::check_url(url, result);
  zelto::fuzz::check(result.threats.empty() || result.threat_level != zc::ThreatLevel::CLEAN,
                     "a URL with a finding is not clean");
  std::string described;
  const zc::ThreatLevel source = zd::download_source(url, described);
  zelto::fuzz::check(source != zc::ThreatLevel::CLEAN, "a downloaded script is never trusted");
  return 0;
}
