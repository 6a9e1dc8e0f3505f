// A compiled PCRE2 pattern (JIT when available) and unanchored search over UTF-8 text.
// A Pattern is immutable after construction and may be searched from several threads at
// once: each search uses its own match data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace zelto::components::detail {

class Pattern {
 public:
  // Throws zelto::RegexError naming the pattern when it does not compile.
  explicit Pattern(std::string_view expression, bool caseless = false);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  Pattern(const Pattern&) = delete;  // owns the compiled code
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches anywhere in `text`. Invalid UTF-8 is searched as bytes
  // would be (the pattern is compiled with UTF checks off for input), and a search that hits
  // the match limit counts as a match so a crafted input cannot hide a finding.
  bool search(std::string_view text) const;

  // Like search, and stores the first match in `match` when found.
  bool search(std::string_view text, std::string& match) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
  std::string expression_;
};

}  // namespace zelto::components::detail
