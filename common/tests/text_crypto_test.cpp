/*
 * Checks the text, crypto and time helpers against fixed expected values. It covers replacement of
 * invalid UTF-8, code point counts and prefixes, whitespace splitting and trimming, digests and
 * base64 forms, token and identifier sizes, constant-time comparison and ISO time text.
 */
#include <gtest/gtest.h>

#include "zelto/common/crypto.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"

using namespace zelto::common;

TEST(Utf8, SanitizeReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                    // truncated sequence: one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},        // overlong: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
    // A string counts as valid exactly when sanitizing leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, PrefixAndLengthCountCodePoints) {
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
  EXPECT_EQ(utf8_length(s), 4u);
  EXPECT_EQ(utf8_prefix(s, 2), "a\xc3\xa9");
  // Three code points take all four bytes of the emoji, never part of it.
  EXPECT_EQ(utf8_prefix(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix(s, 10), s);
}

TEST(Text, TrimSplitBracketed) {
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(split_whitespace("  ls   -la \t /tmp "), (std::vector<std::string>{"ls", "-la", "/tmp"}));
  EXPECT_TRUE(split_whitespace("   ").empty());
  // Line breaks are words of their own, once per run of them, never first or last.
  EXPECT_EQ(split_command_words("\n cat <<EOF \r\n\n  x  y\nEOF\n"),
            (std::vector<std::string>{"cat", "<<EOF", "\n", "x", "y", "\n", "EOF"}));
  EXPECT_TRUE(split_command_words(" \n\r\n ").empty());
  EXPECT_EQ(bracketed_list({}), "[]");
  EXPECT_EQ(bracketed_list({"a", "b c"}), "['a', 'b c']");
}

TEST(Crypto, KnownDigestsAndEncodings) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_THROW(base64_decode("abc"), std::exception);
  EXPECT_EQ(base64url_nopad(std::string("\xfb\xff", 2)), "-_8");
  const std::string token = base64url_nopad(random_bytes(32));
  // 32 bytes are 256 bits; at six bits per character without padding that needs 43 characters.
  EXPECT_EQ(token.size(), 43u);
  const std::string id = uuid4_hex();
  EXPECT_EQ(id.size(), 32u);
  // Without dashes, index 12 holds the UUID version digit, which is 4 for random UUIDs.
  EXPECT_EQ(id[12], '4');
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
}

TEST(TimeText, IsoFormHasMicrosecondsOnlyWhenNonZero) {
  // With TZ set to UTC, local time equals UTC, so the expected strings hold on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(iso_local_time(0.0), "1970-01-01T00:00:00");
  EXPECT_EQ(iso_local_time(1.25), "1970-01-01T00:00:01.250000");
  // 86400.5 floors to 86400 seconds, midnight starting the second day, and the fraction is
  // dropped.
  EXPECT_EQ(format_local_time(86400.5, "%Y%m%d_%H%M%S"), "19700102_000000");
}
