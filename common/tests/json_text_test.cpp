/*
 * Checks the JSON writer against exact expected text. It covers float formatting at the
 * fixed/scientific boundaries and for special values, escaping of quote, control and non-ASCII
 * bytes, separators, key order with and without sorting, and the indented layout.
 */
#include "zelto/common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using nlohmann::json;
using nlohmann::ordered_json;
using zelto::common::dump_indented;
using zelto::common::dump_line;
using zelto::common::format_real;

TEST(FormatReal, ShortestRoundTripWithFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e15 has exponent 15 and stays fixed while 1e16 turns scientific; 0.0001 (exponent -4) is the
  // last fixed form and 1e-05 the first scientific one.
  const Case cases[] = {
      {80.0, "80.0"},        {7.5, "7.5"},           {1e-05, "1e-05"},
      {1e+16, "1e+16"},      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},    {0.1, "0.1"},           {-2.0, "-2.0"},
      {0.0, "0.0"},          {1.5e16, "1.5e+16"},    {123.456, "123.456"},
      {1e100, "1e+100"},     {2.5e-300, "2.5e-300"}, {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_real(c.value), c.text);
  }
}

TEST(DumpLine, EscapesAndSeparators) {
  struct Case {
    json value;
    const char* text;
  };
  const Case cases[] = {
      {json("a\"b\\c"), R"("a\"b\\c")"},
      {json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {json("\x7f"), "\"\x7f\""},
      {json("a/b"), R"("a/b")"},
      {json("\xc3\xa9"), R"("\u00e9")"},
      {json("\xe2\x80\x94"), R"("\u2014")"},
      {json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {json(std::string("\xff", 1)), R"("\ufffd")"},
      {json::array({1, 2.0, nullptr, true}), "[1, 2.0, null, true]"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json(std::int64_t{-9007199254740993}), "-9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_line(c.value), c.text);
  }
}

TEST(DumpLine, KeyOrderSortedOrInsertion) {
  ordered_json o;
  o["b"] = 1;
  o["a"] = ordered_json::object({{"z", 1}, {"y", 2}});
  EXPECT_EQ(dump_line(o), R"({"b": 1, "a": {"z": 1, "y": 2}})");
  // Sorting reaches the nested object as well as the top level.
  EXPECT_EQ(dump_line(o, true), R"({"a": {"y": 2, "z": 1}, "b": 1})");
}

TEST(DumpIndented, TwoSpacesNoTrailingNewline) {
  ordered_json o;
  o["name"] = "p";
  o["rules"] = ordered_json::array();
  o["limits"] = ordered_json::object({{"x", 80.0}});
  o["empty"] = ordered_json::object();
  o["list"] = ordered_json::array({1, "\xc3\xa9"});
  // Empty containers stay as {} and [] even when indented, and the text ends at the final brace
  // without a newline.
  EXPECT_EQ(dump_indented(o),
            "{\n  \"name\": \"p\",\n  \"rules\": [],\n  \"limits\": {\n    \"x\": 80.0\n  },\n"
            "  \"empty\": {},\n  \"list\": [\n    1,\n    \"\\u00e9\"\n  ]\n}");
}
