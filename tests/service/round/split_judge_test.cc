// The split judgement on a real chain whose draws name the fixture's servers: the evidence
// of single blocks, the verdict and its reason for pairs of rivals, the "_EVIDENCE_" line,
// the memo, contest records, and fork choice asking the judgement with the chain's locks
// held.
#include "service/round/split_judge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/fork_choice.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "brova/base/hex.h"
#include "service/organizer_test_util.h"
#include "service/round/contests.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using orgtest::View;

// A file that cannot be opened gives an empty vector, so a caller's check for non-empty lines also
// covers a file that was never written.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The reason of an "_EVIDENCE_" line and its verdict: the text after the arrow.
std::string Verdict(const std::string& line) {
  // The arrow takes several bytes in UTF-8, so the length to skip is taken from the string itself.
  // A line without an arrow gives "", which matches none of the expected verdicts.
  const size_t arrow = line.find("→ ");
  return arrow == std::string::npos ? "" : line.substr(arrow + std::string("→ ").size());
}

// What a block is made of: its author and committer (none: unsigned, no committer), its
// node rows, a recorded payload hash that is wrong, and a salt that sets it apart.
struct Make {
  const utils::BlsSign* author = nullptr;
  const utils::BlsSign* committer = nullptr;
  int rows = 0;
  bool badHash = false;
  // The salt goes into both the timestamp and the row DIDs, so two blocks on one parent get
  // different hashes even when they have the same author, committer and row count.
  uint32_t salt = 0;
};

// Fixture for the judgement tests. Blocks are made on a chain whose tip is at height 20, so a
// rival on the tip has height 21, its signers are drawn at 17 and its payload has label 20. Tests
// call s->SplitJudge where the memo matters and service::splitJudgeNow to judge directly, then
// read the outcome from the log and the contest file.
class SplitJudge : public orgtest::OrgChain {
 protected:
  // The service judges its splits itself.
  std::shared_ptr<service::ForkJudgement> Fork() override { return nullptr; }

  // The queue drawn at height d, in its order: callers take the front entry as the centre. The
  // result is dereferenced at once, so call this only while draws can succeed.
  blockchain::DIDList Drawn(uint32_t d) {
    return *blockchain::ChooseNewNode(*s->chain, d, blockchain::ROUsage::kWorkerQueue);
  }
  // A colleague drawn to sign at h and standing in the organizers' row of its label.
  const utils::BlsSign& Good(uint32_t h) {
    // The two rows come from different heights. For h = 21 the signers are those drawn at 17,
    // while the organizers' row is that of label 20, the payload that block 21 carries. A key in
    // both can serve as author and committer at once.
    const blockchain::DIDList signers = Drawn(blockchain::signerDrawAt(h));
    for (const auto& k : colleagues) {
      if (std::ranges::find(signers, k->DID()) != signers.end() && orgtest::RowHolds(*s, h - 1, k->DID())) {
        return *k;
      }
    }
    // A non-fatal failure, because a function that returns a reference cannot use ASSERT. The test
    // is marked failed and goes on with the first colleague.
    ADD_FAILURE() << "no colleague signs and organizes at " << h;
    return *colleagues[0];
  }
  BlockPtr At(uint32_t h) { return blockchain::Read_Height(*s->chain, h); }

  // Builds an active block from the inside out: rows, committer signature, payload hash, then
  // header and author signature. Each later step covers what the earlier ones set, so a change to
  // this order would leave a stale hash or signature. A null committer or author leaves its fields
  // unset.
  BlockPtr Active(const Block& parent, const Make& m) {
    const uint32_t h = parent.Head().Height + 1;
    auto b = std::make_shared<Block>();
    b->Header->Type = 1;
    b->Header->Height = h;
    // Nanoseconds: 60 seconds after the parent plus the salt, so salt 3 gives a stamp
    // 60,000,000,003 ns later.
    b->Header->Timestamp = parent.Head().Timestamp + 60'000'000'000 + m.salt;
    b->Header->PrevHash = blockchain::BlockHash(parent);
    b->Payload = std::make_shared<blockchain::Payload>();
    blockchain::Payload& p = *b->Payload;
    p.Height = h - 1;
    for (int i = 0; i < m.rows; ++i) {
      // Salts keep the rows of different blocks apart: row 1 of salt 2 is DID 7201, row 1 of salt
      // 3 is DID 7301. The ranges stay disjoint up to 100 rows a block.
      p.Nodes.push_back(blockchain::handletest::Row(blockchain::handletest::DID(7000 + 100 * m.salt + i), h));
      p.Attrs.push_back(blockchain::Attr::REGISTRATION);
    }
    if (m.committer != nullptr) {
      p.CommitterID = m.committer->DID();
      p.CommitterSig = *m.committer->Sign(View(*blockchain::OrgDigest(&p)));
    }
    p.Hash = *blockchain::PayloadHash(p);
    // Spoiled after the hash was computed, so the content stays sound and just the recorded value
    // is wrong. Mismatch can then recompute the right one.
    if (m.badHash) p.Hash[0] ^= 0xff;
    b->Header->CommitterID = p.CommitterID;
    if (m.author != nullptr) {
      // The author must be named before signing, since the signature is over the header's hash.
      b->Header->NodeID = m.author->DID();
      b->Signature = *m.author->Sign(View(blockchain::BlockHash(*b->Header)));
    }
    return b;
  }
  // A floor block by `author`.
  static BlockPtr WithAuthor(const Block& parent, const std::string& author, uint32_t salt) {
    // The author is replaced after the block is built and no signature is added: the cases expect
    // a floor block to be judged by the name it carries.
    BlockPtr b = blockchain::handletest::Passive(parent, salt);
    b->Header->NodeID = author;
    return b;
  }
  // The own check's reason for a block recording a wrong payload hash.
  static std::string Mismatch(const Block& b) {
    return "payload hash mismatch (recorded " + service::hex8(b.Payload->Hash) + ", computed " +
           service::hex8(*blockchain::PayloadHash(*b.Payload)) + ")";
  }
  // The file appears with the first recorded contest, so the tests take its absence as proof that
  // nothing was recorded.
  std::string Contests() const { return home.state() + "/contests.txt"; }

  // A fresh key that the fixture's chain does not know, hence neither drawn as a signer nor
  // standing in an organizers' row.
  utils::BlsSign stranger{utils::NewBlsKeyPair()};
  servicetest::LogLines log;
};

// Checks the three findings on single blocks: signer, committer and own check. "?" means not
// judged: a wrong payload hash leaves signer and committer open, and a block with no payload to
// judge leaves the committer open while its own check still reads "ok".
TEST_F(SplitJudge, EvidenceNamesWhatFailsOfEachBlock) {
  constexpr uint32_t kH = 21;  // signers drawn at 17, organizers of label 20
  const BlockPtr tip = s->Latest();
  const utils::BlsSign& good = Good(kH);
  const std::string centre = Drawn(17).front();
  const std::string who = utils::Short(stranger.DID());
  BlockPtr unsigned_ = Active(*tip, {&good, &good});
  unsigned_->Signature.reset();
  const BlockPtr bad = Active(*tip, {&good, &good, 1, true});
  // Heights 2 and 3 are signed from the draw at 0, which holds the genesis node alone.
  BlockPtr atTwo = Active(*At(1), {});
  atTwo->Header->NodeID = blockchain::Genesis_NodeID();
  atTwo->Signature = brova::Bytes{0x01};
  BlockPtr atThree = Active(*At(2), {&stranger, &stranger});
  // Works on a copy and drops just its header. The payload is still there, yet the expected signer
  // text is "no payload", the same as for a missing block.
  auto headless = std::make_shared<Block>(*Active(*tip, {&good, &good}));
  headless->Header.reset();

  struct Case {
    std::string name;
    BlockPtr b;
    std::string signer, comp, self;
  };
  const Case cases[] = {
      {"drawn author, committer in the row", Active(*tip, {&good, &good, 2}), "ok", "ok", "ok"},
      {"author not drawn", Active(*tip, {&stranger, &good}), who + " not in the signers drawn at H_17", "ok", "ok"},
      {"no signature", unsigned_, "unsigned", "ok", "ok"},
      {"committer outside the row", Active(*tip, {&good, &stranger, 1}), "ok",
       who + " not in the organizers' row of payload H_20", "ok"},
      {"floor block by the centre", WithAuthor(*tip, centre, 0), "ok", "ok", "ok"},
      {"floor block by another", WithAuthor(*tip, stranger.DID(), 0),
       "floor names " + who + ", not the WQ[0] center " + utils::Short(centre) + " drawn at H_17",
       "ok", "ok"},
      {"wrong payload hash", bad, "?", "?", Mismatch(*bad)},
      {"height 2, drawn at 0", atTwo, "ok", "ok", "ok"},
      {"height 3, drawn at 0; a bare committer is still checked", atThree,
       who + " not in the signers drawn at H_0", who + " not in the organizers' row of payload H_2", "ok"},
      {"no block", nullptr, "no payload", "?", "ok"},
      {"no header", headless, "no payload", "?", "ok"},
      {"the genesis block", s->genesis, "no payload", "?", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const service::wqEvidence e = service::evidenceOf(*s, c.b);
    EXPECT_EQ(e.signer, c.signer);
    EXPECT_EQ(e.comp, c.comp);
    EXPECT_EQ(e.self, c.self);
    // The summary flag needs all three findings to be "ok", so a "?" counts against a block just
    // as a named failure does.
    EXPECT_EQ(e.ok, c.signer == "ok" && c.comp == "ok" && c.self == "ok");
    EXPECT_EQ(e.organizerN, 0);
  }
}

// Pins the order of the deciding steps. The rivals that must lose (badTheirs, notDrawn2, outsider)
// carry more rows than the block they face, so the score would favour them. They are kept out
// because the own check and the evidence come before beauty, which decides just the last case, 1
// row against 0.
TEST_F(SplitJudge, TheOwnCheckThenTheEvidenceThenBeautyDecide) {
  const BlockPtr tip = s->Latest();
  const utils::BlsSign& good = Good(21);
  const BlockPtr fine = Active(*tip, {&good, &good, 0, false, 1});
  const BlockPtr badOurs = Active(*tip, {&good, &good, 0, true, 2});
  const BlockPtr badTheirs = Active(*tip, {&good, &good, 1, true, 3});
  const BlockPtr notDrawn = Active(*tip, {&stranger, &good, 0, false, 4});
  const BlockPtr notDrawn2 = Active(*tip, {&stranger, &good, 2, false, 5});
  const BlockPtr outsider = Active(*tip, {&good, &stranger, 1, false, 6});
  const BlockPtr richer = Active(*tip, {&good, &good, 1, false, 7});

  struct Case {
    std::string name;
    BlockPtr ours, theirs;
    bool win;
    std::string why;
  };
  const Case cases[] = {
      {"theirs records a wrong payload hash", fine, badTheirs, false,
       "theirs fails its own check: " + Mismatch(*badTheirs)},
      {"ours records a wrong payload hash", badOurs, fine, true,
       "ours fails its own check: " + Mismatch(*badOurs)},
      {"both fail their own check", badOurs, badTheirs, false,
       "both fail their own checks (ours: " + Mismatch(*badOurs) + "; theirs: " + Mismatch(*badTheirs) + ")"},
      {"ours' author was not drawn", notDrawn, fine, true, "evidence"},
      {"theirs' committer is outside the row", fine, outsider, false, "evidence"},
      {"both fail judgeable evidence", notDrawn, notDrawn2, false,
       "theirs fails its WQ evidence: never a winner"},
      {"both pass: beauty", fine, richer, true, "both evidence ok: beauty order (score)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gathers lines over the whole test, so each case counts from where the last one
    // ended. No pair repeats, so the memo answers none of them and each judgement adds one line.
    const size_t before = log.With("_EVIDENCE_").size();
    EXPECT_EQ(s->SplitJudge(c.ours, c.theirs), c.win);
    const std::vector<std::string> lines = log.With("_EVIDENCE_");
    ASSERT_EQ(lines.size(), before + 1);
    // A prefix is compared because a failed own check adds a "| self ours ..., theirs ..." part
    // after the reason.
    EXPECT_TRUE(Verdict(lines.back()).starts_with((c.win ? "theirs (switch) (" : "ours (kept) (") + c.why + ")"))
        << lines.back();
  }
  // None of them lay below the tip: no contest.
  EXPECT_FALSE(std::filesystem::exists(Contests()));
}

// Compares the whole line, character for character. Theirs has two rows and score 2 against 0 for
// our floor block, but its wrong payload hash decides first, so ours is kept and their signer and
// committer stay "?". Comparing with a vector of one also proves that a single line was written.
TEST_F(SplitJudge, TheEvidenceLineShowsBothBlocks) {
  const BlockPtr tip = s->Latest();
  const BlockPtr ours = WithAuthor(*tip, Drawn(17).front(), 0);
  const utils::BlsSign& good = Good(21);
  const BlockPtr theirs = Active(*tip, {&good, &good, 2, true});
  EXPECT_FALSE(service::splitJudgeNow(*s, ours, theirs));
  const std::string m = Mismatch(*theirs);
  const std::string want =
      "_EVIDENCE_ H:21 on " + service::hex8(ours->Head().PrevHash) + ": ours " +
      service::hex8(blockchain::BlockHash(*ours)) + " signer ok, committer ok (0) score 0 | theirs " +
      service::hex8(blockchain::BlockHash(*theirs)) + " signer ?, committer ? (0) score 2 → ours (kept) " +
      "(theirs fails its own check: " + m + ") | self ours ok, theirs " + m;
  EXPECT_EQ(log.With("_EVIDENCE_"), std::vector<std::string>{want});
}

TEST_F(SplitJudge, AFailedDrawLeavesTheirFloorBlockToBeautyUnmemoised) {
  const BlockPtr tip = s->Latest();
  // Both blocks are made before the draws are switched off, because Good and Drawn need working
  // draws.
  const BlockPtr ours = Active(*tip, {&stranger, &Good(21)});
  const BlockPtr theirs = WithAuthor(*tip, Drawn(17).front(), 0);
  // Without a database and with nobody to ask, every draw fails.
  struct NoDraws {
    // The flag is global, so it is reset in a destructor: a failing ASSERT leaves the test early
    // and would otherwise pass the switched-off state on to later tests.
    NoDraws() { blockchain::NoDB.store(true); }
    ~NoDraws() { blockchain::NoDB.store(false); }
  } noDraws;
  const service::wqEvidence et = service::evidenceOf(*s, theirs);
  EXPECT_EQ(et.signer, "?");
  EXPECT_EQ(et.comp, "ok");
  EXPECT_TRUE(service::evidenceOf(*s, ours).signer.starts_with("draw failed: ")) << service::evidenceOf(*s, ours).signer;
  // The second round shows that nothing was remembered: it writes its own line again. A failed
  // draw says nothing about the blocks, so the reason is the beauty order and not "never a
  // winner", as it is when both fail evidence that could be judged.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(s->SplitJudge(ours, theirs));
    const std::vector<std::string> lines = log.With("_EVIDENCE_");
    ASSERT_EQ(lines.size(), size_t(i + 1));
    EXPECT_EQ(Verdict(lines.back()),
              brova::Sprintf("ours (kept) (both evidence failed: beauty order (%s))",
                             blockchain::BeautyStep(*ours, *theirs)));
  }
  EXPECT_EQ(s->splits.size(), 0u);
}

TEST_F(SplitJudge, AJudgedPairAnswersFromTheMemo) {
  const BlockPtr tip = s->Latest();
  const BlockPtr ours = Active(*tip, {&Good(21), &Good(21), 0, false, 1});
  const BlockPtr theirs = Active(*tip, {&stranger, &Good(21), 0, false, 2});
  // The second call must give the same answer without writing a second evidence line. The line
  // count is how these tests tell a memo hit from a fresh judgement.
  EXPECT_FALSE(s->SplitJudge(ours, theirs));
  EXPECT_FALSE(s->SplitJudge(ours, theirs));
  EXPECT_EQ(log.With("_EVIDENCE_").size(), 1u);
  // The key is ordered: the reverse pair is judged afresh.
  EXPECT_TRUE(s->SplitJudge(theirs, ours));
  EXPECT_EQ(log.With("_EVIDENCE_").size(), 2u);
  EXPECT_TRUE(s->SplitJudge(theirs, ours));
  EXPECT_EQ(log.With("_EVIDENCE_").size(), 2u);
  // A missing block is judged afresh every time, and loses.
  for (size_t i = 3; i <= 4; ++i) {
    EXPECT_FALSE(s->SplitJudge(ours, nullptr));
    const std::vector<std::string> lines = log.With("_EVIDENCE_");
    ASSERT_EQ(lines.size(), i);
    // A missing block is shown with the hash of a default header. Two lines exist before this
    // loop, so its rounds expect three and four in total.
    const std::string none = service::hex8(blockchain::BlockHash(blockchain::BlockHeader{}));
    EXPECT_TRUE(lines.back().ends_with("| theirs " + none +
                                       " signer no payload, committer ? (0) score 0 → ours (kept) (evidence)"))
        << lines.back();
  }
  // The two entries are the ordered pairs (ours, theirs) and (theirs, ours). The judgements
  // against a missing block left none.
  EXPECT_EQ(s->splits.size(), 2u);
}

TEST(SplitMemo, AStoreFourHeightsUpForgetsTheEntry) {
  // A bare header is enough here: height and salt make the blocks differ, and no chain or service
  // is needed.
  const auto at = [](uint32_t h, uint32_t salt) {
    Block b;
    b.Header->Height = h;
    b.Header->Timestamp = salt;
    return b;
  };
  service::Splits memo;
  memo.splitKeep(at(10, 1), at(10, 2), true);
  memo.splitKeep(at(13, 1), at(13, 2), false);
  // The pair returned is the verdict, then whether the entry is known. Storing height 13 keeps
  // height 10, which is three below; storing 14 drops it, as 14 - 10 = 4, and keeps 13. An entry
  // known with verdict false reads (false, true), a forgotten one (false, false).
  EXPECT_EQ(memo.splitKnown(at(10, 1), at(10, 2)), std::make_pair(true, true));
  EXPECT_EQ(memo.splitKnown(at(10, 2), at(10, 1)), std::make_pair(false, false));
  memo.splitKeep(at(14, 1), at(14, 2), true);
  EXPECT_EQ(memo.splitKnown(at(10, 1), at(10, 2)), std::make_pair(false, false));
  EXPECT_EQ(memo.splitKnown(at(13, 1), at(13, 2)), std::make_pair(false, true));
  EXPECT_EQ(memo.size(), 2u);
}

// A block on At(19) has height 20, the tip's own, while one on At(18) has height 19 and lies below
// it. In both cases theirs wins on evidence, so the height alone makes the difference.
TEST_F(SplitJudge, OnlyASwitchBelowTheTipIsRecorded) {
  // Theirs wins at the tip's height: no record.
  const BlockPtr atTip = Active(*At(19), {&stranger, &Good(20), 0, false, 1});
  EXPECT_TRUE(service::splitJudgeNow(*s, atTip, Active(*At(19), {&Good(20), &Good(20), 0, false, 2})));
  EXPECT_FALSE(std::filesystem::exists(Contests()));
  // Below the tip: one record with the line's reason and the beauty step.
  const BlockPtr ours = Active(*At(18), {&stranger, &Good(19), 0, false, 1});
  const BlockPtr theirs = Active(*At(18), {&Good(19), &Good(19), 0, false, 2});
  EXPECT_TRUE(service::splitJudgeNow(*s, ours, theirs));
  const std::vector<std::string> lines = FileLines(Contests());
  ASSERT_FALSE(lines.empty());
  const std::vector<std::string> evidence = log.With("_EVIDENCE_");
  // One line for each of the two judgements: the switch at the tip was logged too, though it left
  // no contest record.
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(Verdict(evidence.back()), "theirs (switch) (evidence)");
  EXPECT_TRUE(lines[0].starts_with("CONTEST ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(brova::Sprintf(" H 19 parent %s | ours %s | theirs %s | step %s | evidence | won theirs (switch)",
                                                brova::HexEncode(ours->Head().PrevHash.ToB()),
                                                brova::HexEncode(blockchain::BlockHash(*ours).ToB()),
                                                brova::HexEncode(blockchain::BlockHash(*theirs).ToB()),
                                                blockchain::BeautyStep(*ours, *theirs))))
      << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("SIG H 19 ")) << lines[i];
}

// ProcessBlock on its own task: a self-deadlock on the chain's locks would never return.
brova::Error Bounded(std::function<brova::Error()> fn) {
  // Shared between the caller and the thread, so the promise lives until both are done with it.
  auto done = std::make_shared<std::promise<brova::Error>>();
  std::future<brova::Error> result = done->get_future();
  // Detached, so that a call that never returns cannot hold up the time limit below, as joining
  // the thread would.
  std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::cerr << "ProcessBlock did not return: the judgement blocks on the chain's locks\n";
    // Returning is no option here: the stuck thread still uses the test's locals, which its
    // function captured by reference. Ending the process also keeps the run from hanging.
    std::abort();
  }
  return result.get();
}

TEST_F(SplitJudge, ForkChoiceKeepsAPrettierRivalWithoutEvidence) {
  const BlockPtr parent = s->Latest();
  const BlockPtr ours = Active(*parent, {&Good(21), &Good(21), 0, false, 1});
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, ours));
  // A second block buries ours, so the rival meets it at 21 while the tip is at 22 and fork choice
  // has to judge a split below the tip.
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s)));
  const BlockPtr rival = Active(*parent, {&stranger, &Good(21), 2, false, 2});
  // Makes sure the case tests what it should: by beauty alone the rival, with two rows against
  // none, would win. Keeping ours must therefore come from the evidence, as its author was not
  // drawn.
  ASSERT_TRUE(blockchain::GlobalBetter(*rival, *ours));
  const brova::Error err = Bounded([&] { return blockchain::ProcessBlock(*s->chain, rival); });
  // The refusal uses the beauty error even though the evidence decided, and the "_BEAUTY_" line
  // likewise reports the judgement's verdict.
  EXPECT_TRUE(err.Is(blockchain::ErrOursMoreBeautiful())) << err.Message();
  EXPECT_EQ(s->GetLatestBlockHeight(), 22u);
  const std::vector<std::string> beauty = log.With("_BEAUTY_ H:21 split on");
  ASSERT_EQ(beauty.size(), 1u);
  EXPECT_TRUE(beauty[0].ends_with("→ ours (kept)")) << beauty[0];
  EXPECT_EQ(Verdict(log.With("_EVIDENCE_").back()), "ours (kept) (evidence)");
  EXPECT_FALSE(std::filesystem::exists(Contests()));
}

// The reverse case: neither block has rows, but our author was not drawn and the rival's was, so
// the evidence calls for the switch.
TEST_F(SplitJudge, ForkChoiceSwitchesToARivalWithEvidence) {
  const BlockPtr parent = s->Latest();
  const BlockPtr ours = Active(*parent, {&stranger, &Good(21), 0, false, 1});
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, ours));
  ASSERT_TRUE(blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s)));
  const BlockPtr rival = Active(*parent, {&Good(21), &Good(21), 0, false, 2});
  const brova::Error err = Bounded([&] { return blockchain::ProcessBlock(*s->chain, rival); });
  EXPECT_FALSE(err) << err.Message();
  // Blocks 21 and 22 are gone and the chain stands at the common parent: the call makes room for
  // the rival but does not append it.
  EXPECT_EQ(s->GetLatestBlockHeight(), 20u);
  const std::vector<std::string> beauty = log.With("_BEAUTY_ H:21 split on");
  ASSERT_EQ(beauty.size(), 1u);
  EXPECT_TRUE(beauty[0].ends_with("→ theirs (switch)")) << beauty[0];
  const std::vector<std::string> lines = FileLines(Contests());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with("| evidence | won theirs (switch)")) << lines[0];
}

}  // namespace
