/*
 * Tests the challenge that a row of DIDs signs at a height, the payload hash, and the two checks
 * of signed proofs. The fixture registers four signers, draws the row and derives its challenge;
 * the tests then sign real proofs, spoil one property at a time and compare the error text.
 * VerifyProofs takes a set for one height, while AttendanceOf takes one DID's claim over a range
 * of paid heights. A proof of height h belongs to the row for h + 2 and pays h + 3, so 20 uses the
 * row for 22 and pays 23.
 */
#include "blockchain/rules/proofs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "utils/bls.h"
#include "utils/short_form.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::TempHome;

// A verifier that accepts exactly the signature "ok".
brova::Error OkOnly(std::string_view, ByteView, ByteView sig) {
  // An empty Error converts to false and means success, while a Result converts to true on
  // success. That is why the tests below assert false on the one and true on the other.
  if (sig.size() == 2 && sig[0] == 'o' && sig[1] == 'k') return {};
  return brova::Error::New("bad signature");
}

// Full nodes with real keys registered at 0, and the row drawn for the attended height.
class ProofsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kH = 20;

  // The order matters: the signers must be in the registry before the row is drawn, and the
  // challenge is computed from that row.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      signers_.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      ASSERT_FALSE(pkInsert(bc_, rulestest::Row(signers_.back()->DID(), 0, true, rulestest::AddressOf(i + 1))));
    }
    brova::Result<DIDList> row = OrganizerRow(bc_, kH + 2);
    ASSERT_TRUE(row);
    row_ = *row;
    ASSERT_FALSE(row_.empty());
    hc_ = HC(kH, row_);
  }

  // Searches for a signer that was drawn instead of assuming that the first one was, as the keys
  // are generated for each test. ADD_FAILURE does not leave the function, so a reference must
  // still be returned after it.
  const utils::BlsSign& Member() {
    for (auto& s : signers_) {
      if (std::ranges::find(row_, s->DID()) != row_.end()) return *s;
    }
    ADD_FAILURE() << "no signer in the row";
    return *signers_[0];
  }

  // A proof of height h by the signer over the given challenge, really signed.
  static Attend Proof(const utils::BlsSign& s, uint32_t h, const common::Hash& hc) {
    Attend a;
    a.DID = s.DID();
    a.H = h;
    a.HC = hc;
    // The signature covers a message made from both height and challenge. Callers pass a foreign
    // height or challenge here to get proofs that are wrong but correctly signed.
    const common::Hash msg = DDMessage(h, hc);
    a.Sig = *s.Sign(ByteView(msg.data(), msg.size()));
    return a;
  }

  TempHome home_;
  chaintest::TestChain bc_;
  std::vector<std::unique_ptr<utils::BlsSign>> signers_;
  DIDList row_;
  common::Hash hc_{};
};

TEST(HC, OnlyTheSortedRowGivesTheChainsChallenge) {
  const std::vector<std::string> row = {"a", "b", "c"};
  const std::vector<std::string> turned = {"b", "a", "c"};
  EXPECT_NE(HC(5, row), HC(5, turned));
  EXPECT_NE(HC(5, row), HC(6, row));
  // The row's DIDs each end in a zero byte, so ["ab"] and ["a", "b"] differ.
  EXPECT_NE(HC(5, {"ab"}), HC(5, {"a", "b"}));
  // The hashed bytes are the tag, the height as four big-endian bytes, then each DID with its
  // closing zero. The explicit length 4 is needed because a C string would end at the first zero
  // byte.
  const std::string stream = std::string("zorvane-hc|") + std::string("\0\0\0\5", 4) + "a" +
                             std::string(1, '\0') + "b" + std::string(1, '\0') + "c" +
                             std::string(1, '\0');
  EXPECT_EQ(HC(5, row), Sha256(stream));
}

TEST(PayloadHash, AnEmptyPayloadHashesItsHeightAndFourZeroRoots) {
  Payload p;
  p.Height = 7;
  brova::Result<Roots> roots = RootsOf(p);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->PK, common::Hash{});
  EXPECT_EQ(roots->Founders, common::Hash{});
  EXPECT_EQ(roots->TX, common::Hash{});
  EXPECT_EQ(roots->Name, common::Hash{});
  std::string bytes("\0\0\0\7", 4);
  // Four roots of 32 zero bytes each give 128, after the 4 bytes of height, 132 in all.
  bytes += std::string(128, '\0');
  EXPECT_EQ(PayloadHash(p), Sha256(bytes));
}

TEST_F(ProofsTest, HCAtIsTheChallengeOfTheRowThatAttends) {
  brova::Result<common::Hash> got = HCAt(bc_, kH);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hc_);
  EXPECT_TRUE(std::ranges::is_sorted(row_));
}

TEST_F(ProofsTest, VerifyProofsTexts) {
  const utils::BlsSign& m = Member();
  const std::string who = utils::Short(m.DID());
  const utils::BlsSign outsider(utils::NewBlsKeyPair());
  common::Hash other = hc_;
  // The error prints three bytes of each digest, so the change is made in the first byte, where
  // the two printed values will differ.
  other[0] ^= 0xff;
  Attend wrong_sig = Proof(m, kH, hc_);
  wrong_sig.Sig[5] ^= 1;
  Attend no_did = Proof(m, kH, hc_);
  no_did.DID.clear();
  Attend no_sig = Proof(m, kH, hc_);
  no_sig.Sig.clear();

  struct Case {
    const char* what;
    std::vector<std::optional<Attend>> proofs;
    std::string want;  // "" = passes
  } cases[] = {
      {"no proofs", {}, ""},
      {"a real proof", {Proof(m, kH, hc_)}, ""},
      {"an absent proof", {Proof(m, kH, hc_), std::nullopt},
       "dd: an incomplete proof (key, data and signature all travel together)"},
      {"no DID", {no_did}, "dd: an incomplete proof (key, data and signature all travel together)"},
      {"no signature", {no_sig}, "dd: an incomplete proof (key, data and signature all travel together)"},
      {"another height", {Proof(m, kH + 1, hc_)},
       brova::Sprintf("dd: %s proves H_%d in a set for H_%d", who, kH + 1, kH)},
      {"not in the row", {Proof(outsider, kH, hc_)},
       brova::Sprintf("dd: %s is not in the row drawn for H_%d", utils::Short(outsider.DID()), kH)},
      {"another chain's challenge", {Proof(m, kH, other)},
       brova::Sprintf("dd: %s signed digest %x, this chain's is %x", who, ByteView(other.data(), 3),
                      ByteView(hc_.data(), 3))},
  };
  for (const Case& c : cases) {
    brova::Error err = VerifyProofs(bc_, kH, c.proofs);
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
  brova::Error bad = VerifyProofs(bc_, kH, {wrong_sig});
  EXPECT_TRUE(bad.Message().starts_with("dd: " + who + ": ")) << bad.Message();
  // The verifier given replaces the BLS check.
  Attend ok = Proof(m, kH, hc_);
  ok.Sig = Bytes{'o', 'k'};
  EXPECT_FALSE(VerifyProofs(bc_, kH, {ok}, OkOnly));
  EXPECT_EQ(VerifyProofs(bc_, kH, {wrong_sig}, OkOnly).Message(), "dd: " + who + ": bad signature");
}

TEST_F(ProofsTest, AttendanceOfTexts) {
  const utils::BlsSign& m = Member();
  const std::string pk = m.DID();
  const std::string cut = utils::Short(pk).substr(0, 8);
  const uint32_t paid = kH + 3;
  common::Hash other = hc_;
  other[1] ^= 0x0f;
  const utils::BlsSign outsider(utils::NewBlsKeyPair());
  Attend wrong_sig = Proof(m, kH, hc_);
  wrong_sig.Sig[9] ^= 1;

  struct Case {
    const char* what;
    std::string pk;
    uint32_t from, to;
    std::vector<Attend> proofs;
    std::string want;
  } cases[] = {
      {"another's proof", pk, paid, paid, {Proof(outsider, kH, hc_)},
       brova::Sprintf("dd: a claim of %s carries %s's proof", cut, utils::Short(outsider.DID()).substr(0, 8))},
      {"outside the claim", pk, kH + 4, kH + 10, {Proof(m, kH, hc_)},
       brova::Sprintf("dd: a proof of H_%d pays H_%d, outside H_%d..H_%d", kH, paid, kH + 4, kH + 10)},
      {"claimed twice", pk, paid, paid, {Proof(m, kH, hc_), Proof(m, kH, hc_)},
       brova::Sprintf("dd: H_%d claimed twice", paid)},
      {"not in the row", outsider.DID(), paid, paid, {Proof(outsider, kH, hc_)},
       brova::Sprintf("dd: %s not in the row drawn for H_%d", utils::Short(outsider.DID()).substr(0, 8), paid)},
      {"another chain's challenge", pk, paid, paid, {Proof(m, kH, other)},
       brova::Sprintf("dd: H_%d: digest %x, this chain's %x", paid, ByteView(other.data(), 3),
                      ByteView(hc_.data(), 3))},
  };
  // Each case spoils one property and keeps the others in order: the outsider claims under its own
  // DID, for example, because otherwise the claim would also carry another's proof.
  for (const Case& c : cases) {
    auto got = AttendanceOf(bc_, c.pk, c.from, c.to, c.proofs);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
  auto bad = AttendanceOf(bc_, pk, paid, paid, {wrong_sig});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(brova::Sprintf("dd: H_%d: ", paid))) << bad.error().Message();

  // No proofs is a success without a value, which a caller can tell from both an error and a
  // filled result.
  auto none = AttendanceOf(bc_, pk, 0, 100, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Two heights in one claim, each over its own row's challenge.
  brova::Result<DIDList> next_row = OrganizerRow(bc_, kH + 3);
  ASSERT_TRUE(next_row);
  // The signer is surely in the row for proof height 20 but may be missing from the one for 21, so
  // the second proof is added when it was drawn and the expected size is 1 or 2.
  std::vector<Attend> proofs = {Proof(m, kH, hc_)};
  if (std::ranges::find(*next_row, pk) != next_row->end()) {
    proofs.push_back(Proof(m, kH + 1, HC(kH + 1, *next_row)));
  }
  auto good = AttendanceOf(bc_, pk, paid, paid + 1, proofs);
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->size(), proofs.size());
  EXPECT_TRUE((*good)->contains(paid));
}

}  // namespace
}  // namespace blockchain
