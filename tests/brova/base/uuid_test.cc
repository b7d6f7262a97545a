/*
 * Checks name-based UUIDs against fixed strings and the uuidgen tool, random ones for version,
 * variant and repeats, and the parser for what it accepts and refuses.
 */
#include "brova/base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/uuidgen.h"

namespace brova {
namespace {

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. On bad text
// the test is marked failed and goes on with a default UUID.
UUID MustParse(std::string_view text) {
  auto u = UUID::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(UUID());
}

TEST(UUID, KnownVectors) {
  const UUID dns = MustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(UUID::NewV3(dns, "python.org").String(), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(UUID::NewV5(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(kNamespaceURL.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, NameBasedMatchUuidgen) {
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  // With the namespace's 16 bytes in front, the 300-byte name gives 316 bytes of hash input, which
  // spans several 64-byte blocks of MD5 or SHA-1.
  for (const std::string& name : std::vector<std::string>{"", "https://zorvane.org//protocolType/network.ServerIdentity",
                           "a name with blanks", "h\xc3\xa9llo", std::string(300, 'x')}) {
    SCOPED_TRACE(name);
    const std::string v5 = testutil::UuidgenURL(uuidgen, name, "--sha1");
    const std::string v3 = testutil::UuidgenURL(uuidgen, name, "--md5");
    const UUID u5 = UUID::NewV5(kNamespaceURL, name);
    const UUID u3 = UUID::NewV3(kNamespaceURL, name);
    EXPECT_EQ(u5.String(), v5);
    EXPECT_EQ(u3.String(), v3);
    EXPECT_EQ(u5.Version(), 5);
    EXPECT_EQ(u3.Version(), 3);
  }
}

TEST(UUID, RandomHasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const UUID u = UUID::NewV4();
    EXPECT_EQ(u.Version(), 4);
    // The top two bits must be 10: 0xa7 & 0xc0 is 0x80 and passes, 0xc7 & 0xc0 is 0xc0 and fails.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    seen.insert(u.String());
  }
  // A set drops duplicates, so one repeated UUID would leave 999.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, ParseAndText) {
  const UUID u = MustParse("00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u.bytes()[0], 0x00);
  EXPECT_EQ(u.bytes()[15], 0xff);
  EXPECT_EQ(MustParse(u.String()), u);
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(u.IsNil());
  // In order: empty, 35 characters, 37 characters, first hyphen one place late, a non-hex digit, a
  // wrong separator.
  for (std::string_view bad : {"", "00112233-4455-6677-8899-aabbccddeef",
                               "00112233-4455-6677-8899-aabbccddeeff0",
                               "001122334-455-6677-8899-aabbccddeeff",
                               "00112233-4455-6677-8899-aabbccddeefg",
                               "00112233+4455-6677-8899-aabbccddeeff"}) {
    EXPECT_FALSE(UUID::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brova
