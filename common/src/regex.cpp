#define PCRE2_CODE_UNIT_WIDTH 8
#include "zelto/common/regex.hpp"

#include <pcre2.h>

#include "zelto/common/errors.hpp"

namespace zelto::common {
namespace {

constexpr PCRE2_SIZE kJitStackMax = 4 * 1024 * 1024;

std::string pcre_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

pcre2_code* as_code(const void* p) {
  return static_cast<pcre2_code*>(const_cast<void*>(p));
}

}  // namespace

// The memory one search needs: two offset pairs (the match and group 1), the limits, and a JIT
// stack large enough for long subjects (PCRE2's own is 32 KiB). Independent of any pattern.
struct Matcher::Scratch {
  pcre2_match_data* data = pcre2_match_data_create(2, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);

  Scratch() {
    if (data == nullptr || context == nullptr) {
      release();
      throw RegexError("out of memory for a pattern search");
    }
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~Scratch() { release(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void release() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    jit_stack = nullptr;
    context = nullptr;
    data = nullptr;
  }

  // pcre2_match result for one search.
  int run(const Regex& regex, std::string_view subject, std::size_t offset, bool valid_utf8) {
    return pcre2_match(as_code(regex.code()), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), offset, valid_utf8 ? PCRE2_NO_UTF_CHECK : 0, data, context);
  }
};

namespace {

[[noreturn]] void search_failed(const Regex& regex, int rc) {
  throw RegexError("search with pattern " + regex.pattern() + " failed: " + pcre_message(rc));
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t options)
    : pattern_(pattern), utf_((options & PCRE2_UTF) != 0) {
  int error = 0;
  PCRE2_SIZE where = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   options, &error, &where, nullptr);
  if (code == nullptr) {
    throw RegexError("bad pattern " + pattern_ + ": " + pcre_message(error) + " at offset " +
                     std::to_string(where));
  }
  // JIT is an optimisation only: without it the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() {
  pcre2_code_free(as_code(code_));
}

bool Regex::contains(std::string_view subject, bool valid_utf8) const {
  thread_local Matcher::Scratch scratch;
  const int rc = scratch.run(*this, subject, 0, valid_utf8);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) search_failed(*this, rc);
  return true;
}

Matcher::Matcher(const Regex& regex) : regex_(regex), scratch_(new Scratch()) {}

Matcher::~Matcher() {
  delete scratch_;
}

bool Matcher::search(std::string_view subject, std::size_t offset, RegexMatch& match) {
  const int rc = scratch_->run(regex_, subject, offset, false);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) search_failed(regex_, rc);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch_->data);
  match.start = ovector[0];
  match.end = ovector[1];
  // rc == 0 means the match had more groups than the two pairs hold; group 1 still fits.
  if ((rc == 0 || rc > 1) && ovector[2] != PCRE2_UNSET) {
    match.group_start = ovector[2];
    match.group_end = ovector[3];
  } else {
    match.group_start = match.group_end = match.end;
  }
  return true;
}

std::size_t Matcher::next_offset(std::string_view subject, std::size_t at) const {
  std::size_t next = at + 1;
  // In UTF mode a search must start on a character boundary.
  if (regex_.utf()) {
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) {
      ++next;
    }
  }
  return next;
}

}  // namespace zelto::common
