// Rule patterns on the shared PCRE2 wrapper: UTF and Unicode-property mode (so \w and \b see
// letters of every script), JIT-compiled once per pattern text, searched unanchored and
// bounded (hitting the match limit is an error, never "no match"). `$` means end of text only,
// never "before a final newline", so a trailing line feed cannot smuggle a target past an
// anchored rule.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "zelto/common/errors.hpp"
#include "zelto/common/regex.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/model.hpp"

namespace zelto::policy {
namespace detail {

struct CompiledPattern {
  std::string text;
  common::Regex regex;

  explicit CompiledPattern(std::string pattern)
      : text(pattern), regex(pattern, PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY) {}
};

}  // namespace detail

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
  if (common::is_valid_utf8(target)) return c.regex.contains(target, /*valid_utf8=*/true);
  return c.regex.contains(common::sanitize_utf8(target), /*valid_utf8=*/true);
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
