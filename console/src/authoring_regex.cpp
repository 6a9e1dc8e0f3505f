// Wraps PCRE2 for 8-bit text; the define must come before pcre2.h. Regex compiles a pattern once
// and keeps it as an opaque pointer, so the header needs no PCRE2 include, and as_code casts it
// back. Matcher owns match data for that pattern and copies the offsets of the whole match and of
// group 1 out of the ovector.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "authoring_regex.hpp"

#include <pcre2.h>

#include <string>

#include "zelto/common/errors.hpp"

namespace zelto::console::detail {
namespace {

std::string pcre_message(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative return means the code is unknown or the buffer is too small, so a fixed text is
  // used instead.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

pcre2_code* as_code(const void* p) {
  return static_cast<pcre2_code*>(const_cast<void*>(p));
}

}  // namespace

// utf_ is recorded so next_offset knows whether it must skip UTF-8 continuation bytes.
Regex::Regex(std::string_view pattern, std::uint32_t options) : utf_((options & PCRE2_UTF) != 0) {
  int error = 0;
  PCRE2_SIZE where = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &where, nullptr);
  if (code == nullptr) {
    throw RegexError("Bad regular expression at offset " + std::to_string(where) + ": " +
                     pcre_message(error));
  }
  // JIT is an optimisation only: when it is unavailable the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() {
  pcre2_code_free(as_code(code_));
}

Matcher::Matcher(const Regex& regex) : regex_(regex) {
  // Match data sized from the pattern has room for all its groups, so ovector[2] and ovector[3]
  // exist whenever group 1 does.
  data_ = pcre2_match_data_create_from_pattern(as_code(regex.code()), nullptr);
  if (data_ == nullptr) throw RegexError("Out of memory for match data");
}

Matcher::~Matcher() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
}

bool Matcher::search(std::string_view subject, std::size_t offset, RegexMatch& match) {
  auto* data = static_cast<pcre2_match_data*>(data_);
  const int rc = pcre2_match(as_code(regex_.code()), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, 0, data, nullptr);
  // No match is the only negative result that is not an error.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw RegexError("Regular expression search failed: " + pcre_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  match.start = ovector[0];
  match.end = ovector[1];
  // rc can exceed 1 through a later group even when group 1 did not take part, hence the
  // PCRE2_UNSET check; an unset group becomes an empty range at the match end.
  if (rc > 1 && ovector[2] != PCRE2_UNSET) {
    match.group_start = ovector[2];
    match.group_end = ovector[3];
  } else {
    match.group_start = match.group_end = match.end;
  }
  return true;
}

std::size_t Matcher::next_offset(std::string_view subject, std::size_t at) const {
  // For "é!" (bytes C3 A9 21) with at=0, byte 1 (A9) is a continuation byte, so the result is 2.
  std::size_t next = at + 1;
  // In UTF mode a search must start on a character boundary.
  if (regex_.utf()) {
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) {
      ++next;
    }
  }
  return next;
}

bool regex_contains(const Regex& regex, std::string_view subject) {
  // Each call allocates and frees its own match data.
  Matcher matcher(regex);
  RegexMatch m;
  return matcher.search(subject, 0, m);
}

}  // namespace zelto::console::detail
