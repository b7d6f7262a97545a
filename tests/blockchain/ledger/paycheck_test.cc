/*
 * Exercises the pay rules end to end on small chains built by hand: when a claim falls due and how
 * far back it reaches, what a claimed range of heights earns, and whether its signatures hold. The
 * fixtures insert rows first. Each test then stores the blocks it needs and only afterwards signs
 * or replays, because signatures cover the hashes of stored blocks. ReplayClaim judges runs and
 * attendance proofs and computes the amounts. CellSigCheck separately verifies the aggregate over
 * the same runs, so a claim has to pass both.
 */
#include "blockchain/ledger/paycheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "bn256/g2.h"
#include "bn256/scalar.h"
#include "brova/base/format.h"
#include "utils/bls.h"
#include "../handle_test_util.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

// A signer with a fixed key, so that DIDs, and the draws over them, are the same every run.
const utils::BlsSign& Key(unsigned n) {
  // The map owns the keys through unique_ptr and never erases one, so a returned reference, or a
  // pointer taken from it as in the signer maps below, stays valid for the whole run.
  static std::map<unsigned, std::unique_ptr<utils::BlsSign>> keys;
  auto& k = keys[n];
  if (!k) {
    // Each n gives its own scalar, and the public half is derived from that same scalar, so the
    // pair always matches.
    const bn256::Scalar s = bn256::Scalar::FromUint64(0x5eed0000 + n);
    k = std::make_unique<utils::BlsSign>(brova::Bn256KeyPair{
        std::make_shared<brova::Bn256Scalar>(s),
        std::make_shared<brova::Bn256G2Point>(bn256::G2::Generator().Mul(s))});
  }
  return *k;
}

std::string Entry(const std::string& did) { return did + "@10.0.0.9:17939|0"; }

ByteView View(const common::Hash& h) { return ByteView(h.data(), h.size()); }

// The centre C (a client) served by the full server O; F is a full server outside C's
// column, X has no row at all. Blocks are stored one by one as a test needs them.
class PayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The draw cache is reached without naming a chain, so it outlives a single test. It is
    // emptied before the rows go in, so that draws made over an earlier test's population cannot
    // answer for this one.
    drawCache().Forget();
    Node c = rulestest::Row(kC, 0, false);
    c.Connectors = {Entry(kO)};
    ASSERT_FALSE(pkInsert(bc_, c));
    ASSERT_FALSE(pkInsert(bc_, rulestest::Row(kO, 0, true, rulestest::AddressOf(2))));
    ASSERT_FALSE(pkInsert(bc_, rulestest::Row(kF, 0, true, rulestest::AddressOf(3))));
  }

  BlockPtr Put(uint32_t h, uint32_t salt = 0, std::vector<Node> rows = {}) {
    BlockPtr b = rulestest::MakeBlock(h, kF);
    // The salt lands above the low 32 bits of the timestamp. Two blocks of the same height with
    // different salts therefore differ in content and hash, which lets a test replace a block by
    // another one.
    b->Header->Timestamp += int64_t{salt} << 32;
    b->Payload->Nodes = std::move(rows);
    rulestest::Store(bc_, *b);
    return b;
  }
  void PutRange(uint32_t from, uint32_t to) {
    for (uint32_t h = from; h <= to; ++h) Put(h);
  }
  // Dereferences the block without a check, so the height must have been stored before.
  common::Hash HashAt(uint32_t h) { return BlockHash(*Read_Height(bc_, h)); }

  // The aggregate of each run's OC signing every height of it, really signed.
  Bytes Cosign(const std::string& centre, const std::vector<CellRun>& runs,
               const std::map<std::string, const utils::BlsSign*>& signers) {
    // One signature per run and height, in run order. Two OCs covering the same height sign
    // different messages, since the OC is part of the message, so both signatures go into the
    // aggregate.
    std::vector<Bytes> sigs;
    for (const CellRun& r : runs) {
      for (uint32_t h = r.Start; h <= r.End; ++h) {
        const common::Hash m = CellMsg(h, centre, r.OC, HashAt(h));
        // The key is looked up by the run's DID and need not belong to it: mapping O's DID to F's
        // key yields a forged aggregate over the right messages. A DID missing from the map
        // throws.
        sigs.push_back(*signers.at(r.OC)->Sign(View(m)));
      }
    }
    return *utils::AggregateSigs(sigs);
  }

  // Declared before the chain, so it is constructed first and destroyed last.
  handletest::TempHome home_;
  chaintest::TestChain bc_;
  const std::string kC = Key(1).DID(), kO = Key(2).DID(), kF = Key(3).DID(), kX = Key(9).DID();
};

TEST(PayDelay, SameOnEveryNodeAndBelowTheModulus) {
  // The expected delays are literal numbers, not recomputed here, so any change in how the delay
  // is derived from the text and the hash shows up as a failure.
  EXPECT_EQ(payDelay("abc", common::Hash{}), 1194u);
  common::Hash ff{};
  for (int i = 0; i < 8; ++i) ff[i] = 0xff;
  EXPECT_EQ(payDelay("abc", ff), 981u);
  common::Hash tail{};
  tail[8] = 0xff;  // only the first eight bytes count
  EXPECT_EQ(payDelay("abc", tail), 1194u);
}

TEST(UnitAt, HalvesEveryPeriodUntilNothingIsLeft) {
  EXPECT_EQ(UnitAt(0), 1'000'000u);
  EXPECT_EQ(UnitAt(2'103'839), 1'000'000u);
  EXPECT_EQ(UnitAt(2'103'840), 500'000u);
  // The unit is halved in whole numbers: after 19 halvings 1'000'000 / 524'288 leaves 1, and the
  // twentieth, at 20 * 2'103'840 = 42'076'800, leaves 0. UINT32_MAX lies 2041 periods in, far more
  // halvings than a 64-bit value has bits, and must still give 0.
  EXPECT_EQ(UnitAt(19 * 2'103'840), 1u);
  EXPECT_EQ(UnitAt(42'076'800), 0u);
  EXPECT_EQ(UnitAt(UINT32_MAX), 0u);
}

TEST(CellMsg, HashesTheElementsWithNothingBetweenThem) {
  common::Hash h{};
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  std::string stream = "cell";
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the first two.
  stream += std::string("\x07\x01\x00\x00", 4);  // 263, little-endian
  stream.append(reinterpret_cast<const char*>(h.data()), h.size());
  stream += "centre";
  stream += "oc";
  EXPECT_EQ(CellMsg(263, "centre", "oc", h), Sha256(stream));
  // No lengths: only the fixed length of canonical DIDs keeps the two texts apart.
  EXPECT_EQ(CellMsg(263, "centr", "eoc", h), CellMsg(263, "centre", "oc", h));
}

TEST_F(PayTest, ClaimFromReachesBackAtMostGapAndADay) {
  const uint32_t gap = PaycheckGap(bc_, 5000);
  ASSERT_EQ(gap, 1440u);
  // This is 5000 - 1440 - 1439 = 2121. The later of that floor and the height after the last paid
  // one wins: a payee paid through 3000 starts at 3001 instead.
  EXPECT_EQ(claimFrom(bc_, Payee{0}, 5000), 5000 - gap - 1439);
  EXPECT_EQ(claimFrom(bc_, Payee{3000}, 5000), 3001u);
  // Here the floor works out to 2879 - 2879 = 0, but the start stays at 1, so height 0 is not
  // claimed. Two heights later the floor is 2 and takes over.
  EXPECT_EQ(claimFrom(bc_, Payee{0}, gap + 1439), 1u);  // not yet that far from genesis
  EXPECT_EQ(claimFrom(bc_, Payee{0}, gap + 1441), 2u);
}

TEST_F(PayTest, NextClaimIsDueAfterTheGapAndTheNodesDelay) {
  const common::Hash hash{};
  const std::optional<Payee> p = PayeeOf(bc_, kC);
  ASSERT_TRUE(p);
  const uint32_t due_at = p->Paid + 1440 + payDelay(kC, hash);
  // The gap is itself looked up by height, while the sum above assumes 1440. This makes sure the
  // assumption holds at the height where it is used.
  ASSERT_EQ(PaycheckGap(bc_, due_at), 1440u);
  // One height too early the answer is not due, yet the start of the range is still filled in.
  NextClaimOut early = NextClaim(bc_, kC, due_at - 1, hash);
  EXPECT_FALSE(early.due);
  EXPECT_EQ(early.from, claimFrom(bc_, *p, due_at - 1));
  NextClaimOut on_time = NextClaim(bc_, kC, due_at, hash);
  EXPECT_TRUE(on_time.due);
  EXPECT_EQ(on_time.from, claimFrom(bc_, *p, due_at));
  EXPECT_EQ(ClaimFromOf(bc_, kC, due_at), on_time.from);

  EXPECT_FALSE(NextClaim(bc_, kX, due_at, hash).due) << "no payee record";
  EXPECT_EQ(ClaimFromOf(bc_, kX, due_at), 0u);
  EXPECT_FALSE(NextClaim(bc_, kC, p->Paid, hash).due) << "paid through latest";
  // The flag is global to the process, so it has to be cleared again or later tests would find no
  // claim due. The check between is an EXPECT, which does not return on failure, so the reset is
  // reached either way.
  Phone.store(true);
  EXPECT_FALSE(NextClaim(bc_, kC, due_at, hash).due);
  Phone.store(false);
}

TEST_F(PayTest, OneDayOfAClientWithAFullOC) {
  PutRange(0, 1440);
  const std::vector<CellRun> runs = {{kO, 1, 1440}};
  brova::Result<ClaimWork> w = ReplayClaim(bc_, kC, 1, 1440, runs, {});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->From, 1u);
  EXPECT_EQ(w->To, 1440u);
  EXPECT_EQ(w->Center, 1440u);
  EXPECT_FALSE(w->Full);
  // A client centre earns one unit per covered height, 1440 * 1'000'000, while the full server
  // serving it earns ten units for each of the same heights.
  EXPECT_EQ(w->Amt, 1'440'000'000u);
  EXPECT_EQ(w->OCs, (std::map<std::string, uint64_t>{{kO, 14'400'000'000u}}));
  EXPECT_EQ(w->DD, 0u);
  EXPECT_TRUE(w->DDH.empty());
  // The same OC written in capitals is the same OC: its runs cannot pay it twice.
  std::string upper = kO;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // O already covers 1 to 10, so the first height claimed again is 5. The message shows the DID as
  // the offending run spells it.
  auto twice = ReplayClaim(bc_, kC, 1, 1440, {{kO, 1, 10}, {upper, 5, 6}}, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            brova::Sprintf("%.8s: %.8s at H_%d claimed twice", kC, upper, 5));
}

TEST_F(PayTest, RunsUpToTheLimit) {
  PutRange(0, 1025);
  std::vector<CellRun> runs;
  // The runs touch each other and could be written as one, but the limit counts runs as given. One
  // run may cover 1440 heights, as in the test above, while 1025 runs of one height each are
  // refused.
  for (uint32_t h = 1; h <= 1024; ++h) runs.push_back({kO, h, h});
  brova::Result<ClaimWork> w = ReplayClaim(bc_, kC, 1, 1025, runs, {});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Center, 1024u);
  EXPECT_EQ(w->OCs.at(kO), uint64_t{10} * 1024 * 1'000'000);
  runs.push_back({kO, 1025, 1025});
  auto refused = ReplayClaim(bc_, kC, 1, 1025, runs, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), brova::Sprintf("%.8s: 1025 runs, at most 1024", kC));
}

TEST_F(PayTest, HeightsWithoutAnOCEarnTheCentreNothing) {
  PutRange(0, 20);
  // A single run by an OC outside the column refuses the whole claim; the valid runs of O beside
  // it are not paid on their own.
  brova::Result<ClaimWork> w =
      ReplayClaim(bc_, kC, 1, 20, {{kO, 2, 5}, {kO, 9, 9}, {kF, 4, 6}}, {});
  ASSERT_FALSE(w) << "F is not in C's column";
  // Heights 2..5 and 9: five of twenty.
  w = ReplayClaim(bc_, kC, 1, 20, {{kO, 2, 5}, {kO, 9, 9}}, {});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Center, 5u);
  EXPECT_EQ(w->OCs.at(kO), 10u * 5 * 1'000'000);
  // With a unit of 7, the client C gets 7 for its one height and the full server O gets 10 * 7 for
  // each of five heights, 350 in all. Several runs of one OC add up in a single entry.
  EXPECT_EQ(runOCCoins(bc_, {{kO, 2, 5}, {kO, 9, 9}, {kC, 1, 1}}, 7),
            (std::map<std::string, uint64_t>{{kC, 7}, {kO, 350}}));
}

// Attendance: full servers only, so the centre here is a full server of its own.
class AttendTest : public PayTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it empties the draw cache and inserts O, which D's
    // connector entry names. All rows must be in place before the first draw, since the draws are
    // made over them.
    PayTest::SetUp();
    Node d = rulestest::Row(kD, 0, true, rulestest::AddressOf(4));
    d.Connectors = {Entry(kO)};
    ASSERT_FALSE(pkInsert(bc_, d));
    ASSERT_FALSE(pkInsert(bc_, rulestest::Row(Key(5).DID(), 0, true, rulestest::AddressOf(5))));
  }

  // D's proof for h over the challenge of the row that attends it.
  Attend Proof(uint32_t h) {
    // Attendance for h is judged by the row drawn at h + 2 and is paid at h + 3, so a proof for 20
    // uses the row of 22 and counts at 23.
    brova::Result<DIDList> row = OrganizerRow(bc_, h + 2);
    EXPECT_TRUE(row);
    EXPECT_NE(std::ranges::find(*row, kD), row->end()) << "D is not drawn for H_" << h;
    Attend a;
    a.DID = kD;
    a.H = h;
    a.HC = HC(h, *row);
    const common::Hash m = DDMessage(h, a.HC);
    a.Sig = *Key(4).Sign(View(m));
    return a;
  }

  const std::string kD = Key(4).DID();
};

TEST_F(AttendTest, AProofPaysThreeHeightsLaterWithThatBlocksFeeShare) {
  PutRange(0, 30);
  // Takes the place of the plain block stored at 23. Ten registrations of 10'000'000'000 bring
  // 100'000'000'000 in fees, split evenly over the row of the height before, 22, which is also the
  // row that attends the proof for 20.
  BlockPtr names = rulestest::MakeBlock(23, kF);
  for (int i = 0; i < 10; ++i) {
    TX reg;
    reg.From = kF;
    reg.Name = "name" + std::to_string(i);
    reg.Balance = 10'000'000'000;
    names->Payload->Names.push_back(reg);
  }
  TX give;  // a give moves no fee
  give.From = kF;
  give.To = kO;
  give.Name = "name0";
  give.Balance = 77;
  names->Payload->Names.push_back(give);
  rulestest::Store(bc_, *names);
  brova::Result<DIDList> row = OrganizerRow(bc_, 22);
  ASSERT_TRUE(row);
  const uint64_t share = 100'000'000'000u / row->size();
  EXPECT_EQ(NameFeeShare(bc_, 23), share);
  EXPECT_EQ(NameFeeShare(bc_, 24), 0u);
  EXPECT_EQ(NameFeeShare(bc_, 99), 0u) << "no block";

  // Height 20 lies below the claim, but its proof pays at 23, which lies inside; the paying height
  // is the one that counts.
  brova::Result<ClaimWork> w = ReplayClaim(bc_, kD, 21, 30, {{kO, 21, 22}}, {Proof(20), Proof(22)});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->DDH, (std::vector<uint32_t>{23, 25}));
  // Both proofs earn one unit, and only the one paid at 23 adds a fee share, since block 25
  // registers no names. The two online heights pay D ten units each because it is a full server.
  EXPECT_EQ(w->DD, 2 * 1'000'000u + share);
  EXPECT_TRUE(w->Full);
  EXPECT_EQ(w->Amt, 10u * 2 * 1'000'000 + w->DD);

  // The proofs' own errors come back unchanged.
  Attend forged = Proof(20);
  // The challenge is the right one and only the signer is wrong. The refusal names the paying
  // height 23, not the attended height 20.
  forged.Sig = *Key(5).Sign(View(DDMessage(20, forged.HC)));
  auto bad = ReplayClaim(bc_, kD, 21, 30, {}, {forged});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("dd: H_23: ")) << bad.error().Message();
}

TEST_F(AttendTest, PastTheHalvingTheClaimsLastHeightSetsTheOnlineUnit) {
  const uint32_t kHalf = HalvingPeriod();
  PutRange(kHalf - 8, kHalf + 4);
  // Three of the five heights lie before the halving and two after it. All five pay the halved
  // unit because the claim ends after it: 10 * 5 * 500'000 = 25'000'000, where pricing height by
  // height would give 40'000'000.
  const std::vector<CellRun> runs = {{kO, kHalf - 3, kHalf + 1}};
  brova::Result<ClaimWork> w =
      ReplayClaim(bc_, kD, kHalf - 4, kHalf + 2, runs, {Proof(kHalf - 5), Proof(kHalf - 1)});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Center, 5u);
  EXPECT_EQ(w->OCs.at(kO), 10u * 5 * 500'000);
  // Attendance heights keep their own unit: H_half-2 the whole one, H_half+2 the halved one.
  EXPECT_EQ(w->DDH, (std::vector<uint32_t>{kHalf - 2, kHalf + 2}));
  EXPECT_EQ(w->DD, 1'000'000u + 500'000u);
  EXPECT_EQ(w->Amt, 10u * 5 * 500'000 + w->DD);
}

TEST(NameFeeShare, TenRegistrationsOverARowOf23) {
  handletest::TempHome home;
  drawCache().Forget();
  chaintest::TestChain bc;
  rulestest::InsertFull(bc, 1, 300, [](unsigned) { return 0u; });
  BlockPtr b = rulestest::MakeBlock(1000, rulestest::DID(1));
  for (int i = 0; i < 10; ++i) {
    TX reg;
    reg.From = rulestest::DID(1 + i);
    reg.Name = "n" + std::to_string(i);
    reg.Balance = 10'000'000'000;
    b->Payload->Names.push_back(reg);
  }
  rulestest::Store(bc, *b);
  brova::Result<DIDList> row = OrganizerRow(bc, 999);
  ASSERT_TRUE(row);
  // The expected share is a literal that depends on this size: 100'000'000'000 / 23 rounds down to
  // 4'347'826'086, and 23 times that is 22 short of the total.
  ASSERT_EQ(row->size(), 23u);
  EXPECT_EQ(NameFeeShare(bc, 1000), 4'347'826'086u);  // 22 units stay unpaid
}

TEST_F(PayTest, EvidenceBecomesRunsOfTheColumnsCosigners) {
  PutRange(0, 9);
  // The signature is a dummy byte. The runs come out all the same, so EvidenceRuns does not verify
  // signatures; it goes by the hash, the column and the height.
  auto ev = [&](const std::string& oc, uint32_t h) { return Evidence{oc, HashAt(h), Bytes{1}}; };
  common::Hash wrong = HashAt(7);
  wrong[0] ^= 1;
  EvidenceByHeight evidence = {
      {4, {Evidence{kO, wrong, {}}, ev(kC, 4), ev(kF, 4)}},  // wrong hash, itself, outsider
      {5, {ev(kO, 5), ev(kO, 5)}},
      {6, {ev(kO, 6)}},
      {8, {ev(kO, 8)}},
  };
  // The doubled evidence at 5 counts once, 5 and 6 join into one run, and the hole at 7 starts a
  // new run at 8.
  const std::vector<CellRun> runs = EvidenceRuns(bc_, kC, 1, 20, evidence);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].OC, kO);
  EXPECT_EQ(runs[0].Start, 5u);
  EXPECT_EQ(runs[0].End, 6u);
  EXPECT_EQ(runs[1].Start, 8u);
  EXPECT_EQ(runs[1].End, 8u);

  // A row in block 10 puts F in C's column from 10 on; block 12 is missing: the runs stop.
  Node c = rulestest::Row(kC, 0, false);
  c.Connectors = {Entry(kO), Entry(kF)};
  Put(10, 0, {c});
  Put(11);
  // F's evidence at 9 is dropped because its row only arrives with block 10. O now continues from
  // 8 through 10, and F runs from 10 to 11, so both cover height 10.
  evidence[9] = {ev(kF, 9), ev(kO, 9)};
  evidence[10] = {ev(kF, 10), ev(kO, 10)};
  evidence[11] = {ev(kF, 11)};
  evidence[13] = {Evidence{kF, {}, {}}};
  const std::vector<CellRun> more = EvidenceRuns(bc_, kC, 5, 20, evidence);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].Start, 5u);
  EXPECT_EQ(more[1].OC, kO);
  EXPECT_EQ(more[1].Start, 8u);
  EXPECT_EQ(more[1].End, 10u);
  EXPECT_EQ(more[2].OC, kF);
  EXPECT_EQ(more[2].Start, 10u);
  EXPECT_EQ(more[2].End, 11u);
}

TEST_F(PayTest, CellSigCheckVerifiesTheAggregateOverEveryHeight) {
  PutRange(0, 12);
  // Ten heights of O and four of F make the 14 messages. F is not in C's column here and the check
  // still passes: membership is ReplayClaim's concern, so this check alone does not establish that
  // a run may be paid.
  const std::vector<CellRun> runs = {{kO, 1, 10}, {kF, 5, 8}};
  const std::map<std::string, const utils::BlsSign*> signers = {{kO, &Key(2)}, {kF, &Key(3)}};
  const Bytes sig = Cosign(kC, runs, signers);
  EXPECT_FALSE(CellSigCheck(bc_, kC, runs, sig));

  brova::Result<CellPairs> pairs = cellPairs(bc_, kC, runs);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->msgs.size(), 14u);

  const std::string refused = brova::Sprintf("%.8s: OC signatures: aggregate: invalid signature", kC);
  EXPECT_EQ(CellSigCheck(bc_, kC, {{kO, 1, 10}}, sig).Message(), refused) << "a run left out";
  EXPECT_EQ(CellSigCheck(bc_, kF, runs, sig).Message(),
            brova::Sprintf("%.8s: OC signatures: aggregate: invalid signature", kF))
      << "another centre";
  // The hashes a replay read stand in for the blocks; heights they miss are read.
  ClaimBlocks read;
  // Replay records the hash of every height in the claim, including 11 and 12, which no run
  // covers. The entry for height h sits at index h - from.
  ASSERT_TRUE(ReplayClaim(bc_, kC, 1, 12, {{kO, 1, 10}}, {}, &read));
  ASSERT_EQ(read.from, 1u);
  ASSERT_EQ(read.hashes.size(), 12u);
  for (uint32_t h = 1; h <= 12; ++h) EXPECT_EQ(read.hashes[h - 1], HashAt(h)) << h;
  const ClaimBlocks part = {.from = 1, .hashes = {read.hashes.begin(), read.hashes.begin() + 6}};
  for (const ClaimBlocks* known : {&std::as_const(read), &part}) {
    brova::Result<CellPairs> same = cellPairs(bc_, kC, runs, known);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->ocs, pairs->ocs);
    EXPECT_EQ(same->msgs, pairs->msgs);
  }
  // With all hashes supplied, the old signature still verifies against what the replay read. With
  // only 1 to 6 supplied, 7 comes from the chain and the signature no longer fits.
  Put(7, 1);  // the chain's block at 7 is another block now
  EXPECT_EQ(CellSigCheck(bc_, kC, runs, sig).Message(), refused);
  EXPECT_FALSE(CellSigCheck(bc_, kC, runs, sig, &read)) << "7's hash as read before";
  EXPECT_EQ(CellSigCheck(bc_, kC, runs, sig, &part).Message(), refused) << "7 read again";
  EXPECT_EQ(CellSigCheck(bc_, kC, {{kO, 11, 13}}, sig).Message(), "H_13 not on the chain");

  // No runs and no signature is valid, as a claim may rest on no OC at all; a signature without
  // runs is refused.
  EXPECT_FALSE(CellSigCheck(bc_, kC, {}, {}));
  EXPECT_EQ(CellSigCheck(bc_, kC, {}, sig).Message(),
            brova::Sprintf("%.8s: OC signatures: aggregate: a signature over nothing", kC));
}

// Every refusal of a claim, each from the first step that finds it.
TEST_F(PayTest, EveryRefusal) {
  PutRange(0, 20);
  Node dropped = rulestest::Row(kC, 0, false);
  dropped.Connectors = {Entry(kF)};  // from 15 on O no longer serves C
  Put(15, 0, {dropped});
  // Leaves 21 as a hole below a stored block, so a claim up to 22 fails on a missing block inside
  // its range and not on its last one.
  Put(22);
  const Bytes good = Cosign(kC, {{kO, 1, 3}}, {{kO, &Key(2)}});
  const Bytes forged = Cosign(kC, {{kO, 1, 3}}, {{kO, &Key(3)}});

  struct Case {
    const char* what;
    std::string pk;
    uint32_t from, to;
    std::vector<CellRun> runs;
    Bytes sig;
    std::string want;  // "" = passes
  };
  // These runs also repeat the same height, yet the refusal is about their number, so the count is
  // tested before overlaps are looked for.
  std::vector<CellRun> many(1025, CellRun{kO, 1, 1});
  const std::vector<Case> cases = {
      {"a good claim", kC, 1, 10, {{kO, 1, 3}}, good, ""},
      {"last block missing", kC, 1, 21, {{kO, 1, 3}}, good, "H_21 not on the chain"},
      {"a block missing inside", kC, 1, 22, {{kO, 1, 3}}, good, "H_21 not on the chain"},
      {"no row", kX, 1, 10, {{kO, 1, 3}}, good, brova::Sprintf("%.8s: no PK row", kX)},
      {"too many runs", kC, 1, 10, many, good, brova::Sprintf("%.8s: 1025 runs, at most 1024", kC)},
      {"the centre as OC", kC, 1, 10, {{kC, 2, 3}}, good,
       brova::Sprintf("%.8s: run %.8s H_2..H_3 outside H_1..H_10", kC, kC)},
      {"below the claim", kC, 2, 10, {{kO, 1, 3}}, good,
       brova::Sprintf("%.8s: run %.8s H_1..H_3 outside H_2..H_10", kC, kO)},
      {"above the claim", kC, 1, 10, {{kO, 9, 11}}, good,
       brova::Sprintf("%.8s: run %.8s H_9..H_11 outside H_1..H_10", kC, kO)},
      {"backwards", kC, 1, 10, {{kO, 3, 2}}, good,
       brova::Sprintf("%.8s: run %.8s H_3..H_2 outside H_1..H_10", kC, kO)},
      {"an OC without a row", kC, 1, 10, {{kX, 2, 3}}, good,
       brova::Sprintf("%.8s: run of %.8s, no such PK", kC, kX)},
      {"overlapping runs", kC, 1, 10, {{kO, 1, 5}, {kO, 6, 6}, {kO, 4, 8}}, good,
       brova::Sprintf("%.8s: %.8s at H_4 claimed twice", kC, kO)},
      {"an OC outside the column", kC, 1, 10, {{kF, 2, 3}}, good,
       brova::Sprintf("%.8s: %.8s not in its column at H_2", kC, kF)},
      {"an OC dropped by a row", kC, 10, 20, {{kO, 10, 16}}, good,
       brova::Sprintf("%.8s: %.8s not in its column at H_15", kC, kO)},
      {"another key's signatures", kC, 1, 10, {{kO, 1, 3}}, forged,
       brova::Sprintf("%.8s: OC signatures: aggregate: invalid signature", kC)},
  };
  // The signature is checked only when the replay passes, so each case reports the first refusal
  // in that order. Most cases carry a signature that does not fit their runs, which goes unnoticed
  // because the replay refuses first.
  for (const Case& c : cases) {
    std::string got;
    brova::Result<ClaimWork> w = ReplayClaim(bc_, c.pk, c.from, c.to, c.runs, {});
    if (!w) {
      got = w.error().Message();
    } else {
      got = CellSigCheck(bc_, c.pk, c.runs, c.sig).Message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The last height before the row still counts.
  auto before = ReplayClaim(bc_, kC, 10, 20, {{kO, 10, 14}}, {});
  // The row in block 15 already applies at 15 itself, so 14 is the last height O can be paid for.
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Center, 5u);
}

}  // namespace
}  // namespace blockchain
