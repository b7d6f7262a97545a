/*
 * Checks that Hash has two byte orders: String and Compare start at byte 31 and go down to byte 0,
 * while ToB keeps the stored order from byte 0 up. Equal is checked apart from these, on pointers
 * that may be null.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common {
namespace {

// Bytes that are not listed stay zero.
Hash WithBytes(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  Hash h{};
  for (auto [i, v] : bytes) h[i] = v;
  return h;
}

TEST(HashTest, TextIsReversedLowerCaseHex) {
  EXPECT_EQ(Hash{}.String(), std::string(64, '0'));
  EXPECT_EQ(WithBytes({{0, 0x01}}).String(), std::string(62, '0') + "01");
  EXPECT_EQ(WithBytes({{31, 0xAB}, {30, 0x0c}}).String(), "ab0c" + std::string(60, '0'));
  Hash counting{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(counting.String(),
            "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
}

TEST(HashTest, ToBKeepsForwardOrder) {
  Hash h{};
  // 31 * 7 is 217, so each byte gets a different value without wrapping.
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i * 7);
  const brova::Bytes b = h.ToB();
  ASSERT_EQ(b.size(), 32u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), h.begin()));
}

TEST(HashTest, CompareIsDecidedByByte31) {
  const Hash a = WithBytes({{0, 0xff}, {31, 0x01}});
  const Hash b = WithBytes({{0, 0x00}, {31, 0x02}});
  EXPECT_EQ(Compare(a, b), -1);
  EXPECT_EQ(Compare(b, a), 1);
  EXPECT_EQ(Compare(a, a), 0);
}

// Compare must agree with comparing the text forms, whatever the bytes.
TEST(HashTest, CompareMatchesTextOrder) {
  std::vector<Hash> hashes;
  for (int i = 0; i < 40; ++i) {
    Hash h{};
    // The values are 0, 60, 120, 180 and 240: few enough that hashes often share leading bytes or
    // are equal, and 240 would sort wrongly if bytes were compared as signed.
    for (int j = 0; j < 32; ++j) h[j] = static_cast<uint8_t>((i * 37 + j * 11) % 5 * 60);
    hashes.push_back(h);
  }
  for (const Hash& a : hashes) {
    for (const Hash& b : hashes) {
      const int text = a.String().compare(b.String());
      // compare promises only a sign, so it is reduced to -1, 0 or 1.
      EXPECT_EQ(Compare(a, b), (text > 0) - (text < 0));
    }
  }
}

TEST(HashTest, EqualOfPossiblyAbsentHashes) {
  const Hash a = WithBytes({{5, 9}});
  const Hash same = WithBytes({{5, 9}});
  const Hash other = WithBytes({{6, 9}});
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
  EXPECT_TRUE(Equal(&a, &same));
  EXPECT_FALSE(Equal(&a, &other));
  const Hash zero{};
  EXPECT_FALSE(Equal(&zero, nullptr)) << "an unset (zero) hash is still present";
}

static_assert(sizeof(Hash) == 32);
static_assert(brova::kind::FixedBytes<Hash>);

}  // namespace
}  // namespace common
