#include "pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include "zelto/common/errors.hpp"

namespace zelto::components::detail {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Search budget: generous for command lines and URLs, small enough that a pathological
// input cannot stall a scan.
constexpr uint32_t kMatchLimit = 1'000'000;

}  // namespace

Pattern::Pattern(std::string_view expression, bool caseless) : expression_(expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UTF mode without input validation: scanned text may hold any bytes, and the patterns
  // only use ASCII constructs, so bytes outside ASCII simply never match them.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options,
                        &error, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw zelto::RegexError("pattern '" + expression_ + "' does not compile at offset " +
                            std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
}

Pattern::~Pattern() {
  if (code_ != nullptr) pcre2_code_free(code_);
}

Pattern::Pattern(Pattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), expression_(std::move(other.expression_)) {}

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  if (this != &other) {
    if (code_ != nullptr) pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
    expression_ = std::move(other.expression_);
  }
  return *this;
}

bool Pattern::search(std::string_view text) const {
  std::string ignored;
  return search(text, ignored);
}

bool Pattern::search(std::string_view text, std::string& match) const {
  // Match data for one pair of offsets is tiny; a thread-local block avoids an allocation
  // per search while keeping concurrent searches independent.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  thread_local std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, kMatchLimit);
        return c;
      }(),
      &pcre2_match_context_free);
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    match = std::string(text.substr(0, 80));
    return true;  // limit reached or other failure: report rather than let the input pass
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  match = std::string(text.substr(ovector[0], ovector[1] - ovector[0]));
  return true;
}

}  // namespace zelto::components::detail
