/*
 * Byte-level UTF-8 and ASCII text helpers. decode_utf8 is the one decoder: it accepts only
 * shortest forms without surrogates or values above U+10FFFF and turns each bad piece into U+FFFD.
 * is_valid_utf8, sanitize_utf8, utf8_length and utf8_prefix all step through text with it, so they
 * agree on where characters start and how invalid bytes count. The splitting, trimming and
 * comparing helpers treat only the six ASCII space characters as whitespace and leave bytes of
 * 0x80 and above untouched.
 */
#include "zelto/common/text.hpp"

#include <cstdint>
#include <cstring>

namespace zelto::common {

// Requires i < s.size(). On success i moves past the sequence; on failure it moves to the byte
// that broke it (at least one past the start), and the next call resumes there. Example: C3 A9
// gives (0x03 << 6) | 0x29 = U+00E9, and i advances by 2.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte, C0, C1 or F5 to FF cannot start a sequence, so only that byte is
    // consumed.
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      // A sequence cut off at the end consumes the rest: E2 82 with nothing after yields one
      // U+FFFD.
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) {
      // The breaking byte is left for the next call: ED A0 80 stops at A0, then A0 and 80 each
      // fail as lead bytes, giving three replacements.
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Encodes cp in one to four bytes chosen by its range, e.g. U+FFFD gives EF BF BD; cp is not
// range-checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  // ASCII, the common case, eight bytes at a time.
  while (i + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t before = i;
    // After an EF lead, only a successful decode reads three bytes, since a failure stops after
    // one or two. A four-byte lead that fails at its last byte also consumes three, but its first
    // byte is not EF.
    if (decode_utf8(text, i) == 0xFFFD) {
      // A genuine U+FFFD is three bytes EF BF BD.
      if (i - before != 3 || static_cast<unsigned char>(text[before]) != 0xEF) return false;
    }
  }
  return true;
}

// Valid input is copied unchanged. Otherwise every decoded code point is re-encoded, so each
// invalid piece becomes EF BF BD.
std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    append_utf8(out, decode_utf8(text, i));
  }
  return out;
}

// Each invalid piece counts as one character.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    decode_utf8(text, i);
    ++n;
  }
  return n;
}

// The cut always falls between sequences; a count past the end returns the whole text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < count) {
    decode_utf8(text, i);
    ++n;
  }
  return std::string(text.substr(0, i));
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only LF and CR LF break lines; a lone CR is ordinary whitespace.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      // A run of breaks, with any spaces between them, adds a single "\n"; none is added before
      // the first word.
      if (!words.empty() && words.back() != "\n") words.emplace_back("\n");
      continue;
    }
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    words.emplace_back(text.substr(start, i - start));
  }
  if (!words.empty() && words.back() == "\n") words.pop_back();
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Only A to Z change; other bytes, UTF-8 included, are copied as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps its length, so a prefix longer than text simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because substr throws when its start is past the end.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Items are quoted without escaping: {"a", "b c"} gives ['a', 'b c'].
std::string bracketed_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += items[i];
    out += '\'';
  }
  out += ']';
  return out;
}

}  // namespace zelto::common
