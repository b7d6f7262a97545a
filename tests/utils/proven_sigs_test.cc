// The node-wide store of proven signatures: exact triples only, bounded, the recent kept when
// it is full, and safe to fill and read from many tasks at once.
#include "utils/proven_sigs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/bls.h"

namespace {

using brova::Bytes;
using brova::ByteView;

ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ProvenSigs, HoldsExactTriplesOnly) {
  const utils::BlsSign a(utils::NewBlsKeyPair());
  const utils::BlsSign b(utils::NewBlsKeyPair());
  const std::string m = "message", n = "messagf";
  const Bytes sig = *a.Sign(View(m));
  Bytes other = sig;
  other.back() ^= 1;
  utils::ProvenSigs proven;
  EXPECT_FALSE(proven.Has({a.DID(), View(m), sig}));
  proven.Add({a.DID(), View(m), sig});
  EXPECT_TRUE(proven.Has({a.DID(), View(m), sig}));
  EXPECT_FALSE(proven.Has({b.DID(), View(m), sig}));
  EXPECT_FALSE(proven.Has({a.DID(), View(n), sig}));
  EXPECT_FALSE(proven.Has({a.DID(), View(m), other}));
  proven.Clear();
  EXPECT_FALSE(proven.Has({a.DID(), View(m), sig}));
}

// Filled far past its capacity it holds no more than that, and the latest half at least.
TEST(ProvenSigs, StaysBoundedAndKeepsTheRecent) {
  constexpr size_t kCap = 64;
  utils::ProvenSigs proven(kCap);
  const std::string did(256, 'a');
  const Bytes sig(64, 7);
  std::vector<std::string> msgs;
  for (size_t i = 0; i < 10 * kCap; ++i) msgs.push_back("m" + std::to_string(i));
  for (size_t i = 0; i < msgs.size(); ++i) {
    proven.Add({did, View(msgs[i]), sig});
    proven.Add({did, View(msgs[i]), sig});  // once held, a triple takes no second place
    ASSERT_LE(proven.size(), kCap) << i;
  }
  for (size_t i = msgs.size() - kCap / 2; i < msgs.size(); ++i) {
    EXPECT_TRUE(proven.Has({did, View(msgs[i]), sig})) << i;
  }
  EXPECT_FALSE(proven.Has({did, View(msgs.front()), sig}));
}

TEST(ProvenSigs, ManyTasksAtOnce) {
  constexpr size_t kCap = 256;
  utils::ProvenSigs proven(kCap);
  const std::string did(256, 'b');
  const Bytes sig(64, 9);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string m = std::to_string(t) + "/" + std::to_string(i);
        proven.Add({did, View(m), sig});
        (void)proven.Has({did, View(m), sig});
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_LE(proven.size(), kCap);
}

}  // namespace
