// Regular expressions on PCRE2 with JIT, shared by every library that searches text with
// patterns (rule patterns, the plain-words parser, the run's output scanner).
//
// A Regex is compiled once and immutable afterwards; it may be shared between threads. A
// Matcher owns the per-search state (match data and limits) and serves one thread at a time;
// make one per thread, or use Regex::contains, which keeps one per thread for you.
//
// Every search is bounded: hitting the match or depth limit is never "no match". It raises
// zelto::RegexError, so a pattern that backtracks catastrophically fails loudly instead of
// letting a target slip past a rule.
//
//   const zelto::common::Regex re(R"(https?://(\S+))", PCRE2_CASELESS);
//   zelto::common::Matcher m(re);
//   m.for_each(line, [&](const zelto::common::RegexMatch& hit) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::common {

struct RegexMatch {
  std::size_t start = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::size_t group_start = 0;  // byte offsets of capture group 1 (empty at `end` when unset)
  std::size_t group_end = 0;
};

class Regex {
 public:
  // Compile options are PCRE2's (PCRE2_CASELESS, PCRE2_UTF, PCRE2_UCP, ...). Throws
  // zelto::RegexError naming the pattern and the offset when it does not compile.
  Regex(std::string_view pattern, std::uint32_t options);
  ~Regex();
  Regex(const Regex&) = delete;  // owns the compiled code
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  bool utf() const { return utf_; }
  const void* code() const { return code_; }

  // True when the expression matches anywhere in `subject`, searched with this thread's own
  // match state. In UTF mode `subject` must be valid UTF-8; a caller that has checked it
  // already says so with `valid_utf8` and the check is skipped.
  bool contains(std::string_view subject, bool valid_utf8 = false) const;

 private:
  std::string pattern_;
  void* code_ = nullptr;
  bool utf_ = false;
  friend class Matcher;
};

class Matcher {
 public:
  struct Scratch;  // the memory of one search, independent of any pattern

  explicit Matcher(const Regex& regex);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Searches `subject` from byte `offset` (text before `offset` still counts for \b and
  // look-behind). False when there is no match; zelto::RegexError when the search fails
  // (match or depth limit, invalid UTF-8 in UTF mode).
  bool search(std::string_view subject, std::size_t offset, RegexMatch& match);

  // Calls fn(match) for every non-overlapping match, left to right.
  template <typename Fn>
  void for_each(std::string_view subject, Fn&& fn) {
    RegexMatch m;
    std::size_t offset = 0;
    while (offset <= subject.size() && search(subject, offset, m)) {
      fn(m);
      offset = m.end > m.start ? m.end : next_offset(subject, m.end);
    }
  }

  // Limits of one search.
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;

 private:
  std::size_t next_offset(std::string_view subject, std::size_t at) const;

  const Regex& regex_;
  Scratch* scratch_;
};

}  // namespace zelto::common
