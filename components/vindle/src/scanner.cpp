// The scanner object: times each scan and fills a ScanResult from the checks.
#include <chrono>
#include <memory>
#include <string>

#include "checks.hpp"
#include "shell_syntax.hpp"
#include "zelto/common/component_entry.hpp"
#include "zelto/components/vindle.hpp"

namespace zelto::components {

namespace detail {

void add_finding(ScanResult& result, ThreatLevel level, std::string finding) {
  if (static_cast<int>(level) > static_cast<int>(result.threat_level)) result.threat_level = level;
  result.threats.push_back(std::move(finding));
}

}  // namespace detail

namespace {

class VindleScanner final : public InputScanner {
 public:
  ScanResult scan_file(const std::string& path) override {
    return timed([&](ScanResult& r) { detail::check_file(path, r, buffer_, parser_); });
  }
  ScanResult scan_url(const std::string& url) override {
    return timed([&](ScanResult& r) { detail::check_url(url, r); });
  }
  ScanResult scan_command(const std::vector<std::string>& words) override {
    return timed([&](ScanResult& r) { detail::check_command(words, parser_, r); });
  }

 private:
  // The file read buffer, kept between scans (one scan at a time per scanner).
  std::unique_ptr<unsigned char[]> buffer_;
  // The shell grammar's parser, kept between scans.
  detail::ShellParser parser_;

  // A scan starts CLEAN and only findings raise it; the default SUSPICIOUS of ScanResult is
  // kept for results that no scan ever filled.
  template <typename Check>
  static ScanResult timed(Check check) {
    const auto start = std::chrono::steady_clock::now();
    ScanResult result;
    result.threat_level = ThreatLevel::CLEAN;
    check(result);
    result.scan_time_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
};

}  // namespace

std::unique_ptr<InputScanner> make_input_scanner() {
  return std::make_unique<VindleScanner>();
}

}  // namespace zelto::components

ZELTO_COMPONENT_ENTRY(vindle, zelto::components::kVindleInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_vindle_create, zelto::components::InputScanner,
                        zelto::components::make_input_scanner())
