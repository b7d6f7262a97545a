/*
 * Checks HexEncode and HexDecode against fixed texts, then feeds the output of one to the other
 * for all 256 byte values. Failures are compared by their whole message, so a new wording in the
 * decoder breaks these tests.
 */
#include "brova/base/hex.h"

#include <gtest/gtest.h>

namespace brova {
namespace {

TEST(Hex, EncodesLowerCase) {
  const Bytes b{0x00, 0x0a, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(b), "000aff5c");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, Decodes) {
  struct Case {
    std::string_view text;
    Bytes want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"", {}, ""},
      {"000aff5c", {0x00, 0x0a, 0xff, 0x5c}, ""},
      {"0AfF", {0x0a, 0xff}, ""},
      {"0g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", {}, "encoding/hex: odd length hex string"},
      // A bad digit comes earlier in the text than the missing one.
      {"ab g", {}, "encoding/hex: invalid byte: U+0020 ' '"},
      {"abz", {}, "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    Result<Bytes> got = HexDecode(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      // Stops the test if decoding succeeded, since error() is read next.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(Hex, RoundTrips) {
  Bytes all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  Result<Bytes> back = HexDecode(HexEncode(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace brova
