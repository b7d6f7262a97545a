// The memo of signatures found valid: it holds exact triples only, and a batch keeps what it
// found valid: all of it when the product passes, else what precedes the first failure.
#include "utils/verified_sigs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/bls.h"

namespace {

using brova::Bytes;
using brova::ByteView;

ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(VerifiedSigs, HoldsExactTriplesOnly) {
  const utils::BlsSign a(utils::NewBlsKeyPair());
  const utils::BlsSign b(utils::NewBlsKeyPair());
  const std::string m = "message", n = "messagf";
  const Bytes sig = *a.Sign(View(m));
  utils::VerifiedSigs memo;
  EXPECT_FALSE(memo.Has({a.DID(), View(m), sig}));
  memo.Add({a.DID(), View(m), sig});
  EXPECT_TRUE(memo.Has({a.DID(), View(m), sig}));
  EXPECT_FALSE(memo.Has({b.DID(), View(m), sig}));
  EXPECT_FALSE(memo.Has({a.DID(), View(n), sig}));
  Bytes other = sig;
  other.back() ^= 1;
  EXPECT_FALSE(memo.Has({a.DID(), View(m), other}));
  // The parts are told apart by their lengths, not only by their bytes run together.
  const std::string did = a.DID();
  EXPECT_FALSE(memo.Has({did.substr(0, did.size() - 1), View(did.back() + m), sig}));
  memo.Clear();
  EXPECT_TRUE(memo.empty());
}

TEST(VerifiedSigs, ABatchKeepsWhatItFoundValid) {
  std::vector<utils::BlsSign> keys;
  std::vector<std::string> msgs;
  std::vector<Bytes> sigs;
  for (int i = 0; i < 5; ++i) {
    keys.emplace_back(utils::NewBlsKeyPair());
    msgs.push_back("m" + std::to_string(i));
    sigs.push_back(*keys.back().Sign(View(msgs.back())));
  }
  struct Case {
    std::string name;
    int bad;  // -1: none
  } cases[] = {{"all valid", -1}, {"first bad", 0}, {"middle bad", 2}, {"last bad", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> used = sigs;
    if (c.bad >= 0) used[c.bad] = *keys[c.bad].Sign(View(std::string("other")));
    std::vector<utils::SigCheck> checks;
    for (size_t i = 0; i < keys.size(); ++i) checks.push_back({keys[i].DID(), View(msgs[i]), used[i]});
    utils::VerifiedSigs memo;
    memo.VerifyAndKeep(checks);
    for (size_t i = 0; i < checks.size(); ++i) {
      const bool kept = c.bad < 0 || static_cast<int>(i) < c.bad;
      EXPECT_EQ(memo.Has(checks[i]), kept) << i;
    }
  }
}

}  // namespace
