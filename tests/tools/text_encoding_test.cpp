// The tool's UTF-8/UTF-16 converter: surrogate pairs both ways, malformed
// input replaced for text and escaped losslessly for file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// The converter is part of the tool's executable, not of a library: the
// test builds its own copy.
#include "tools/psdfilter/TextEncoding.cpp"

namespace {

TEST(TextEncoding, ValidTextBothWays) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"layer 1", u"layer 1"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      // Outside the basic plane: a surrogate pair, and four UTF-8 bytes back.
      {"\xF0\x9F\x91\xBD", u"\U0001F47D"},
      {"a\xF4\x8F\xBF\xBFz", u"a\U0010FFFFz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
    EXPECT_TRUE(isValidUtf8(c.utf8));
  }
}

TEST(TextEncoding, MalformedBytesAreReplacedOrEscaped) {
  const char16_t replacement = 0xFFFD;
  const struct {
    std::string bytes;
    size_t badBytes;  // how many of them are not UTF-8
  } cases[] = {
      {"\xFF", 1},
      {"a\xC3", 1},             // cut short
      {"\xC0\xAF", 2},          // overlong
      {"\xED\xA0\x80", 3},      // an encoded surrogate
      {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"caf\xE9.psd", 1},       // Latin-1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_FALSE(isValidUtf8(c.bytes));
    const std::u16string replaced = utf16FromUtf8(c.bytes);
    EXPECT_EQ(static_cast<size_t>(std::count(replaced.begin(), replaced.end(), replacement)), c.badBytes);
    const std::u16string escaped = utf16FromUtf8(c.bytes, Malformed::ByteEscape);
    size_t escapes = 0;
    for (char16_t unit : escaped) escapes += unit >= 0xDC80 && unit <= 0xDCFF ? 1 : 0;
    EXPECT_EQ(escapes, c.badBytes);
    EXPECT_EQ(utf8FromUtf16(escaped, Malformed::ByteEscape), c.bytes);
  }
}

TEST(TextEncoding, LoneSurrogatesAndLimits) {
  const std::u16string lone = {u'a', char16_t{0xD83D}, u'b', char16_t{0xDC7D}};
  EXPECT_EQ(utf8FromUtf16(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A fixed-size record: up to its capacity or the first 0.
  const char16_t record[6] = {u'x', u'y', 0, u'z', u'w', u'v'};
  EXPECT_EQ(utf8FromUtf16(record, 6), "xy");
  EXPECT_EQ(utf8FromUtf16(u"abc", 2), "ab");
  // A limit that would split a pair keeps neither half.
  EXPECT_EQ(utf16FromUtf8("ab\xF0\x9F\x91\xBD", Malformed::Replace, 3), u"ab");
  EXPECT_EQ(utf16FromUtf8("ab\xF0\x9F\x91\xBD", Malformed::Replace, 4), u"ab\U0001F47D");
}

}  // namespace
