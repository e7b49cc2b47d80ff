/*
 * Checks the text helpers by example: trimming, splitting, case, replacement, Base64 and hex
 * coding, number parsing, and repair of invalid UTF-8.
 */
#include "common/text.h"

#include <gtest/gtest.h>

using namespace zelto;

TEST(Text, TrimSplitAndCase) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(""), "");
  // split keeps the empty field between adjacent separators, while split_ws drops such fields.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_ws("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  // split_lines drops the CR of a CRLF, keeps an inner empty line and yields no element after the
  // final newline.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(to_lower("PiVPN"), "pivpn");
  EXPECT_TRUE(iequals("WireGuard", "wireguard"));
  EXPECT_EQ(replace_all("%i-%i", "%i", "wg0"), "wg0-wg0");
}

TEST(Text, Base64RoundTripsAndRejectsJunk) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded).value(), c.raw);
  }
  // These are rejected: a length that is not a multiple of four, too much padding, a character
  // outside the alphabet, data after padding, and padding at the start.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!AAA", "Zg==Zg==", "=AAA"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Text, HexAndNumbers) {
  EXPECT_EQ(hex_encode(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(hex_decode("01AB").value(), std::string("\x01\xab", 2));
  EXPECT_FALSE(hex_decode("0g"));
  // parse_int ignores surrounding spaces and accepts a leading +, but fails on any trailing
  // character or on an empty string.
  EXPECT_EQ(parse_int(" 42 ").value(), 42);
  EXPECT_EQ(parse_int("+7").value(), 7);
  EXPECT_FALSE(parse_int("4x"));
  EXPECT_FALSE(parse_int(""));
  EXPECT_DOUBLE_EQ(parse_double("2.5").value(), 2.5);
  EXPECT_FALSE(parse_double("2.5s"));
}

TEST(Text, InvalidUtf8BecomesTheReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"m\xc3\xb3vil", "m\xc3\xb3vil"},            // valid two-byte form kept
      {"m\xf3vil", "m" + R + "vil"},                // Latin-1 byte
      {"\xe2\x82\xac \xf0\x9f\x94\x91", "\xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\xc0\xaf", R + R},                          // overlong
      {"\xed\xa0\x80", R + R + R},                  // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},          // past U+10FFFF
      {"end\xe2\x82", "end" + R + R},               // cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each byte of a rejected sequence becomes one replacement character, so the four-byte form past
  // U+10FFFF becomes four of them. Every repaired text must pass is_valid_utf8.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(valid_utf8(c.in))) << c.in;
  }
}
