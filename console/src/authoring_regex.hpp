// A compiled PCRE2 expression with JIT, for the authoring and supervision code of the console.
//
// A Regex is immutable after construction and may be shared between threads; each search
// uses its own match data, so concurrent searches on one Regex are safe. A Matcher owns match
// data for repeated searches on one thread (the run reader checks every output line with one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::console::detail {

struct RegexMatch {
  std::size_t start = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::size_t group_start = 0;  // byte offsets of capture group 1 (empty when unset)
  std::size_t group_end = 0;
};

class Regex {
 public:
  // Options are PCRE2 compile options (PCRE2_CASELESS, PCRE2_UTF, ...). Throws
  // zelto::RegexError when the pattern does not compile.
  Regex(std::string_view pattern, std::uint32_t options);
  ~Regex();
  Regex(const Regex&) = delete;  // owns the compiled code
  Regex& operator=(const Regex&) = delete;

  const void* code() const { return code_; }
  bool utf() const { return utf_; }

 private:
  void* code_ = nullptr;
  bool utf_ = false;
};

class Matcher {
 public:
  explicit Matcher(const Regex& regex);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Searches `subject` from byte `offset` (text before `offset` still counts for \b and
  // look-behind). Returns false when there is no match; throws zelto::RegexError when the
  // search itself fails (match limit, invalid UTF-8 in UTF mode).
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

 private:
  std::size_t next_offset(std::string_view subject, std::size_t at) const;

  const Regex& regex_;
  void* data_ = nullptr;
};

// True when `regex` matches anywhere in `subject`.
bool regex_contains(const Regex& regex, std::string_view subject);

}  // namespace zelto::console::detail
