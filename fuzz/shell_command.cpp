// The scanner's shell parser and its command checks. Input: a command line. The parser never
// throws and its model only points at what it holds; the command check, fed the line split as
// the scanner's callers split it (blanks, line breaks kept), never throws and always gives a
// level.
#include <string>
#include <vector>

#include "checks.hpp"
#include "fuzz_support.hpp"
#include "shell_syntax.hpp"
#include "zelto/common/text.hpp"

namespace zd = zelto::components::detail;
namespace zc = zelto::components;

namespace {

void check_model(const zd::Script& s) {
  const int commands = static_cast<int>(s.commands.size());
  const int substitutions = static_cast<int>(s.substitutions.size());
  auto words_point_inside = [&](const zd::Word& w) {
    for (const int i : w.substitutions) {
      zelto::fuzz::check(i >= 0 && i < substitutions, "a word's substitution exists");
    }
  };
  for (const auto& c : s.commands) {
    zelto::fuzz::check(c.substitution >= -1 && c.substitution < substitutions,
                       "a command's substitution exists");
    for (const auto& w : c.words) words_point_inside(w);
    for (const auto& r : c.redirects) words_point_inside(r.target);
  }
  for (const auto& sub : s.substitutions) {
    for (const int i : sub.commands) {
      zelto::fuzz::check(i >= 0 && i < commands, "a substitution's command exists");
    }
  }
  for (const auto& f : s.functions) {
    for (const int i : f.body) zelto::fuzz::check(i >= 0 && i < commands, "a body command exists");
  }
  for (const auto& a : s.assignments) words_point_inside(a.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zd::ShellParser parser;
  const std::string_view text = zelto::fuzz::as_text(data, size);
  check_model(parser.parse(text));

  zc::ScanResult result;
  result.threat_level = zc::ThreatLevel::CLEAN;
  zd::check_command(zelto::common::split_command_words(text), parser, result);
  const auto level = static_cast<int>(result.threat_level);
  zelto::fuzz::check(level >= 0 && level <= 2, "a level is one of the three");
  return 0;
}
