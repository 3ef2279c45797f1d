#include <gtest/gtest.h>

#include <string>

#include "core/logfiles.hpp"

using holvane_core::logfiles::digits;
using holvane_core::logfiles::finish_line;

TEST(FinishLine, EscapesControlCharactersAndEndsWithOneLineFeed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\n"},
      {"a\n", "a\n"},
      {"a\n\n", "a\\n\n"},
      {"a\nb", "a\\nb\n"},
      {"a\rb", "a\\rb\n"},
      {"a\tb", "a\tb\n"},
      {"\x1b[31m", "\\u{1b}[31m\n"},
      {std::string("x\0y", 3), "x\\u{0}y\n"},
      {"\x7f", "\\u{7f}\n"},
      {"\xc2\x85", "\\u{85}\n"},                      // U+0085
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf\n"},  // U+00A0, U+2028, U+FEFF kept
      {"back\\nslash", "back\\nslash\n"},             // a backslash is not escaped
  };
  for (const auto& c : cases) EXPECT_EQ(finish_line(c.in), c.out) << c.in;
}

TEST(FinishLine, CutsBeforeThePieceThatWouldPass4095Bytes) {
  // Plain text is cut at 4095 bytes.
  EXPECT_EQ(finish_line(std::string(5000, 'a')), std::string(4095, 'a') + "\n");
  // A two-byte character that would cross byte 4095 is left out whole.
  const std::string two = std::string(4094, 'a') + "\xc3\xa9" + "zzz";
  EXPECT_EQ(finish_line(two), std::string(4094, 'a') + "\n");
  // So is an escape that would.
  const std::string esc = std::string(4094, 'a') + "\nzzz";
  EXPECT_EQ(finish_line(esc), std::string(4094, 'a') + "\n");
  // An escape that fits exactly is kept.
  EXPECT_EQ(finish_line(std::string(4093, 'a') + "\nzzz"), std::string(4093, 'a') + "\\n\n");
}

TEST(Digits, AcceptsExactlyTwoAsciiDigits) {
  EXPECT_EQ(digits("07"), 7u);
  EXPECT_EQ(digits("31"), 31u);
  EXPECT_EQ(digits("00"), 0u);
  for (const char* bad : {"7", "007", "", "a1", "1a", "+1", " 1", "\xd9\xa1\xd9\xa1"}) EXPECT_EQ(digits(bad), std::nullopt) << bad;
}
