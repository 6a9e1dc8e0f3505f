// Rule patterns on PCRE2: UTF and Unicode-property mode (so \w and \b see letters of every
// script), JIT-compiled once per pattern text, searched unanchored. `$` means end of text
// only, never "before a final newline", so a trailing line feed cannot smuggle a target past
// an anchored rule.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/model.hpp"

namespace zelto::policy {
namespace detail {

struct CompiledPattern {
  std::string text;
  pcre2_code* code = nullptr;
  bool jit = false;

  explicit CompiledPattern(std::string pattern) : text(std::move(pattern)) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw RegexError("bad pattern " + text + ": " + reinterpret_cast<const char*>(message) +
                       " at offset " + std::to_string(offset));
    }
    // Without JIT the interpreter still runs the search, only slower.
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  }
  ~CompiledPattern() { pcre2_code_free(code); }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
};

}  // namespace detail

namespace {

// Bounds for one search: a catastrophic pattern from a policy file fails with a regex error
// instead of running for minutes or overflowing a stack.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr PCRE2_SIZE kJitStackMax = 4 * 1024 * 1024;

// Per-thread search scratch: match data with one pair (only "found or not" is needed; a
// result of 0 means a match whose captures did not fit), a match context with the limits,
// and a JIT stack large enough for long targets.
struct SearchScratch {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);

  SearchScratch() {
    if (data == nullptr || context == nullptr) throw Error("out of memory for pattern search");
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~SearchScratch() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  SearchScratch(const SearchScratch&) = delete;
  SearchScratch& operator=(const SearchScratch&) = delete;
};

SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}

bool search(const detail::CompiledPattern& compiled, std::string_view target) {
  SearchScratch& s = scratch();
  // The target is valid UTF-8 here, so PCRE2's own check is skipped (the JIT entry point
  // never checks).
  const auto subject = reinterpret_cast<PCRE2_SPTR>(target.data());
  const int rc =
      compiled.jit ? pcre2_jit_match(compiled.code, subject, target.size(), 0, 0, s.data, s.context)
                   : pcre2_match(compiled.code, subject, target.size(), 0, PCRE2_NO_UTF_CHECK,
                                 s.data, s.context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof message);
  throw RegexError("search with pattern " + compiled.text +
                   " failed: " + reinterpret_cast<const char*>(message));
}

}  // namespace

BehavioralRule::BehavioralRule(SyscallCategory category_, std::string pattern_, Verdict verdict_,
                               std::string description_, std::optional<std::int64_t> max_count_,
                               Real rate_window_seconds_)
    : category(category_),
      pattern(std::move(pattern_)),
      verdict(verdict_),
      description(std::move(description_)),
      max_count(max_count_),
      rate_window_seconds(rate_window_seconds_) {}

const detail::CompiledPattern& BehavioralRule::compiled() const {
  // Rules are mutable records: recompile whenever the pattern text has changed. A pattern
  // that fails to compile is not cached, so every use raises the regex error again.
  if (!cache_ || cache_->text != pattern) {
    cache_ = std::make_shared<const detail::CompiledPattern>(pattern);
  }
  return *cache_;
}

const SharedText& BehavioralRule::description_text() const {
  // Like the pattern, the description may be changed by the rule's owner at any time; a new
  // text is made then, and texts already handed out keep the old one.
  if (description_cache_ != std::string_view(description)) {
    description_cache_ = SharedText(description);
  }
  return description_cache_;
}

bool BehavioralRule::matches_target(std::string_view target) const {
  const detail::CompiledPattern& c = compiled();
  if (common::is_valid_utf8(target)) return search(c, target);
  const std::string cleaned = common::sanitize_utf8(target);
  return search(c, cleaned);
}

bool BehavioralRule::matches(const nlohmann::json& syscall_event) const {
  if (!syscall_event.is_object()) {
    throw TypeError("syscall_event must be a map from text to value, not " +
                    std::string(syscall_event.type_name()));
  }
  const auto it = syscall_event.find("target");
  if (it == syscall_event.end()) return matches_target("");
  if (!it->is_string()) {
    throw TypeError("target of syscall_event must be text, not " + std::string(it->type_name()));
  }
  return matches_target(it->get_ref<const std::string&>());
}

}  // namespace zelto::policy
