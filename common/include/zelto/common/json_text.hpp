// The exact JSON text forms the system writes: policy fingerprints, policy files, console
// replies and stored files all depend on them byte for byte.
//
// Both forms are ASCII only: characters outside ASCII become lower-case \uXXXX escapes
// (surrogate pairs beyond the basic plane), control characters use the short escapes
// \n \r \t \b \f or \u00XX, DEL and "/" are written as they are, and bytes that are not
// valid UTF-8 are written as \ufffd. Integers are plain decimal; reals take the shortest
// form that reads back to the same value and always show a fraction or an exponent
// (80.0, 7.5, 1e-05, 1e+16). Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::common {

// One line, items separated by ", " and keys by ": ". With sort_keys the keys of every
// object are written in code point order; otherwise in the object's own order.
std::string dump_line(const nlohmann::json& value, bool sort_keys = false);
std::string dump_line(const nlohmann::ordered_json& value, bool sort_keys = false);

// Indented by `indent` spaces per level, one key per line, ": " after keys, [] and {}
// for empty containers, no newline after the last closing bracket.
std::string dump_indented(const nlohmann::json& value, int indent = 2);
std::string dump_indented(const nlohmann::ordered_json& value, int indent = 2);

// A real in the shortest round-trip form with a fraction or exponent ("2.0", "1e-05").
// Not-finite values are written NaN, Infinity and -Infinity.
std::string format_real(double value);
// The same appended to `out`.
void append_real(std::string& out, double value);

// A JSON string literal (with quotes) in the ASCII-only escaped form above.
std::string quote_string(std::string_view text);
// The same appended to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zelto::common
