/*
 * Checks UTF-8 decoding, appending and rune counting against fixed byte strings. Valid and
 * malformed input can both decode to kRuneError, so the size tells them apart: 3 for a real
 * U+FFFD, 1 for malformed bytes.
 */
#include "brova/base/utf8.h"

#include <gtest/gtest.h>

namespace brova::utf8 {
namespace {

TEST(Utf8, DecodeTable) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is valid
      {"\xc0\xaf", kRuneError, 1},      // overlong
      {"\xe0\x80\xaf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe6\x97", kRuneError, 1},      // cut short
      {"\x80", kRuneError, 1},          // lone continuation byte
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
    EXPECT_EQ(d.Invalid(), c.rune == kRuneError && c.size == 1) << c.in;
  }
}

TEST(Utf8, AppendAndCount) {
  std::string out;
  // The last two values, a surrogate and one past U+10FFFF, have no valid encoding. Append writes
  // U+FFFD for each, so Count sees 4 + 2 = 6 runes.
  for (char32_t r : {U'a', U'é', U'日', U'😀', char32_t{0xD800}, char32_t{0x110000}}) Append(out, r);
  EXPECT_EQ(out, "aé日😀\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Count(out), 6u);
  EXPECT_EQ(Count("ab\xff\xfe"), 4u);  // each invalid byte counts once
  EXPECT_EQ(Count(""), 0u);
}

}  // namespace
}  // namespace brova::utf8
