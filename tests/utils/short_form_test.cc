#include "utils/short_form.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(ShortTest, Table) {
  const std::string did(256, 'a');
  const std::string did_mixed = "0123" + std::string(248, 'f') + "wxyz";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "abcd_fghi"},
      {did, "aaaa_aaaa"},
      {did_mixed, "0123_wxyz"},
      // Nine code points, each more than one byte: whole characters at both ends.
      {"αβγδεζηθι", "αβγδ_ζηθι"},
      {"日本語のテキストです", "日本語の_ストです"},
      {"😀😁😂🤣😃😄😅😆😉", "😀😁😂🤣_😄😅😆😉"},
      // Eight multi-byte characters are under the limit even though they take 16 bytes.
      {"αβγδεζηθ", "αβγδεζηθ"},
      // Mixed widths.
      {"aé日😀bcdé日😀", "aé日😀_dé日😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(Short(c.in), c.want) << c.in;
  EXPECT_EQ(Short(did).size(), 9u);
}

TEST(ShortTest, InvalidBytesCountAsOneCharacter) {
  // 0xff is no character: nine "characters" in all, the stray byte shown as U+FFFD.
  const std::string in = std::string("\xff") + "bcdefghi";
  EXPECT_EQ(Short(in), "\xEF\xBF\xBD" "bcd_fghi");
  // Below the limit the text comes back byte for byte.
  const std::string shortin = std::string("ab\xff");
  EXPECT_EQ(Short(shortin), shortin);
}

}  // namespace
}  // namespace utils
