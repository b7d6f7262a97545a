#include "utils/did_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/bls.h"

namespace utils {
namespace {

DidCache::Raw RawOf(const bn256::G2& q) { return q.Encode(); }

bn256::G2 RandomKey(std::mt19937_64& gen) {
  std::array<uint8_t, 32> b;
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return bn256::G2::Generator().Mul(bn256::Scalar::FromBytes(b));
}

// The fixture's point of the twist outside G2.
DidCache::Raw OutsideG2() {
  std::ifstream in(std::string(VIMO_FIXTURES) + "/bn254/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const size_t key = text.find("\"g2_not_in_subgroup\"");
  const size_t open = text.find('"', text.find(':', key));
  const std::string hex = text.substr(open + 1, 256);
  DidCache::Raw raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return raw;
}

// The first use decodes, the second adds the prepared lines, later ones find the same entry.
TEST(DidCacheTest, HitsReturnTheSameKey) {
  std::mt19937_64 gen(1);
  DidCache cache(4);
  const bn256::G2 q = RandomKey(gen);
  auto first = cache.Get(RawOf(q));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->point, q);
  EXPECT_EQ((*first)->lines, nullptr);
  auto second = cache.Get(RawOf(q));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->point, q);
  ASSERT_NE((*second)->lines, nullptr);
  EXPECT_FALSE((*second)->lines->IsInfinity());
  auto third = cache.Get(RawOf(q));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get(), second->get());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ((*first)->lines, nullptr);  // what a caller holds does not change under it
}

// A refused encoding fails as G2::Decode does (or as the infinity rule says) and leaves
// nothing behind, however often it is asked for.
TEST(DidCacheTest, RefusedEncodingsAreNotKept) {
  DidCache cache(4);
  DidCache::Raw off = RawOf(bn256::G2::Generator());
  off[127] ^= 1;
  DidCache::Raw big{};
  std::fill(big.begin(), big.begin() + 32, 0xff);
  struct Case {
    std::string name;
    DidCache::Raw raw;
    std::string err;
  };
  const Case cases[] = {
      {"off the twist", off, "bn256: point not on curve"},
      {"outside G2", OutsideG2(), "bn256: point not in subgroup"},
      {"coordinate not reduced", big, "bn256: coordinate not reduced"},
      {"infinity", DidCache::Raw{}, "bls: public key is the point at infinity"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      auto got = cache.Get(c.raw);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DidCacheTest, EvictsTheLeastRecentlyUsed) {
  std::mt19937_64 gen(2);
  DidCache cache(2);
  const bn256::G2 a = RandomKey(gen), b = RandomKey(gen), c = RandomKey(gen);
  ASSERT_TRUE(cache.Get(RawOf(a)));
  ASSERT_TRUE(cache.Get(RawOf(b)));
  const auto held = *cache.Get(RawOf(a));  // a is now the most recent, and prepared
  ASSERT_NE(held->lines, nullptr);
  ASSERT_TRUE(cache.Get(RawOf(c)));  // evicts b
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get(RawOf(a))->get(), held.get());
  // b was read again: a first use once more, without lines.
  EXPECT_EQ((*cache.Get(RawOf(b)))->lines, nullptr);
  // An evicted or cleared entry stays usable by whoever holds it.
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(held->point, a);
  EXPECT_FALSE(held->lines->IsInfinity());
}

TEST(DidCacheTest, SharedBetweenThreads) {
  std::mt19937_64 gen(3);
  std::vector<bn256::G2> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(RandomKey(gen));
  DidCache cache(4);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < errors.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const bn256::G2& q = keys[(t + static_cast<size_t>(i)) % keys.size()];
        auto got = cache.Get(RawOf(q));
        if (!got || !((*got)->point == q)) errors[t] = "wrong key";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_LE(cache.size(), 4u);
}

// The BLS helpers read DIDs through the shared cache: either letter case finds the same entry,
// and a refused DID is not kept.
TEST(DidCacheTest, BlsHelpersUseTheSharedCache) {
  const BlsSign signer(NewBlsKeyPair());
  const Bytes m(32, 7);
  const Bytes sig = *signer.Sign(m);
  DidCache::Shared().Clear();
  EXPECT_EQ(VerifyStrofPublic(signer.DID(), m, sig).Message(), "");  // plain point
  EXPECT_EQ(DidCache::Shared().size(), 1u);
  std::string upper = signer.DID();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(VerifyStrofPublic(upper, m, sig).Message(), "");  // now prepared
  EXPECT_EQ(DidCache::Shared().size(), 1u);
  EXPECT_EQ(VerifyStrofPublic(signer.DID(), m, sig).Message(), "");
  EXPECT_EQ(VerifyStrofPublic(std::string(256, '0'), m, sig).Message(),
            "bls: public key is the point at infinity");
  EXPECT_EQ(DidCache::Shared().size(), 1u);
  // A cached key still refuses a wrong signature, and so does an aggregate over a prepared
  // and a plain key.
  EXPECT_EQ(VerifyStrofPublic(signer.DID(), Bytes(32, 8), sig).Message(),
            "bls: invalid signature");
  const BlsSign other(NewBlsKeyPair());
  const Bytes m2(32, 9);
  const std::vector<std::string> dids = {signer.DID(), other.DID()};
  const std::vector<Bytes> msgs = {m, m2};
  const Bytes agg = *AggregateSigs(std::vector<Bytes>{sig, *other.Sign(m2)});
  EXPECT_EQ(VerifyAggregate(dids, msgs, agg).Message(), "");
  EXPECT_EQ(VerifyAggregate(dids, std::vector<Bytes>{m2, m}, agg).Message(),
            "aggregate: invalid signature");
}

}  // namespace
}  // namespace utils
