/*
 * Offers hand-made blocks to ProcessBlock on a loaded chain and checks whether it lets them pass,
 * refuses them, or cuts the chain so that a rival can replace our blocks. A false error means the
 * caller may go on to Append_Block, since ProcessBlock appends nothing itself. The fixture tests
 * read the outcome from that error, the tip height, the log and popped_, which a chain event fills
 * with removed heights. The last test ranks bare blocks with GlobalBetter and BeautyStep, without
 * a chain.
 */
#include "blockchain/chain/fork_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/registries.h"
#include "blockchain/model/genesis.h"
#include "brova/base/format.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::DID;
using rulestest::LogLines;
using rulestest::TempHome;

TX Transfer(uint64_t amount) {
  TX tx;
  tx.From = DID(1);
  tx.To = DID(2);
  tx.Balance = amount;
  tx.Signature = Bytes(64, 1);
  return tx;
}

// A block at h by `author` on `prev`, signed with `sig` (none: passive and unsigned), with
// `txs` transfers in its payload.
BlockPtr Offer(uint32_t h, const common::Hash& prev, const std::string& author,
               std::optional<Bytes> sig = Bytes(64, 0x5a), int txs = 0) {
  BlockPtr b = rulestest::MakeBlock(h, author, prev);
  b->Signature = std::move(sig);
  for (int i = 0; i < txs; ++i) b->Payload->TXs.push_back(Transfer(static_cast<uint64_t>(i + 1)));
  return b;
}

// A loaded chain of heights 0..kTip.
class ForkChoiceTest : public ::testing::Test {
 protected:
  // Several tests spell this height out in literals and log texts, such as H_12 for kTip + 2 or a
  // popped list starting at 10, so changing it means changing those too.
  static constexpr uint32_t kTip = 10;

  void SetUp() override {
    auto loaded = LoadBlock(bc_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    // Blocks go in one at a time because each takes the hash of the stored block under it.
    for (uint32_t h = 1; h <= kTip; ++h) {
      ASSERT_TRUE(Append_Block(bc_, Offer(h, HashAt(h - 1), DID(h % 3))));
    }
    // Set once the chain is built, so popped_ holds what a test causes, in the order the event
    // fires.
    bc_.events.popped = [this](const BlockPtr& b) { popped_.push_back(b->Head().Height); };
  }
  // The handlers capture the fixture or a test's locals, and the two peer values are globals that
  // would otherwise show up in the next test's log lines.
  void TearDown() override {
    bc_.events.popped = nullptr;
    bc_.events.judge = nullptr;
    PeerTip.store(0);
    PeerDID.Store("");
  }

  // A missing height records a failure and gives a zero hash, so the test carries on without
  // touching a null block.
  common::Hash HashAt(uint32_t h) {
    BlockPtr b = Read_Height(bc_, h);
    EXPECT_NE(b, nullptr) << h;
    return b ? BlockHash(*b) : common::Hash{};
  }
  uint32_t TipHeight() { return GetLatest(bc_)->Head().Height; }

  TempHome home_;
  chaintest::TestChain bc_;
  std::vector<uint32_t> popped_;
};

// At height 11 a block passes with either link. A block linked to the tip at another height, 12 or
// 8, is a gap, and so is 15 with an unknown link; the error says ahead even for 8.
TEST_F(ForkChoiceTest, DecisionTableAboveTheTip) {
  common::Hash other{};
  other[0] = 0xee;
  struct Case {
    const char* what;
    uint32_t h;
    bool links;
    std::string want;
  } cases[] = {
      {"A: on the tip", kTip + 1, true, ""},
      {"B: linked but a gap", kTip + 2, true, "ProcessBlock: gap ahead at H_12"},
      {"C: at tip + 1, not linked", kTip + 1, false, ""},
      {"D: a gap, not linked", kTip + 5, false, "ProcessBlock: gap ahead at H_15"},
      {"B: linked to the tip but below it", kTip - 2, true, "ProcessBlock: gap ahead at H_8"},
  };
  for (const Case& c : cases) {
    brova::Error err = ProcessBlock(bc_, Offer(c.h, c.links ? HashAt(kTip) : other, DID(50)));
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_EQ(TipHeight(), kTip) << c.what;
  }
  EXPECT_TRUE(popped_.empty());
}

// Fork choice passes a block at tip + 1 without looking at its link; the append that
// follows it refuses the block, so the chain never takes one that does not link.
TEST_F(ForkChoiceTest, CaseCIsAcceptedButTheAppendRefusesTheBrokenLink) {
  LogLines log;
  common::Hash other{};
  other[3] = 0x42;
  BlockPtr unlinked = Offer(kTip + 1, other, DID(50));
  // An Error is true when something went wrong, while Append_Block is true on success, so the two
  // checks here read in opposite senses.
  ASSERT_FALSE(ProcessBlock(bc_, unlinked));
  EXPECT_FALSE(Append_Block(bc_, unlinked));
  EXPECT_TRUE(log.Has("Append_Block: H_11 not on latest H_10"));
  EXPECT_EQ(TipHeight(), kTip);
  EXPECT_EQ(Read_Height(bc_, kTip + 1), nullptr);

  BlockPtr linked = Offer(kTip + 1, HashAt(kTip), DID(50));
  ASSERT_FALSE(ProcessBlock(bc_, linked));
  EXPECT_TRUE(Append_Block(bc_, linked));
  EXPECT_EQ(TipHeight(), kTip + 1);
}

// The rival's three transfers do not help it: signatures are weighed before the payload score, so
// the unsigned block loses at the first step.
TEST_F(ForkChoiceTest, OursKeptWhenMoreBeautiful) {
  LogLines log;
  const uint32_t h = 7;
  const common::Hash ours = HashAt(h);
  // An unsigned rival loses to our signed block.
  BlockPtr rival = Offer(h, HashAt(h - 1), DID(60), std::nullopt, 3);
  brova::Error err = ProcessBlock(bc_, rival);
  EXPECT_TRUE(err.Is(ErrOursMoreBeautiful()));
  EXPECT_EQ(err.Message(), "our block at the split is the more beautiful: kept");
  EXPECT_EQ(TipHeight(), kTip);
  EXPECT_EQ(HashAt(h), ours);
  EXPECT_TRUE(popped_.empty());
  EXPECT_TRUE(log.Has("→ ours (kept)"));
  EXPECT_TRUE(log.Has("_COMMON_ ancestor H_6, ours H_10, theirs H_0, ours won")) << log.All();
}

TEST_F(ForkChoiceTest, TheirsWinAtHWithTheTipAtHPlus3) {
  LogLines log;
  const uint32_t h = kTip - 3;
  const common::Hash prev = HashAt(h - 1);
  // Read before ProcessBlock runs, because the cut removes height 7 from the store and the
  // expected log line still needs our block.
  BlockPtr ours = Read_Height(bc_, h);
  // More transactions: the better payload.
  BlockPtr theirs = Offer(h, prev, DID(70), Bytes(64, 0x5a), 2);
  ASSERT_TRUE(GlobalBetter(*theirs, *ours));
  PeerTip.store(8);
  PeerDID.Store("peer_one");

  ASSERT_FALSE(ProcessBlock(bc_, theirs));
  EXPECT_EQ(popped_, (std::vector<uint32_t>{10, 9, 8, 7}));
  // The tip stops at the common ancestor 6; the rival enters the chain only when the caller
  // appends it.
  EXPECT_EQ(TipHeight(), h - 1);
  for (uint32_t gone = h; gone <= kTip; ++gone) EXPECT_EQ(Read_Height(bc_, gone), nullptr) << gone;
  EXPECT_TRUE(log.Has("ProcessBlock: REORG COMPLETE: latest_6")) << log.All();
  EXPECT_TRUE(log.Has("→ theirs (switch)"));
  EXPECT_TRUE(log.Has(
      "_COMMON_ ancestor H_6, ours H_10, theirs H_8, theirs won, switched down to the unyielding "
      "lower peer_one"))
      << log.All();
  // The line carries the first four bytes of each hash and, through %.9s, nine characters of each
  // author, so ten letters are enough for the rival's.
  const std::string beauty = brova::Sprintf(
      "_BEAUTY_ H:7 split on %x: ours %x by %.9s, theirs %x by %.9s → theirs (switch)",
      ByteView(prev.data(), 4), ByteView(BlockHash(*ours).data(), 4), ours->Head().NodeID,
      ByteView(BlockHash(*theirs).data(), 4), std::string("cccccccccc"));
  EXPECT_TRUE(log.Has(beauty)) << beauty << "\n" << log.All();

  // The caller appends the winner on the cut chain.
  EXPECT_TRUE(Append_Block(bc_, theirs));
  EXPECT_EQ(HashAt(h), BlockHash(*theirs));
}

// The judge event has the last word in both directions: first it overrules a rival that
// GlobalBetter prefers, then it lets an unsigned one through.
TEST_F(ForkChoiceTest, ASplitJudgeThatSaysNoKeepsOurs) {
  LogLines log;
  const uint32_t h = 5;
  BlockPtr theirs = Offer(h, HashAt(h - 1), DID(70), Bytes(64, 0x5a), 4);
  ASSERT_TRUE(GlobalBetter(*theirs, *Read_Height(bc_, h)));
  int asked = 0;
  bc_.events.judge = [&](const BlockPtr& ours, const BlockPtr& offered) {
    ++asked;
    EXPECT_EQ(ours->Head().Height, h);
    EXPECT_EQ(offered.get(), theirs.get());
    return false;
  };
  EXPECT_TRUE(ProcessBlock(bc_, theirs).Is(ErrOursMoreBeautiful()));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(TipHeight(), kTip);
  EXPECT_TRUE(log.Has("→ ours (kept)"));

  // And its yes wins over a verdict for ours.
  BlockPtr poorer = Offer(h, HashAt(h - 1), DID(70), std::nullopt);
  bc_.events.judge = [](const BlockPtr&, const BlockPtr&) { return true; };
  ASSERT_FALSE(ProcessBlock(bc_, poorer));
  EXPECT_EQ(TipHeight(), h - 1);
}

// A comparison needs the offered block to sit right above the common ancestor. An unknown link
// makes genesis the ancestor and H_1 the split, so block 6 is not weighed against ours and the
// chain stays.
TEST_F(ForkChoiceTest, OnlyTheFirstBlockOfARivalBranchIsCompared) {
  LogLines log;
  common::Hash unknown{};
  unknown[7] = 0x99;
  brova::Error err = ProcessBlock(bc_, Offer(6, unknown, DID(80)));
  EXPECT_EQ(err.Message(), "split at H_1 not compared (first block offered H_6): not switched");
  EXPECT_TRUE(log.Has("findCommonAncestor: common ancestor is genesis"));
  EXPECT_TRUE(log.Has(
      "_BEAUTY_ H:6 split at H_1 not compared: the first block offered is not the split's — not "
      "switched"));
  EXPECT_EQ(TipHeight(), kTip);

  // A rival of block 8 built on a rival of 7 this node never saw: not compared either.
  BlockPtr rival7 = Offer(7, HashAt(6), DID(81));
  // The chain never received rival7, so its hash is unknown and the search ends at genesis, even
  // though rival7 itself links onto our block 6.
  err = ProcessBlock(bc_, Offer(8, BlockHash(*rival7), DID(81)));
  EXPECT_EQ(err.Message(), "split at H_1 not compared (first block offered H_8): not switched");

  // A rival whose previous block is stored deeper down is found through the hash index.
  EXPECT_EQ(findCommonAncestor(bc_, *Offer(9, HashAt(4), DID(82))), 4u);
  EXPECT_EQ(findCommonAncestor(bc_, *Offer(3, HashAt(2), DID(82))), 2u);
  EXPECT_EQ(findCommonAncestor(bc_, *Offer(11, HashAt(kTip), DID(82))), kTip);
  EXPECT_TRUE(popped_.empty());
}

TEST_F(ForkChoiceTest, TheLocalBlockItselfChangesNothing) {
  BlockPtr same = Read_Height(bc_, 6);
  brova::Error err = ProcessBlock(bc_, same);
  ASSERT_TRUE(err);
  EXPECT_EQ(TipHeight(), kTip);
  EXPECT_TRUE(popped_.empty());
}

// The chain is never loaded, so it has no tip. The call ends its process, which is why EXPECT_EXIT
// runs it in a child and checks the exit code and stderr.
TEST(ProcessBlock, WithoutATipTheProcessStops) {
  TempHome home;
  chaintest::TestChain bc;
  EXPECT_EXIT(ProcessBlock(bc, Offer(1, {}, DID(1))), ::testing::ExitedWithCode(255),
              "ProcessBlock no latest before defork");
}

// Each node row gets one attribute, so both lists keep the same length; ids from 300 and amounts
// from 10 keep the entries distinct.
Payload WithCounts(int rows, int txs) {
  Payload p;
  for (int i = 0; i < rows; ++i) {
    p.Nodes.push_back(rulestest::Row(DID(300 + static_cast<unsigned>(i)), 0));
    p.Attrs.push_back(Attr::REGISTRATION);
  }
  for (int i = 0; i < txs; ++i) p.TXs.push_back(Transfer(static_cast<uint64_t>(i + 10)));
  return p;
}

Block Rival(std::shared_ptr<Payload> p, std::optional<Bytes> sig, std::string author) {
  Block b;
  b.Header->Height = 4;
  b.Header->NodeID = std::move(author);
  b.Signature = std::move(sig);
  b.Payload = std::move(p);
  return b;
}

// The steps run signed, score, hash, signature, author, each reached only when the ones before it
// tie. Two unsigned blocks stop at the first step, and there, as in a full tie, ours is kept.
TEST(GlobalBetter, TheBeautyOrderAndTheStepThatDecides) {
  auto one = std::make_shared<Payload>(WithCounts(1, 0));
  auto two = std::make_shared<Payload>(WithCounts(1, 1));
  // One row with one transfer scores the same as two transfers, so this pair ties on score and
  // reaches the hash step.
  auto same_score = std::make_shared<Payload>(WithCounts(0, 2));
  // Which payload has the lower hash is asked here, not assumed; a positive result means the first
  // argument has it.
  const int by_hash = OrgCompare(two.get(), same_score.get());
  ASSERT_NE(by_hash, 0);
  const auto& lower_hash = by_hash > 0 ? two : same_score;
  const auto& higher_hash = by_hash > 0 ? same_score : two;
  const Bytes lo(64, 1), hi(64, 2), prefix(63, 1);

  struct Case {
    const char* what;
    Block theirs, ours;
    bool theirs_win;
    std::string_view step;
  } cases[] = {
      {"signed beats unsigned", Rival(one, lo, "b"), Rival(one, std::nullopt, "a"), true, "signed"},
      {"unsigned loses", Rival(one, std::nullopt, "a"), Rival(one, hi, "b"), false, "signed"},
      {"two unsigned keep ours", Rival(two, std::nullopt, "a"), Rival(one, std::nullopt, "b"), false,
       "signed"},
      {"no author is unsigned", Rival(two, lo, ""), Rival(one, hi, "b"), false, "signed"},
      {"no payload is unsigned", Rival(nullptr, lo, "a"), Rival(one, hi, "b"), false, "signed"},
      {"an empty signature still signs", Rival(two, Bytes{}, "a"), Rival(one, hi, "b"), true, "score"},
      {"the better score", Rival(two, hi, "z"), Rival(one, lo, "a"), true, "score"},
      {"the worse score", Rival(one, lo, "a"), Rival(two, hi, "z"), false, "score"},
      {"the lower organizer hash", Rival(lower_hash, hi, "z"), Rival(higher_hash, lo, "a"), true, "hash"},
      {"the lower signature", Rival(one, lo, "z"), Rival(one, hi, "a"), true, "signature"},
      {"a shorter prefix is lower", Rival(one, prefix, "z"), Rival(one, lo, "a"), true, "signature"},
      {"the lower author", Rival(one, lo, "a"), Rival(one, lo, "b"), true, "author"},
      {"the higher author", Rival(one, lo, "b"), Rival(one, lo, "a"), false, "author"},
      {"identical keeps ours", Rival(one, lo, "a"), Rival(one, lo, "a"), false, "equal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobalBetter(c.theirs, c.ours), c.theirs_win) << c.what;
    EXPECT_EQ(BeautyStep(c.theirs, c.ours), c.step) << c.what;
    // Only the first two steps are decided without the organizer hashes.
    const std::optional<bool> early = GlobalBetterBeforeOrg(
        c.theirs.Payload.get(), c.theirs.Signature, c.theirs.Head().NodeID, c.ours.Payload.get(),
        c.ours.Head().NodeID, c.ours.Signature);
    // For the later steps the early answer must be empty, since they need the organizer hashes.
    if (c.step == "signed" || c.step == "score") {
      EXPECT_EQ(early, std::optional<bool>(c.theirs_win)) << c.what;
    } else {
      EXPECT_FALSE(early) << c.what;
    }
  }
}

}  // namespace
}  // namespace blockchain
