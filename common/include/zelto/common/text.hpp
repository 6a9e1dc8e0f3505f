// Text helpers shared by every library. Lengths and cuts count Unicode code points and never
// split a UTF-8 sequence; bytes that are not valid UTF-8 become U+FFFD. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::common {

// Decodes the UTF-8 sequence starting at byte `i` and advances `i` past it. An invalid
// sequence yields U+FFFD and `i` moves past its maximal invalid subpart.
char32_t decode_utf8(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Returns `text` with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart, as browsers and Python do).
std::string sanitize_utf8(std::string_view text);

// True when `text` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of code points in valid UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string utf8_prefix(std::string_view text, std::size_t count);

// Leading and trailing white space (space, \t, \n, \v, \f, \r) removed.
std::string trim(std::string_view text);

// Splits at runs of white space; no empty words.
std::vector<std::string> split_whitespace(std::string_view text);

// A command line's words for the command scanner: split at blanks as above, but each line
// break (\n or \r\n) is a word of its own, "\n", so the lines of a pasted script, and the end
// of a here-document, survive the split.
std::vector<std::string> split_command_words(std::string_view text);

// Joins with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// The bracketed list form: ['a', 'b'] ("[]" when empty). Elements are quoted with single
// quotes as written, the way the orchestrator's findings are shown.
std::string bracketed_list(const std::vector<std::string>& items);

}  // namespace zelto::common
