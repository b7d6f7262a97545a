// Organizer signatures on a real chain with real keys: the colleague's DDSIG through every
// check with its exact lines, the window around the tip, the pool's first-entry rule, the
// drop and lateness statistics, the carried block, the own frame, and the proofs that leave
// the pool for a clock block, for the chain's proof view and for the node's pay claims.
#include "service/round/organizer_sigs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/organizer_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attend;
using servicetest::LogLines;
using service::OrganizerSig;
using utils::Short;

// Proofs compared by their JSON.
std::string J(const std::vector<Attend>& v) { return brova::json::Encode(v); }

class OrgSigs : public orgtest::OrgChain {
 protected:
  // A's record for h as a colleague signs it, built `ms` before now.
  OrganizerSig Record(const utils::BlsSign& k, uint32_t h, int64_t ms = 7) {
    OrganizerSig r;
    r.Height = h;
    r.Signer = k.DID();
    r.HC = HCOf(h);
    r.Sig = SignDD(k, h, r.HC);
    r.Sent = clock.UnixNano() - ms * 1'000'000;
    return r;
  }
  bool Handle(const OrganizerSig& r) { return service::handleDDSig(*s, r, clock.Now()); }
  // A record the window refuses before anything else is looked at.
  static OrganizerSig Far(uint32_t h) {
    OrganizerSig r;
    r.Height = h;
    r.Signer = "x";
    return r;
  }
};

TEST_F(OrgSigs, AColleaguesRecordIsKeptInsideTheWindowOnly) {
  struct Case {
    uint32_t h;
    bool kept;
  };
  for (const Case c : {Case{kTip - 4, false}, Case{kTip - 3, true}, Case{kTip, true},
                       Case{kTip + 5, true}, Case{kTip + 6, false}}) {
    SCOPED_TRACE(c.h);
    const utils::BlsSign& a = One(c.h);
    LogLines log;
    EXPECT_EQ(Handle(Record(a, c.h)), c.kept);
    EXPECT_EQ(s->orgSigs.get(c.h, a.DID()).has_value(), c.kept);
    const std::string kept = brova::Sprintf(
        "_DDSIG_ H:%d colleague %s kept, received 7 ms after it was signed", c.h, Short(a.DID()));
    EXPECT_EQ(log.With(kept).size(), c.kept ? 1u : 0u);
    EXPECT_EQ(log.Has(brova::Sprintf("_DD_ H:%d drop window (first", c.h)), !c.kept);
    // A kept record notes its signer online and as an arrival of the height's pulse.
    if (c.kept) {
      EXPECT_EQ(Online(c.h), std::set<std::string>{a.DID()});
      EXPECT_EQ(Pulse(), std::vector<std::string>{PulseOf(c.h, 1, RowLen(c.h))});
    } else {
      EXPECT_TRUE(Online(c.h).empty());
      EXPECT_TRUE(Pulse().empty());
    }
    EXPECT_EQ(Cached(), 0u);
    EXPECT_EQ(Offered(), 0);
    EXPECT_TRUE(HandedTo().empty());
  }
}

TEST_F(OrgSigs, EachRefusalHasItsLineAndItsClass) {
  const uint32_t h = kTip;
  const utils::BlsSign outsider(utils::NewBlsKeyPair());
  const utils::BlsSign& b = One(h);
  common::Hash other = HCOf(h);
  other[0] ^= 0xff;
  OrganizerSig foreign = Record(outsider, h);
  OrganizerSig digest = Record(b, h);
  digest.HC = other;
  digest.Sig = SignDD(b, h, other);
  OrganizerSig forged = Record(b, h);
  forged.Sig = SignDD(outsider, h, forged.HC);  // another's signature under b's name
  const common::Hash hc = HCOf(h);
  struct Case {
    const char* what;
    OrganizerSig r;
    std::string line;
    const char* cls;
  } cases[] = {
      {"not in the row", foreign,
       brova::Sprintf("[DD] H_%d: %s not in the dd row (<nil>) — dropped", h, Short(outsider.DID())),
       "row"},
      {"another digest", digest,
       brova::Sprintf("[DD] H_%d: %s signed digest %x, this chain's is %x — dropped", h,
                      Short(b.DID()), brova::ByteView(other.data(), 3), brova::ByteView(hc.data(), 3)),
       "digest"},
      {"bad signature", forged, brova::Sprintf("[DD] H_%d: %s bad signature — dropped", h, Short(b.DID())),
       "sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    EXPECT_FALSE(Handle(c.r));
    EXPECT_EQ(log.With(c.line).size(), 1u) << log.All();
    EXPECT_TRUE(log.Has(brova::Sprintf("_DD_ H:%d drop %s (first at this height; the rest counted)", h,
                                       c.cls)));
    EXPECT_FALSE(s->orgSigs.get(h, c.r.Signer));
    EXPECT_TRUE(Online(h).empty());
    EXPECT_TRUE(Pulse().empty());
    EXPECT_EQ(Cached(), 0u);
    EXPECT_EQ(Offered(), 0);
    EXPECT_TRUE(HandedTo().empty());
  }
}

TEST_F(OrgSigs, ASecondRecordChangesNothingButStillNotesOnlineAndAPulse) {
  const utils::BlsSign& a = One(kTip);
  const OrganizerSig first = Record(a, kTip, 3);
  OrganizerSig second = Record(a, kTip, 40);
  ASSERT_TRUE(Handle(first));
  ASSERT_EQ(Online(kTip), std::set<std::string>{a.DID()});
  ForgetOnline();
  LogLines log;
  EXPECT_TRUE(Handle(second));
  EXPECT_EQ(s->orgSigs.get(kTip, a.DID())->Sig, first.Sig);
  EXPECT_EQ(s->orgSigs.size(), 1u);
  // Noted online again; the pulse takes one arrival per signer, so it still holds one.
  EXPECT_EQ(Online(kTip), std::set<std::string>{a.DID()});
  EXPECT_EQ(Pulse(), std::vector<std::string>{PulseOf(kTip, 1, RowLen(kTip))});
  // Only the first is a lateness value. The summary comes once, at this prune or at one of the
  // service's own tasks before it; the second record adds no line of its own.
  s->orgSigs.prune(kTip);
  const std::string summary = brova::Sprintf(
      "_DDSIG_ H:%d colleague-sigS received 1/%d, late min 3 ms median 3 ms max 3 ms", kTip,
      RowLen(kTip));
  EXPECT_EQ(log.With(summary).size(), 1u) << log.All();
  EXPECT_EQ(log.With("_DDSIG_").size(), 1u) << log.All();
}

TEST_F(OrgSigs, DropsAreLoggedOncePerHeightAndSummedAtThePrune) {
  LogLines log;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Handle(Far(100)));
  EXPECT_EQ(log.With("_DD_ H:100 drop window (first at this height; the rest counted)").size(), 1u);
  EXPECT_FALSE(log.Has("_DD_ drops"));
  s->orgSigs.prune(kTip);
  EXPECT_EQ(log.With("_DD_ drops 100|window ×10").size(), 1u);
  // The statistics start again after the prune.
  LogLines after;
  EXPECT_FALSE(Handle(Far(100)));
  EXPECT_TRUE(after.Has("_DD_ H:100 drop window (first"));
}

TEST_F(OrgSigs, SenderPickedHeightsDoNotGrowTheDropTable) {
  LogLines log;
  for (uint32_t h = 1000; h < 1000 + service::kDDDropKeys + 50; ++h) Handle(Far(h));
  EXPECT_EQ(log.With("drop window (first").size(), service::kDDDropKeys);
  s->orgSigs.dropsFlush();
  EXPECT_EQ(log.With("_DD_ drops ").size(), service::kDDDropKeys + 1);
  EXPECT_TRUE(log.Has("_DD_ drops *|window ×50"));
}

TEST(OrgLateness, MinMedianAndMaxOfEachHeight) {
  struct Case {
    std::vector<int64_t> ms;
    std::string line;
  } cases[] = {
      {{5, 1, 9}, "_DDSIG_ H:7 colleague-sigS received 3/4, late min 1 ms median 5 ms max 9 ms"},
      {{1, 2, 3, 4}, "_DDSIG_ H:7 colleague-sigS received 4/4, late min 1 ms median 3 ms max 4 ms"},
  };
  for (const Case& c : cases) {
    service::OrganizerSigs pool;
    for (int64_t v : c.ms) pool.lateAdd(7, 4, v);
    LogLines log;
    pool.lateFlush();
    EXPECT_EQ(log.With(c.line).size(), 1u) << log.All();
    LogLines again;
    pool.lateFlush();
    EXPECT_FALSE(again.Has("colleague-sigS"));
  }
}

TEST_F(OrgSigs, TheCarriedBlockIsLookedAtFromColleaguesNearTheTipOnly) {
  const auto withBlock = [&](uint32_t h, uint32_t blockH) {
    const utils::BlsSign& k = One(h);
    OrganizerSig r = Record(k, h);
    const blockchain::Block blk = blockchain::hometest::BlockAt(blockH, k.DID());
    r.Blk = blockchain::BlockToBytes(&blk);
    return r;
  };
  OrganizerSig garbage = Record(One(kTip), kTip);
  garbage.Blk = {1, 2, 3};
  struct Case {
    const char* what;
    OrganizerSig r;
    bool cached;
  } cases[] = {
      {"at the tip", withBlock(kTip, kTip), true},
      {"tip - 2", withBlock(kTip - 2, kTip - 2), true},
      {"tip + 5", withBlock(kTip + 5, kTip + 5), true},
      {"tip - 3", withBlock(kTip - 3, kTip - 3), false},
      {"another height", withBlock(kTip + 1, kTip), false},
      {"not a block", garbage, false},
  };
  // A block looked at is kept in the rival cache and offered to the cell.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t cached = Cached();
    const int64_t offered = Offered();
    EXPECT_TRUE(Handle(c.r));
    EXPECT_EQ(Cached() - cached, c.cached ? 1u : 0u);
    EXPECT_EQ(Offered() - offered, c.cached ? 1 : 0);
  }
}

TEST_F(OrgSigs, TheOwnFrameIsAValidRecordOfTheTipWithItsBlock) {
  LogLines log;
  const blockchain::BlockPtr tip = s->Latest();
  std::optional<service::OrgFrame> f = service::organizerSigFrame(*s, tip);
  ASSERT_TRUE(f);
  EXPECT_TRUE(log.Has(brova::Sprintf("_DDSIG_ H:%d sent by %s", kTip, Short(self))));
  auto env = service::net::decodeEnvelope(f->raw);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "DDSIG");
  EXPECT_EQ(env->Height, kTip);
  auto r = brova::json::Decode<OrganizerSig>(env->Data.text());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signer, self);
  EXPECT_EQ(r->HC, HCOf(kTip));
  EXPECT_EQ(r->Sent, clock.UnixNano());
  EXPECT_EQ(blockchain::BlockHash(*blockchain::BlockFromBytes(r->Blk)), blockchain::BlockHash(*tip));
  ASSERT_TRUE(s->orgSigs.get(kTip, self));
  EXPECT_EQ(s->orgSigs.get(kTip, self)->Sig, r->Sig);
  EXPECT_EQ(Online(kTip), std::set<std::string>{self});
  EXPECT_TRUE(Pulse().empty());
  // Our own record back from a relay passes when the chain's row holds the node (the
  // fixture sets row 2 of the queue, the row is the draw's), with no lateness, pulse or block.
  ForgetOnline();
  EXPECT_EQ(Handle(*r), SelfIn(kTip));
  EXPECT_EQ(Online(kTip), SelfIn(kTip) ? std::set<std::string>{self} : std::set<std::string>{});
  EXPECT_TRUE(Pulse().empty());
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(Offered(), 0);
  EXPECT_TRUE(HandedTo().empty());

  // No frame off the organizer row.
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue[2] = blockchain::Pairs({colleagues[0]->DID()});
  }
  EXPECT_FALSE(service::organizerSigFrame(*s, tip));
  EXPECT_FALSE(service::organizerSigFrame(*s, nullptr));
}

TEST_F(OrgSigs, ProofsForAClockBlock) {
  for (uint32_t target : {0u, 1u, 2u}) {
    LogLines log;
    EXPECT_TRUE(service::orgProofs(*s, target).empty());
    EXPECT_FALSE(log.Has("_DDC_"));
  }
  // A height of the window whose row holds the node and three colleagues.
  uint32_t h = kTip - 3;
  while (h <= kTip + 5 && !(SelfIn(h) && In(h).size() >= 3)) ++h;
  ASSERT_LE(h, kTip + 5) << "no row near the tip holds the node and three colleagues";
  const uint32_t target = h + 2;
  const utils::BlsSign &a = *In(h)[0], &b = *In(h)[1], &c = *In(h)[2];
  ASSERT_TRUE(Handle(Record(a, h)));
  common::Hash other = HCOf(h);
  other[1] ^= 1;
  ASSERT_TRUE(s->orgSigs.put(h, b.DID(), SignDD(b, h, other), other));  // another chain's
  ASSERT_TRUE(s->orgSigs.put(h, c.DID(), SignDD(a, h, HCOf(h)), HCOf(h)));  // not C's
  LogLines log;
  const size_t pool = s->orgSigs.size() + 1;  // with the own one added now
  std::vector<Attend> got = service::orgProofs(*s, target);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(J(got), J(blockchain::SortedProofs(
                       std::vector<Attend>{*s->orgSigs.get(h, a.DID()), *s->orgSigs.get(h, self)})));
  EXPECT_EQ(blockchain::VerifyProofs(*s->chain, h, {got[0], got[1]}).Message(), "");
  EXPECT_TRUE(log.Has(brova::Sprintf("_OWNDD_ H:%d %s added its own dd-sig over H_%d (its organizer "
                                     "turn missed)",
                                     target, Short(self), h)));
  EXPECT_TRUE(log.Has(brova::Sprintf("_DD_ H:%d drop commit-digest (first", h)));
  EXPECT_TRUE(log.Has(brova::Sprintf("_DD_ H:%d drop commit-sig (first", h)));
  EXPECT_TRUE(log.Has(brova::Sprintf("_DDC_ H:%d carried 2/%d organizer proofs (pool %d)", target,
                                     RowLen(h), pool)))
      << log.All();
  // The own signature is there now: no second "_OWNDD_".
  LogLines again;
  EXPECT_EQ(service::orgProofs(*s, target).size(), 2u);
  EXPECT_FALSE(again.Has("_OWNDD_"));
}

TEST_F(OrgSigs, HeldProofsFeedTheChainsProofViewAndOwnProofsThePayClaims) {
  const uint32_t h = kTip - 1;
  ASSERT_GE(In(h).size(), 2u);
  const utils::BlsSign &a = *In(h)[0], &b = *In(h)[1];
  ASSERT_TRUE(Handle(Record(b, h)));
  ASSERT_TRUE(Handle(Record(a, h)));
  ASSERT_TRUE(Handle(Record(One(h + 1), h + 1)));
  // The chain asks for height h + 3 and gets the row's entries of h, sorted.
  const std::optional<std::vector<Attend>> view = s->ProofView(h + 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(J(*view), J(blockchain::SortedProofs(std::vector<Attend>{
                           *s->orgSigs.get(h, a.DID()), *s->orgSigs.get(h, b.DID())})));
  EXPECT_TRUE(service::heldProofs(*s, h, {self}).empty());

  for (uint32_t at : {kTip - 3, kTip - 2, kTip, kTip + 1}) {
    ASSERT_TRUE(service::addOwnOrgSig(*s, at + 2, {self}, at, HCOf(at)));
  }
  struct Case {
    uint32_t from, to;
    std::vector<uint32_t> heights;
  };
  for (const Case& c : {Case{kTip, kTip + 3, {kTip - 3, kTip - 2, kTip}}, Case{kTip + 1, kTip + 1, {kTip - 2}},
                        Case{0, 10, {}}, Case{kTip + 4, 4'000'000'000u, {kTip + 1}}}) {
    SCOPED_TRACE(c.from);
    std::vector<uint32_t> got;
    for (const Attend& p : service::ownProofs(*s, self, c.from, c.to)) {
      EXPECT_EQ(p.DID, self);
      got.push_back(p.H);
    }
    EXPECT_EQ(got, c.heights);
  }
}

// What the next clock block carries (tip − 2) and the proof view reads (tip − 3) stays.
TEST_F(OrgSigs, ThePruneKeepsTheThreeHeightsBelowTheTip) {
  for (uint32_t h : {kTip - 4, kTip - 3, kTip - 2, kTip}) {
    ASSERT_TRUE(s->orgSigs.put(h, One(h).DID(), brova::Bytes{1}, HCOf(h)));
  }
  service::organizerPrune(*s, s->Latest());
  EXPECT_EQ(s->orgSigs.size(), 3u);
  EXPECT_FALSE(s->orgSigs.get(kTip - 4, One(kTip - 4).DID()));
  EXPECT_TRUE(s->orgSigs.get(kTip - 3, One(kTip - 3).DID()));
}

}  // namespace
