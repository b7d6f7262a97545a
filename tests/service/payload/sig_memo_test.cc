// The signature memo and the memoised checks on a real service whose chain holds registered
// full servers with real keys: one verification however many ask, verdict texts, the running
// entry that survives eviction, the organizer proofs of a clock block with their offer to the
// organizer signature pool, and a signed payload checked again once the tip moves.
// Verifications are counted by the pairings this process computes.
#include "service/payload/sig_memo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/rules_test_util.h"
#include "service/colq/remote_calls.h"
#include "service/net/consensus_records.h"
#include "service/service_test_util.h"
#include "service/payload/sig_checks.h"
#include "service/round/verification.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attend;
using blockchain::ClockBlock;
using service::Service;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }
brova::ByteView View(std::string_view s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The height a clock block announces: its proofs are of kCB − 3.
constexpr uint32_t kCB = 24;

class SigMemoTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, true);
    ASSERT_TRUE(s_);
    for (int i = 0; i < 4; ++i) {
      servers_.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      ASSERT_FALSE(blockchain::pkInsert(
          *s_->chain, rulestest::Row(servers_.back()->DID(), 0, true, rulestest::AddressOf(i + 1))));
    }
    brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s_->chain, kCB - 3 + 2);
    ASSERT_TRUE(row);
    for (auto& k : servers_) {
      if (std::ranges::find(*row, k->DID()) != row->end()) members_.push_back(k.get());
    }
    ASSERT_GE(members_.size(), 2u);
    hc_ = *blockchain::HCAt(*s_->chain, kCB - 3);
  }
  Attend Proof(const utils::BlsSign& k) const {
    Attend a;
    a.DID = k.DID();
    a.H = kCB - 3;
    a.HC = hc_;
    a.Sig = *k.Sign(View(blockchain::DDMessage(a.H, a.HC)));
    return a;
  }

  // An empty signed payload of the label whose row holds the members, as `signer` gives it,
  // stamped 5 and signed by `key`.
  service::FinalizedPayload Record(const utils::BlsSign& signer, const utils::BlsSign& key) {
    service::FinalizedPayload fp;
    fp.Payload = std::make_shared<blockchain::Payload>();
    fp.Payload->Height = kCB - 3 + 2;
    fp.Payload->Hash = *blockchain::PayloadHash(*fp.Payload);
    fp.PrevHash = s_->tipHash();
    fp.FinalizerNodeID = signer.DID();
    fp.Timestamp = 5;
    const blockchain::BlockHeader header = *blockchain::ActiveHeader(
        s_->tipH() + 1, *fp.Payload, fp.FinalizerNodeID, fp.Timestamp, fp.PrevHash);
    fp.Signature = *key.Sign(View(blockchain::BlockHash(header)));
    return fp;
  }

  // A clock block of height h by `author` carrying `proofs`, signed by `signer` (the author
  // when not given).
  static std::shared_ptr<ClockBlock> CB(uint32_t h, const utils::BlsSign& author,
                                        std::vector<Attend> proofs = {},
                                        const utils::BlsSign* signer = nullptr) {
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(h, author.DID()));
    cb->Header->NodeID = author.DID();
    cb->Header->Height = h;
    cb->Header->NewBlockHash = blockchain::BlockHash(*cb->NewBlock);
    cb->Header->Timestamp = blockchain::hometest::kStampBase;
    for (Attend& p : proofs) cb->Header->OrgSigs.emplace_back(std::move(p));
    cb->Signature = *(signer ? signer : &author)->Sign(View(*blockchain::BlockHash(*cb)));
    return cb;
  }

  // The organizer signatures the pool holds; emptied by Unpool.
  size_t Pooled() { return s_->orgSigs.size(); }
  void Unpool() { s_->orgSigs.prune(UINT32_MAX); }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Service> s_;
  std::vector<std::unique_ptr<utils::BlsSign>> servers_;
  std::vector<const utils::BlsSign*> members_;
  common::Hash hc_{};
};

TEST(MemoKey, LengthPrefixedPartsHashed) {
  // "ab" + "c" and "a" + "bc" differ; an empty part still counts its four length bytes.
  const std::array<brova::ByteView, 2> ab_c = {View("ab"), View("c")};
  const std::array<brova::ByteView, 2> a_bc = {View("a"), View("bc")};
  EXPECT_NE(service::memoKey(ab_c), service::memoKey(a_bc));
  const std::array<brova::ByteView, 2> withEmpty = {View("ab"), View("")};
  const std::string stream = std::string("\0\0\0\2ab\0\0\0\0", 10);
  EXPECT_EQ(service::memoKey(withEmpty), blockchain::Sha256(stream));
}

TEST_F(SigMemoTest, FiftyAskersOfOneNewClockBlockRunOneVerification) {
  const utils::BlsSign& author = *members_[0];
  const auto cb = CB(kCB, author);
  // What one verification costs.
  const uint64_t p0 = utils::PairingsDone();
  ASSERT_FALSE(utils::VerifyStrofPublic(author.DID(), View(*blockchain::BlockHash(*cb)), cb->Signature));
  const uint64_t one = utils::PairingsDone() - p0;
  ASSERT_GT(one, 0u);

  const uint64_t before = utils::PairingsDone();
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::atomic<int> ok{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 50; ++i) {
    askers.emplace_back([&] {
      start.wait();
      ok += service::cbSigOK(*s_, *cb) ? 1 : 0;
    });
  }
  go.set_value();
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(utils::PairingsDone() - before, one);

  // A forged copy is another key: checked once, false for every asker.
  auto forged = std::make_shared<ClockBlock>(*cb);
  forged->Signature = *members_[1]->Sign(View(*blockchain::BlockHash(*cb)));
  EXPECT_FALSE(service::cbSigOK(*s_, *forged));
  const uint64_t after = utils::PairingsDone();
  EXPECT_FALSE(service::cbSigOK(*s_, *forged));
  EXPECT_EQ(utils::PairingsDone(), after);
}

TEST_F(SigMemoTest, VerdictTextsAndEviction) {
  service::SigMemo& m = s_->sigMemo;
  const auto key = [](std::string_view name) {
    const std::array<brova::ByteView, 1> parts = {View(name)};
    return service::memoKey(parts);
  };
  // A failure without text is "invalid" for every asker; a failure's text is kept as it is.
  int runs = 0;
  const auto empty = [&] {
    ++runs;
    return brova::Error::New("");
  };
  EXPECT_EQ(m.memoDo(10, 10, empty, key("empty")).Message(), "invalid");
  EXPECT_EQ(m.memoDo(10, 10, empty, key("empty")).Message(), "invalid");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(m.memoDo(10, 10, [] { return brova::Error::New("bad sig"); }, key("bad")).Message(),
            "bad sig");

  // An entry whose check still runs survives an insertion far above it; it goes at a later
  // insertion once it has finished.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  std::thread slow([&] {
    EXPECT_FALSE(m.memoDo(11, 60, [&] {
      running.set_value();
      released.wait();
      return brova::Error();
    }, key("slow")));
  });
  running.get_future().wait();
  EXPECT_FALSE(m.memoDo(60, 60, [] { return brova::Error(); }, key("high")));
  EXPECT_EQ(m.size(), 2u);  // "slow" and "high"; the finished ones of height 10 went
  release.set_value();
  slow.join();
  EXPECT_FALSE(m.memoDo(61, 60, [] { return brova::Error(); }, key("higher")));
  EXPECT_EQ(m.size(), 2u);  // "high" and "higher"

  // 65 above the tip: checked every time, never kept.
  runs = 0;
  EXPECT_EQ(m.memoDo(60 + 65, 60, empty, key("far")).Message(), "invalid");
  EXPECT_EQ(m.memoDo(60 + 65, 60, empty, key("far")).Message(), "invalid");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(m.size(), 2u);
}

TEST_F(SigMemoTest, OrganizerProofsOfAClockBlock) {
  const utils::BlsSign& author = *members_[0];
  const utils::BlsSign& other = *members_[1];
  struct Case {
    std::string name;
    std::function<std::shared_ptr<ClockBlock>()> cb;
    bool ok;
    size_t pooled;
    bool verifies;  // any signature verification at all
  };
  const std::vector<Case> cases = {
      {"valid proofs and signature", [&] { return CB(kCB, author, {Proof(author), Proof(other)}); },
       true, 2, true},
      {"proofs at height 3",
       [&] {
         Attend p = Proof(author);
         p.H = 0;
         return CB(3, author, {p});
       },
       false, 0, false},
      {"author not among its proofs", [&] { return CB(kCB, author, {Proof(other)}); }, false, 0,
       true},
      {"valid proofs, wrong signature",
       [&] { return CB(kCB, author, {Proof(author), Proof(other)}, &other); }, false, 2, true},
      {"a proof signed by another key",
       [&] {
         Attend p = Proof(other);
         p.Sig = Proof(author).Sig;
         return CB(kCB, author, {Proof(author), p});
       },
       false, 0, true},
      {"carried block of another height",
       [&] {
         auto cb = CB(kCB, author, {Proof(author)});
         cb->NewBlock->Header->Height = kCB + 1;
         return cb;
       },
       false, 0, false},
      {"no signature",
       [&] {
         auto cb = CB(kCB, author, {Proof(author)});
         cb->Signature.clear();
         return cb;
       },
       false, 0, false},
  };
  for (const Case& c : cases) {
    Unpool();
    const auto cb = c.cb();
    const uint64_t before = utils::PairingsDone();
    EXPECT_EQ(service::cbSigOK(*s_, *cb), c.ok) << c.name;
    EXPECT_EQ(Pooled(), c.pooled) << c.name;
    EXPECT_EQ(utils::PairingsDone() > before, c.verifies) << c.name;
  }
  // The proofs are checked against the rows and offered on every call; the signatures are
  // verified once.
  Unpool();
  const auto cb = CB(kCB, author, {Proof(author)});
  EXPECT_TRUE(service::cbSigOK(*s_, *cb));
  EXPECT_EQ(Pooled(), 1u);
  Unpool();
  const uint64_t once = utils::PairingsDone();
  EXPECT_TRUE(service::cbSigOK(*s_, *cb));
  EXPECT_EQ(utils::PairingsDone(), once);
  EXPECT_EQ(Pooled(), 1u);
  // A proof whose challenge is not this chain's fails though its signature was verified.
  auto wrongHC = std::make_shared<ClockBlock>(*cb);
  wrongHC->Header = std::make_shared<blockchain::ClockBlockHeader>(*cb->Header);
  wrongHC->Header->OrgSigs[0]->HC[0] ^= 1;
  EXPECT_FALSE(service::cbSigOK(*s_, *wrongHC));
}

TEST_F(SigMemoTest, ARestampedCopyOfAValidRecordDoesNotTakeItsVerdict) {
  // A record its signer really signed passes, and is kept; a copy with another stamp carries a
  // signature over a header it does not have.
  const service::FinalizedPayload fp = Record(*members_[0], *members_[0]);
  const brova::Error first = service::verifyFinalized(*s_, fp);
  ASSERT_FALSE(first) << first.Message();
  service::FinalizedPayload restamped = fp;
  restamped.Timestamp = 6;
  const brova::Error copy = service::verifyFinalized(*s_, restamped);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy.Message().rfind("signature invalid: ", 0), 0u) << copy.Message();
  EXPECT_FALSE(service::verifyFinalized(*s_, fp));
}

TEST_F(SigMemoTest, ASignedPayloadIsCheckedAgainOnceTheTipMoves) {
  // A signed payload of a label whose row holds the signer, signed by another key: each check
  // runs up to the signature (whose pairings count the checks) and fails there.
  service::FinalizedPayload fp = Record(*members_[0], *members_[1]);
  const blockchain::BlockHeader header = *blockchain::ActiveHeader(
      s_->tipH() + 1, *fp.Payload, fp.FinalizerNodeID, fp.Timestamp, fp.PrevHash);
  ASSERT_FALSE(utils::VerifyStrofPublic(members_[1]->DID(), View(blockchain::BlockHash(header)),
                                        fp.Signature));
  const uint64_t p0 = utils::PairingsDone();
  const brova::Error first = service::verifyFinalized(*s_, fp);
  ASSERT_TRUE(first);
  const uint64_t one = utils::PairingsDone() - p0;
  ASSERT_GT(one, 0u) << first.Message();
  const auto checks = [&] { return (utils::PairingsDone() - p0) / one; };
  // The same record again takes the kept verdict; a copy with another stamp, which the
  // signature covers, is another record and is checked on its own.
  EXPECT_EQ(service::verifyFinalized(*s_, fp).Message(), first.Message());
  EXPECT_EQ(checks(), 1u);
  fp.Timestamp = 6;
  EXPECT_EQ(service::verifyFinalized(*s_, fp).Message(), first.Message());
  EXPECT_EQ(checks(), 2u);
  ASSERT_TRUE(s_->writeBlockToDisk(servicetest::NextBlock(*s_)));
  EXPECT_TRUE(service::verifyFinalized(*s_, fp));
  EXPECT_EQ(checks(), 3u);

  // A node without a chain database asks its connectors and leaves the memo alone: this one
  // holds none, so no three of them answer at its tip.
  const size_t entries = s_->sigMemo.size();
  blockchain::NoDB = true;
  const brova::Error remote = service::verifyFinalized(*s_, fp);
  blockchain::NoDB = false;
  EXPECT_TRUE(remote.Is(service::errBehindOCs())) << remote.Message();
  EXPECT_EQ(s_->sigMemo.size(), entries);
}

}  // namespace
