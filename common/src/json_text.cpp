#include "zelto/common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "zelto/common/text.hpp"

namespace zelto::common {
namespace {

void append_hex4(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(value >> 12) & 0xF];
  out += kHex[(value >> 8) & 0xF];
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// True when none of the eight bytes at `p` needs an escape: no control character, no byte
// beyond ASCII, no quote and no backslash. Each test is exact for the word as a whole.
bool plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x = 0;
  std::memcpy(&x, p, 8);
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from each byte borrows into a byte's top bit only when that byte is below
  // 0x20; ~x discards bytes whose top bit was already set, and x & kHigh catches those.
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  // XOR with the quote or backslash repeated in every byte turns exactly those bytes into zero,
  // which has_zero detects.
  return ((x & kHigh) | below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) ==
         0;
}

template <typename Json>
void write_value(std::string& out, const Json& v, bool sort_keys, int indent, int depth);

void write_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Empty objects print as {} in both modes. Members are reached through iterators collected into a
// vector, so sorting reorders only the vector and never the value. Members sit at depth + 1 and
// the closing brace at depth.
template <typename Json>
void write_object(std::string& out, const Json& v, bool sort_keys, int indent, int depth) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  std::vector<typename Json::const_iterator> items;
  for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
  // sort_keys is passed down through write_value, so nested objects are sorted too.
  if (sort_keys) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      // UTF-8 byte order equals code point order.
      return a.key() < b.key();
    });
  }
  out += '{';
  bool first = true;
  for (const auto& it : items) {
    // In line mode a comma and a space separate items; in indented mode only a comma, because the
    // newline and indentation that follow stand in for the space.
    if (!first) out += indent > 0 ? "," : ", ";
    first = false;
    if (indent > 0) write_newline(out, indent, depth + 1);
    append_quoted(out, it.key());
    out += ": ";
    write_value(out, it.value(), sort_keys, indent, depth + 1);
  }
  if (indent > 0) write_newline(out, indent, depth);
  out += '}';
}

template <typename Json>
void write_array(std::string& out, const Json& v, bool sort_keys, int indent, int depth) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += indent > 0 ? "," : ", ";
    first = false;
    if (indent > 0) write_newline(out, indent, depth + 1);
    write_value(out, item, sort_keys, indent, depth + 1);
  }
  if (indent > 0) write_newline(out, indent, depth);
  out += ']';
}

template <typename Json>
void write_value(std::string& out, const Json& v, bool sort_keys, int indent, int depth) {
  // discarded and binary values both come out as null.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    // Integers are written from their integer storage, so values beyond 2^53 keep every digit.
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_real(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      write_array(out, v, sort_keys, indent, depth);
      break;
    case nlohmann::json::value_t::object:
      write_object(out, v, sort_keys, indent, depth);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

std::string format_real(double value) {
  std::string out;
  append_real(out, value);
  return out;
}

// Uses fixed notation when the decimal exponent is from -4 to 15 and scientific notation
// otherwise, always with the shortest digits that round-trip. Zero keeps its sign as 0.0 or -0.0.
void append_real(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }

  // Shortest round-trip digits in scientific form, e.g. "1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // The mantissa without its point: 1.23456e+02 gives digits 123456 and exponent 2.
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign, so it is skipped; a minus is parsed with the
  // number.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  if (negative) out += '-';
  const int ndigits = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // All digits fall before the point, so zeros pad up to the exponent and .0 is added: digits
      // 8 with exponent 1 give 80.0.
      if (ndigits <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 123456 with exponent 2 gives 123.456.
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      // Exponent -1 to -4 puts -exponent - 1 zeros after "0.": 1e-04 gives 0.0001.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    // One digit stays before the point, and a single digit gets no fraction: 1e16 gives 1e+16 and
    // 1.5e16 gives 1.5e+16.
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent always has a sign and at least two digits, as in 1e-05 and 2.5e-300.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash goes out as it is, a run at once,
    // found eight bytes at a time where it can be.
    std::size_t run = i;
    while (run + 8 <= text.size() && plain_word(text.data() + run)) run += 8;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // Stopping at the end keeps text[i] below from reading past the last byte.
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const char32_t cp = decode_utf8(text, i);
    // Code points above 0xFFFF become a surrogate pair. For U+1F600, v = 0xF600, so the high unit
    // is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_hex4(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_hex4(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      append_hex4(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Indent 0 keeps the whole value on one line; the ordered_json overload below keeps insertion
// order unless sort_keys is set.
std::string dump_line(const nlohmann::json& value, bool sort_keys) {
  std::string out;
  write_value(out, value, sort_keys, 0, 0);
  return out;
}

std::string dump_line(const nlohmann::ordered_json& value, bool sort_keys) {
  std::string out;
  write_value(out, value, sort_keys, 0, 0);
  return out;
}

// Indented output never sorts keys and ends at the last closing bracket, with no newline after it.
std::string dump_indented(const nlohmann::json& value, int indent) {
  std::string out;
  write_value(out, value, false, indent, 0);
  return out;
}

std::string dump_indented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write_value(out, value, false, indent, 0);
  return out;
}

}  // namespace zelto::common
