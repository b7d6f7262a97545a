// Payload packing on a real service and chain, with senders whose keys are made here and who
// hold the registration grant: the replay prefix, the contested names, the unlanded payload,
// the gathering and the sections it makes (through a DB-less node whose connectors answer as
// the test says), the choice within the budget, and the DB-less node whose connectors fail.
#include "service/payload/packing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/round/roles.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"
#include "service/rows/node_signed.h"
#include "service/rows/staged_rows.h"
#include "testing/log_capture.h"

namespace {

using blockchain::Attr;
using blockchain::BlockPtr;
using blockchain::Node;
using blockchain::Payload;
using blockchain::ReplayPos;
using blockchain::ReplayRef;
using blockchain::TX;
using service::packIn;
using service::packItem;
using service::packOut;
using service::replayItem;
using service::Service;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// Every byte is the same, so a hash is known by sight in a log line: HashOf(0x91) prints as
// 91919191.
common::Hash HashOf(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// Left at 0, the hash is derived from the height, so items of one height agree: Pos(7, 0) claims
// 07070707 for height 7. A non-zero byte makes an item claim another hash for its height, which is
// how the tests set up a conflict.
ReplayPos Pos(uint32_t from, uint32_t ord, uint8_t hash = 0) {
  return ReplayPos{from, ord, HashOf(hash == 0 ? static_cast<uint8_t>(from) : hash)};
}

// Works on its own copy and signs the hash of the transaction as it stands, so every other field
// must be set first. A field changed later needs another call, as the raised fee of kit2 does.
TX Signed(const utils::BlsSign& by, TX tx) {
  tx.Signature = *by.Sign(View(blockchain::BlockHash(tx)));
  return tx;
}

TX Pay(const utils::BlsSign& from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = from.DID();
  tx.To = to;
  tx.Balance = amount;
  return Signed(from, tx);
}

// A registration has a Name and no To. The contest test sets both in its gift, and that one is not
// counted as a claim.
TX Register(const utils::BlsSign& from, const std::string& name) {
  TX tx;
  tx.From = from.DID();
  tx.Name = name;
  tx.Balance = blockchain::kNameFee;
  return Signed(from, tx);
}

// The lines that start with `tag`.
std::vector<std::string> Tagged(testutil::Capture& log, std::string_view tag) {
  std::vector<std::string> out;
  for (const std::string& l : log.At()) {
    if (l.starts_with(tag)) out.push_back(l);
  }
  return out;
}

// Compares whole structures by their encoding, so they need no equality operator and a failure
// prints readable text.
template <class T>
std::string J(const T& v) {
  return brova::json::Encode(v);
}

// The transactions by the first bytes of their keys, for readable failures.
std::string Keys(const std::vector<TX>& txs) {
  // The result keeps the order of the list, so comparing two of these strings checks the order as
  // well as the members. Each key must have at least four bytes.
  std::string out;
  for (const TX& tx : txs) {
    const std::string k = blockchain::TXKey(tx);
    out += brova::Sprintf("%x ", brova::Bytes(k.begin(), k.begin() + 4));
  }
  return out;
}

std::vector<std::string> IDs(const std::vector<Node>& rows) {
  std::vector<std::string> out;
  for (const Node& n : rows) out.push_back(n.ID);
  return out;
}

// Adds up the encodings of the entries alone; separators, Attrs, Replay and Hist are not in the
// sum that is held against kPackMaxBytes.
size_t JSONBytes(const Payload& p) {
  size_t n = 0;
  for (const Node& r : p.Nodes) n += brova::json::Encode(r).size();
  for (const TX& t : p.TXs) n += brova::json::Encode(t).size();
  for (const TX& t : p.Names) n += brova::json::Encode(t).size();
  return n;
}

// Runs replayPrefix on hand-made items, without a service. It returns the items taken and the
// height set by the last name taken, 0 if there was none.
TEST(ReplayPrefix, TakesInOrderAndStopsWhereTheRulesSay) {
  auto item = [](uint32_t from, uint32_t ord, bool name = false) {
    replayItem it;
    // The recipient carries the position, so "t10.1" in a result is the item of height 10 and
    // ordinal 1.
    it.tx.To = "t" + std::to_string(from) + "." + std::to_string(ord);
    if (name) it.tx.Name = "n";
    it.pos = Pos(from, ord);
    return it;
  };
  auto is = [](uint32_t from, uint32_t ord) {
    return [from, ord](const replayItem& it) { return it.pos.FromH == from && it.pos.Ord == ord; };
  };
  struct Case {
    std::string what;
    std::vector<replayItem> items;
    // The types come from ReplayChecks itself, so an empty {} in a case stands for a check that is
    // not there and holds nothing back.
    decltype(service::ReplayChecks::skip) skip;
    decltype(service::ReplayChecks::ok) ok;
    decltype(service::ReplayChecks::fit) fit;
    std::vector<std::string> want;
    uint32_t wantFrom;
  };
  // In the second case the name at (10,0) sets the height to 10, (10,1) is still taken, and (11,0)
  // lies above and ends the prefix. So (10,2) is not taken either, although its height would do.
  // Skipped and refused items let the walk go on; one that does not fit ends it.
  const std::vector<Case> cases = {
      {"no callbacks take all", {item(3, 0), item(4, 0)}, {}, {}, {}, {"t3.0", "t4.0"}, 0},
      {"a name from 10: items of 10 still, the first of 11 ends it",
       {item(10, 0, true), item(10, 1), item(11, 0), item(10, 2)},
       {}, {}, {},
       {"t10.0", "t10.1"},
       10},
      {"the last name taken sets the height",
       {item(5, 0, true), item(5, 1, true), item(6, 0)},
       {}, {}, {},
       {"t5.0", "t5.1"},
       5},
      {"skip passes over", {item(1, 0), item(1, 1), item(2, 0)}, is(1, 1), {}, {}, {"t1.0", "t2.0"}, 0},
      {"a refused item is passed over and the next one tried",
       {item(1, 0), item(1, 1), item(2, 0)},
       {},
       [](const std::vector<replayItem>&, const replayItem& it) { return it.pos.Ord != 0; },
       {},
       {"t1.1"},
       0},
      {"ok sees what was taken",
       {item(1, 0), item(1, 1), item(1, 2)},
       {},
       [](const std::vector<replayItem>& taken, const replayItem&) { return taken.size() < 2; },
       {},
       {"t1.0", "t1.1"},
       0},
      {"a refused name sets no height",
       {item(4, 0, true), item(5, 0)},
       {},
       [](const std::vector<replayItem>&, const replayItem& it) { return it.tx.Name.empty(); },
       {},
       {"t5.0"},
       0},
      {"an item that does not fit ends it",
       {item(1, 0), item(1, 1), item(2, 0)},
       {},
       {},
       [](const replayItem& it) { return it.pos.Ord != 1; },
       {"t1.0"},
       0},
  };
  for (const Case& c : cases) {
    // The braces fill ReplayChecks by position, so the order skip, ok, fit matters.
    auto [taken, from] = service::replayPrefix(c.items, {c.skip, c.ok, c.fit});
    std::vector<std::string> got;
    for (const replayItem& it : taken) got.push_back(it.tx.To);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(from, c.wantFrom) << c.what;
  }
}

// The kept-record replay's whole payload for the next label, as the test sets it before the
// service runs.
class Replay : public service::NoForkJudgement {
 public:
  // Gives the same chunk whatever the tip. It is empty unless a test sets it, and then
  // packOrganize gathers from the pools.
  std::optional<Payload> replayChunkPayload(const BlockPtr&) override { return chunk; }
  std::optional<Payload> chunk;
};

// The connectors of a node without chain database: the whole-payload calls they get, and the
// answer they agree on (none: they fail).
class Connectors : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> wholeAtOC(std::string_view fn, std::string_view input) override {
    std::lock_guard lock(mu);
    // Recorded before the answer is looked at, so a failed call is counted too.
    calls.emplace_back(fn, input);
    // This text ends up in the packOrganize log line that the test of failing connectors expects
    // word for word.
    if (!answer) return brova::Fail(brova::Error::New("no OC answers"));
    return *answer;
  }
  std::mutex mu;
  std::optional<std::string> answer;                        // guarded by mu
  std::vector<std::pair<std::string, std::string>> calls;  // guarded by mu
};

// Fixture with a service on a real chain and four registered senders. The tests fill the service's
// pools directly, call the packing functions themselves and read the outcome from the payload and
// the captured log.
class PackTest : public testing::Test {
 protected:
  static constexpr int kSenders = 4;

  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    // With rounds off, the tests make the packing calls themselves.
    o.rounds = false;
    o.fork = replay_;
    o.remote = connectors_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    for (int i = 0; i < kSenders; ++i) senders_.emplace_back(utils::NewBlsKeyPair());
    // Keys are fresh on each run, so their order by DID is not known beforehand. Sorting makes
    // D(0) < D(1) < D(2) < D(3), which the expected orders by requester and by row ID rely on.
    std::sort(senders_.begin(), senders_.end(),
              [](const utils::BlsSign& a, const utils::BlsSign& b) { return a.DID() < b.DID(); });
    std::vector<std::pair<Node, Attr>> rows;
    for (const utils::BlsSign& k : senders_) {
      rows.emplace_back(blockchain::handletest::Row(k.DID(), 1), Attr::REGISTRATION);
    }
    // The senders must be registered on the chain before their payments can pass the checks. The
    // rows are moved into the block and are not usable afterwards.
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    // One more block on top, so the tip the tests pack on is not the one that brought the
    // registrations.
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  }
  // NoDB is global to the process. Resetting it here keeps it from leaking into the next test,
  // even when a failed ASSERT leaves a test early.
  void TearDown() override { blockchain::NoDB.store(false); }

  const utils::BlsSign& K(int i) const { return senders_.at(i); }
  std::string D(int i) const { return senders_.at(i).DID(); }
  BlockPtr Tip() const { return s_->Latest(); }

  // Writes to the pool without any check, which is what lets tests stage forged and oversized
  // transactions. A position with FromH 0 is not recorded, and such a transaction counts as live.
  void Stage(const TX& tx, const ReplayPos& pos = {}) {
    std::lock_guard lock(s_->pendingTX.mu);
    const std::string key = blockchain::TXKey(tx);
    s_->pendingTX.txs.emplace(key, tx);
    if (pos.FromH != 0) s_->pendingTX.pos[key] = pos;
  }
  void StageRow(const Node& row, Attr attr, std::optional<ReplayPos> pos = std::nullopt) {
    std::lock_guard lock(s_->pendingPK.mu);
    // Rows and attrs are parallel lists: entry i of one belongs to entry i of the other, so both
    // are pushed under one lock.
    s_->pendingPK.rows.push_back(row);
    s_->pendingPK.attrs.push_back(attr);
    if (pos) s_->pendingPK.pos[row.ID] = *pos;
  }
  // A committed payload of the tip's label: the one about to land.
  void Commit(std::shared_ptr<Payload> p) {
    // Overwrites whatever height the caller set. A payload meant for another label has to be put
    // into the pool by hand, as two of the tests do.
    p->Height = Tip()->Head().Height;
    std::lock_guard lock(s_->mu);
    // The pool shares the caller's object, so a test can compare the pointer it gets back with the
    // one it committed.
    s_->committedPool[p->CommitterID].push_back(std::move(p));
  }

  // Returns a copy made under the lock, so the caller can read it without holding anything.
  std::vector<std::pair<std::string, std::string>> OCCalls() {
    std::lock_guard lock(connectors_->mu);
    return connectors_->calls;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Replay> replay_ = std::make_shared<Replay>();
  std::shared_ptr<Connectors> connectors_ = std::make_shared<Connectors>();
  std::vector<utils::BlsSign> senders_;
  std::shared_ptr<Service> s_;
};

// Both the null tip and an empty pool give null. Of the payloads with the tip's label, the one
// with more rows wins: big has two, small one.
TEST_F(PackTest, UnlandedPayloadIsTheSignedOneElseTheBestCommitted) {
  EXPECT_EQ(service::unlandedPayload(*s_, nullptr), nullptr);
  EXPECT_EQ(service::unlandedPayload(*s_, Tip()), nullptr);

  auto small = std::make_shared<Payload>();
  small->CommitterID = "c1";
  small->Nodes.push_back(blockchain::handletest::Row(D(0), 2));
  // A copy, so rows added here do not reach small; the same holds for other and big below.
  auto big = std::make_shared<Payload>(*small);
  big->CommitterID = "c2";
  big->Nodes.push_back(blockchain::handletest::Row(D(1), 2));
  auto other = std::make_shared<Payload>(*big);
  other->Nodes.push_back(blockchain::handletest::Row(D(2), 2));
  Commit(small);
  Commit(big);
  {
    // A bigger one of another label does not count.
    other->Height = Tip()->Head().Height + 1;
    std::lock_guard lock(s_->mu);
    s_->committedPool["c3"].push_back(other);
  }
  EXPECT_EQ(service::unlandedPayload(*s_, Tip()), big);
  EXPECT_TRUE(service::rowUnlanded(*s_, Tip(), D(1)));
  EXPECT_FALSE(service::rowUnlanded(*s_, Tip(), D(2)));

  // A signed record on the tip wins; one without a signature does not.
  auto signedPayload = std::make_shared<Payload>(*small);
  // The record points to the tip by its block hash. It has no signature yet, so big is still the
  // answer after it is stored.
  auto record = std::make_shared<service::FinalizedPayload>();
  record->Payload = signedPayload;
  record->PrevHash = blockchain::BlockHash(*Tip());
  record->FinalizerNodeID = D(3);
  {
    std::lock_guard lock(s_->mu);
    s_->finalizedPool[D(3)] = record;
  }
  EXPECT_EQ(service::unlandedPayload(*s_, Tip()), big);
  {
    std::lock_guard lock(s_->mu);
    // The pool holds this same object, so the change is made under the service's lock. The signed
    // payload then wins with its single row over big with two, and D(1), which only big carries,
    // is no longer unlanded.
    record->Signature = brova::Bytes{1, 2, 3};
  }
  EXPECT_EQ(service::unlandedPayload(*s_, Tip()), signedPayload);
  EXPECT_FALSE(service::rowUnlanded(*s_, Tip(), D(1)));
}

TEST_F(PackTest, NoTipPacksNothingAndAReplayedChunkIsTakenWhole) {
  EXPECT_FALSE(service::packOrganize(*s_, nullptr).has_value());

  // Staged only to show that neither the transfer nor the row gets into the payload when a
  // replayed chunk is there.
  Stage(Pay(K(0), D(1), 1));
  StageRow(blockchain::handletest::Row(D(0), 3), Attr::UPDATE);
  Payload chunk;
  chunk.Nodes = {blockchain::handletest::Row(D(2), 1)};
  chunk.Attrs = {Attr::REGISTRATION};
  chunk.TXs = {Pay(K(2), D(3), 5)};
  chunk.Names = {Register(K(3), "kit")};
  // A reference names a section, an index within that section and the replay position, so each of
  // these three has index 0.
  chunk.Replay = {{blockchain::kReplayRow, 0, Pos(4, 0)}, {blockchain::kReplayTX, 0, Pos(4, 1)},
                  {blockchain::kReplayName, 0, Pos(4, 2)}};
  chunk.Hist = {{4, HashOf(4)}};
  replay_->chunk = chunk;
  testutil::Capture log(5);
  std::optional<Payload> p = service::packOrganize(*s_, Tip());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(J(*p), J(chunk));
  // No _REG_ line means the staged rows were not even gathered.
  EXPECT_TRUE(Tagged(log, "_REG_").empty());
}

// The gathering on a DB-less node, whose connectors get the inputs and answer the choice:
// what is sent, and the payload made of the answer.
TEST_F(PackTest, GatheringSendsTheInputsAndTheAnswerBecomesTheSections) {
  const uint32_t T = Tip()->Head().Height;
  // Live: D(2) pays twice, D(0) and D(1) once; requester order puts D(0) first.
  const TX live2a = Pay(K(2), D(0), 1), live2b = Pay(K(2), D(0), 2);
  const TX live0 = Pay(K(0), D(1), 1), live1 = Pay(K(1), D(0), 1);
  // Replayed, staged out of order; one is in the payload on its way.
  const TX r5o2 = Pay(K(3), D(0), 52), r3o7 = Pay(K(3), D(0), 37), r5o1 = Pay(K(3), D(0), 51);
  const TX flying = Pay(K(3), D(0), 99);
  for (const TX& tx : {live2a, live2b, live0, live1}) Stage(tx);
  Stage(r5o2, Pos(5, 2));
  Stage(r3o7, Pos(3, 7));
  Stage(r5o1, Pos(5, 1));
  // Has a replay position and is also in the unlanded payload. It must show up in Prior and not in
  // Replayed.
  Stage(flying, Pos(4, 0));
  auto unlanded = std::make_shared<Payload>();
  unlanded->CommitterID = "c1";
  unlanded->Nodes.push_back(blockchain::handletest::Row(D(3), 2));
  unlanded->Attrs.push_back(Attr::UPDATE);
  unlanded->TXs.push_back(flying);
  Commit(unlanded);
  // Staged rows: D(3)'s is in the unlanded payload already.
  const Node row0 = blockchain::handletest::Row(D(0), 3), row1 = blockchain::handletest::Row(D(1), 3),
             row3 = blockchain::handletest::Row(D(3), 3);
  // D(1)'s row is staged before D(0)'s, so the order by ID expected below cannot come from the
  // order of staging.
  StageRow(row1, Attr::UPDATE);
  StageRow(row0, Attr::REGISTRATION, Pos(7, 0));
  StageRow(row3, Attr::UPDATE, Pos(8, 0));

  // The answer: both rows, a replayed pick and a replayed name that claim other hashes for
  // heights 7 and 9, and a live one.
  TX name = Register(K(1), "kit");
  packOut answer;
  answer.Rows = {row0, row1};
  // r3o7 was staged at (3,7) and the answer places it at (9,0); the payload must follow the
  // answer. The name is picked twice to get indexes 0 and 1 in Names, and live0 has an empty
  // position, so it gets no replay reference.
  answer.Pick = {{r3o7, Pos(9, 0, 0x91)}, {name, Pos(7, 3, 0x77)}, {name, Pos(9, 1, 0x92)},
                 {live0, ReplayPos{}}};
  {
    std::lock_guard lock(connectors_->mu);
    connectors_->answer = brova::json::Encode(answer);
  }
  // On for this one call only, so the rest of the test runs as a node with a database.
  blockchain::NoDB.store(true);
  testutil::Capture log(5);
  std::optional<Payload> p = service::packOrganize(*s_, Tip());
  blockchain::NoDB.store(false);
  ASSERT_TRUE(p.has_value());

  const auto calls = OCCalls();
  // Stops the test here if the count is wrong, since the next lines index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "PackCore");
  brova::Result<packIn> in = brova::json::Decode<packIn>(calls[0].second);
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  // The payload is packed for the label two above the tip, and the height passed along is one more
  // than that.
  EXPECT_EQ(in->Target, T + 2);
  EXPECT_EQ(in->H, T + 3);
  EXPECT_EQ(IDs(in->Rows), (std::vector<std::string>{D(0), D(1)}));
  // Holds all three staged IDs, with D(3), whose row is already on its way, while Rows leaves that
  // one out. The log line counts the same: 3 candidates, 2 eligible.
  EXPECT_EQ(in->Staged, (std::map<std::string, uint32_t>{{D(0), 1}, {D(1), 2}, {D(3), 2}}));
  std::vector<TX> replayed;
  for (const packItem& it : in->Replayed) replayed.push_back(it.TX);
  // Sorted by height and then by ordinal: (3,7), (5,1), (5,2), though staged as (5,2), (3,7),
  // (5,1).
  EXPECT_EQ(Keys(replayed), Keys({r3o7, r5o1, r5o2}));
  ASSERT_EQ(in->Replayed.size(), 3u);
  EXPECT_EQ(J(in->Replayed[0].Pos), J(Pos(3, 7)));
  // The keys change with each run's fresh key pairs, so the expected order is worked out here.
  const bool aFirst = blockchain::TXKey(live2a) < blockchain::TXKey(live2b);
  EXPECT_EQ(Keys(in->Live), Keys({live0, live1, aFirst ? live2a : live2b, aFirst ? live2b : live2a}));
  EXPECT_EQ(Keys(in->Prior), Keys({flying}));

  EXPECT_EQ(Tagged(log, "_REG_"),
            std::vector<std::string>{"_REG_ commitPK H:" + std::to_string(T + 2) +
                                     " candidates=3 eligible=2"});
  // The picks are counted before the rows. For height 7 the name's 77 comes first and the row's
  // own 07 is the one turned away, although the row stands first in Replay.
  EXPECT_EQ(Tagged(log, "_KEPT_"),
            (std::vector<std::string>{"_KEPT_ H_9 attested twice (91919191 / 92929292): the first stands",
                                      "_KEPT_ H_7 attested twice (77777777 / 07070707): the first stands"}));

  EXPECT_EQ(IDs(p->Nodes), (std::vector<std::string>{D(0), D(1)}));
  // The answer sets no attributes here; each row gets back the one it was staged with, in the
  // answer's row order.
  EXPECT_EQ(p->Attrs, (std::vector<Attr>{Attr::REGISTRATION, Attr::UPDATE}));
  EXPECT_EQ(Keys(p->TXs), Keys({r3o7, live0}));
  EXPECT_EQ(Keys(p->Names), Keys({name, name}));
  EXPECT_EQ(p->Hist, (std::map<uint32_t, common::Hash>{{7, HashOf(0x77)}, {9, HashOf(0x91)}}));
  EXPECT_EQ(J(p->Replay), J(std::vector<ReplayRef>{{blockchain::kReplayRow, 0, Pos(7, 0)},
                                               {blockchain::kReplayTX, 0, Pos(9, 0, 0x91)},
                                               {blockchain::kReplayName, 0, Pos(7, 3, 0x77)},
                                               {blockchain::kReplayName, 1, Pos(9, 1, 0x92)}}));
}

// A DB-less node whose connectors do not answer commits a payload without rows and
// transactions (the freeze runs the service's own packing).
// Label T+1 is packed and committed before block T+1 lands: what this node froze for it, or
// any committed payload of it carries, is not packed into T+2 as well, and stays pooled.
TEST_F(PackTest, WhatTheLabelBeforeCarriesIsNotPackedAgain) {
  const uint32_t T = Tip()->Head().Height;
  const TX own = Pay(K(0), D(1), 1), committed = Pay(K(1), D(2), 2), replayed = Pay(K(2), D(3), 3);
  const TX fresh = Pay(K(3), D(0), 4), later = Pay(K(3), D(0), 5);
  for (const TX& tx : {own, committed, fresh}) Stage(tx);
  Stage(replayed, Pos(4, 0));
  Stage(later);
  auto next = std::make_shared<Payload>();
  next->CommitterID = "c1";
  next->TXs = {committed, replayed};
  auto other = std::make_shared<Payload>();
  other->CommitterID = "c2";
  other->Height = T + 2;  // a label further on does not hold anything back
  other->TXs = {later};
  {
    // Filled in by hand, because Commit would stamp the tip's own label on it.
    next->Height = T + 1;
    std::lock_guard lock(s_->mu);
    s_->committedPool[next->CommitterID].push_back(next);
    s_->committedPool[other->CommitterID].push_back(other);
  }
  std::optional<Payload> p = service::packOrganize(*s_, Tip(), {own});
  ASSERT_TRUE(p.has_value());
  const bool freshFirst = blockchain::TXKey(fresh) < blockchain::TXKey(later);
  EXPECT_EQ(Keys(p->TXs), Keys({freshFirst ? fresh : later, freshFirst ? later : fresh}));
  // The only staged transfer with a replay position is held back, so no reference is left.
  EXPECT_TRUE(p->Replay.empty());
  std::lock_guard lock(s_->pendingTX.mu);
  EXPECT_EQ(s_->pendingTX.txs.size(), 5u) << "packing takes nothing out of the pool";
}

TEST_F(PackTest, DBlessNodeWhoseConnectorsFailCommitsAnEmptyPayload) {
  Stage(Pay(K(0), D(1), 1));
  StageRow(blockchain::handletest::Row(D(0), 3), Attr::UPDATE);
  {
    // Every entry of the queue names this node alone, so the outcome does not hang on which entry
    // is consulted.
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.clear();
    for (int i = 0; i < 3; ++i) s_->chain->WorkerQueue.push_back(blockchain::Pairs({s_->NodeID()}));
  }
  // Taken before the freeze, so the label expected below is counted from the same tip.
  const BlockPtr tip = Tip();
  blockchain::NoDB.store(true);
  testutil::Capture log(5);
  service::freezeOrganize(*s_, tip);
  blockchain::NoDB.store(false);
  EXPECT_EQ(Tagged(log, "packOrganize:"),
            std::vector<std::string>{"packOrganize: PackCore at the OCs: no OC answers"});
  const Payload committed = service::commitPayload(*s_, servicetest::NextBlock(*s_));
  EXPECT_EQ(committed.Height, tip->Head().Height + 2);
  EXPECT_TRUE(committed.Nodes.empty());
  EXPECT_TRUE(committed.TXs.empty());
  EXPECT_TRUE(committed.Names.empty());
  EXPECT_TRUE(Tagged(log, "_ORGANIZE_").empty());
}

}  // namespace

TEST_F(PackTest, ContestedRegistrationsAreRefusedAndOneRequestersPass) {
  // The fee is raised by 1 to get a second, different claim to "kit" by the same requester. Two
  // claims by one requester are no contest, so both pass.
  TX kit2 = Register(K(2), "kit");
  kit2.Balance += 1;
  kit2 = Signed(K(2), kit2);
  // Carries the name "zed" but also a recipient. It passes, and the refusals speak of 2 requesters
  // and not 3, so D(3) was not counted.
  TX gift;
  gift.From = D(3);
  gift.To = D(0);
  gift.Name = "zed";
  gift = Signed(K(3), gift);
  const TX zed0 = Register(K(0), "zed"), zed1 = Register(K(1), "zed"), kit1 = Register(K(2), "kit");
  testutil::Capture log(5);
  const std::vector<TX> got = service::uncontested(*s_, {zed0, kit1, gift, zed1, kit2}, 9);
  // What passes keeps its order from the input; only zed0 and zed1 drop out.
  EXPECT_EQ(Keys(got), Keys({kit1, gift, kit2}));
  const std::vector<std::string> lines = Tagged(log, "_REJECT_");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("_REJECT_ name commit H:0 ")) << l;
    EXPECT_TRUE(l.ends_with(": contested: 2 requesters claim \"zed\" this epoch — none gets it "
                            "(one requester per name)"))
        << l;
  }
}

// Candidates are checked, admitted once each, and counted into the budget from where the
// caller's count stands.
TEST_F(PackTest, LocalAdmissionTakesEachOnceWithinTheBudget) {
  const uint32_t h = Tip()->Head().Height + 1;
  const TX a = Pay(K(0), D(1), 5), b = Pay(K(1), D(2), 5);
  TX forged = Pay(K(2), D(3), 5);
  // A genuine signature, but by another sender over another transfer.
  forged.Signature = Pay(K(3), D(2), 5).Signature;
  const size_t lenA = brova::json::Encode(a).size();
  struct Case {
    std::string what;
    size_t entries, bytes;
    std::vector<size_t> want;
    size_t refused;  // the forged one, when admission reaches it
  };
  // The byte limit is inclusive: starting at kPackMaxBytes - lenA, a lands exactly on it and is
  // taken; one byte more and it is left out. A valid candidate that does not fit ends the
  // admission, so in the cases that take nothing the forged one is not reached and nothing is
  // refused.
  const std::vector<Case> cases = {
      {"from nothing", 0, 0, {0, 3}, 1},
      {"one entry left", service::kPackMaxEntries - 1, 0, {0}, 1},
      {"no entry left", service::kPackMaxEntries, 0, {}, 0},
      {"the bytes of a left", 0, service::kPackMaxBytes - lenA, {0}, 1},
      {"a byte short of a", 0, service::kPackMaxBytes - lenA + 1, {}, 0},
  };
  for (const Case& c : cases) {
    testutil::Capture log(5);
    EXPECT_EQ(service::admitTXsLocal(*s_, {}, {}, h, c.entries, {a, forged, a, b}, c.bytes), c.want)
        << c.what;
    const std::vector<std::string> refused = Tagged(log, "_REJECT_ pay commit H:" + std::to_string(h));
    ASSERT_EQ(refused.size(), c.refused) << c.what;
    for (const std::string& l : refused) {
      EXPECT_NE(l.find("signature not the DID's"), std::string::npos) << l;
    }
  }
  // What the prior payload or the taken ones already carry is refused by the ledger.
  testutil::Capture log(5);
  EXPECT_EQ(service::admitTXsLocal(*s_, {a}, {b}, h, 0, {a, b}, 0), std::vector<size_t>{});
  EXPECT_EQ(Tagged(log, "_REJECT_").size(), 2u);
}

// Replayed items come first; a replayed name from height 10 lets only items of 10 follow and
// keeps every live transaction out; two claims for height 10 keep the first.
TEST_F(PackTest, ReplayedNameEndsThePrefixAboveItsHeight) {
  const TX name = Register(K(0), "zed"), pay10 = Pay(K(1), D(2), 10), pay11 = Pay(K(2), D(3), 11);
  const TX live = Pay(K(3), D(0), 1);
  Stage(name, Pos(10, 0));
  // Claims aa for height 10, where the name before it claimed 0a.
  Stage(pay10, Pos(10, 1, 0xaa));
  Stage(pay11, Pos(11, 0));
  Stage(live);
  testutil::Capture log(5);
  std::optional<Payload> p = service::packOrganize(*s_, Tip());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Keys(p->Names), Keys({name}));
  EXPECT_EQ(Keys(p->TXs), Keys({pay10}));
  EXPECT_EQ(J(p->Replay), J(std::vector<ReplayRef>{{blockchain::kReplayName, 0, Pos(10, 0)},
                                                   {blockchain::kReplayTX, 0, Pos(10, 1, 0xaa)}}));
  EXPECT_EQ(p->Hist, (std::map<uint32_t, common::Hash>{{10, HashOf(10)}}));
  EXPECT_EQ(Tagged(log, "_KEPT_"),
            std::vector<std::string>{"_KEPT_ H_10 attested twice (0a0a0a0a / aaaaaaaa): the first stands"});
  // The payment of height 11 and the live one are left out without being refused, so nothing is
  // logged for them.
  EXPECT_TRUE(Tagged(log, "_REJECT_").empty());
}

// A replayed item refused by its checks is skipped; one that does not fit ends the prefix;
// live transactions follow.
TEST_F(PackTest, RefusedReplayIsSkippedAndOneThatDoesNotFitEndsThePrefix) {
  const uint32_t T = Tip()->Head().Height;
  TX forged = Pay(K(0), D(1), 30);
  forged.Signature = Pay(K(1), D(0), 30).Signature;
  const TX good = Pay(K(1), D(2), 31), after = Pay(K(2), D(3), 50), live = Pay(K(3), D(0), 1);
  TX huge;
  huge.From = D(2);
  huge.To = D(3);
  huge.Balance = 40;
  // Makes the encoding larger than the whole budget, so the item cannot fit whatever was taken
  // before. It is set before signing, as the signature comes last.
  huge.OCSig = brova::Bytes(service::kPackMaxBytes, 0x42);
  huge = Signed(K(2), huge);
  Stage(forged, Pos(3, 0));
  Stage(good, Pos(3, 1));
  Stage(huge, Pos(4, 0));
  // Small enough to fit, but it comes after the huge one, so it must stay out.
  Stage(after, Pos(5, 0));
  Stage(live);
  testutil::Capture log(5);
  std::optional<Payload> p = service::packOrganize(*s_, Tip());
  ASSERT_TRUE(p.has_value());
  // Unlike a replayed name, a prefix ended by size does not keep the live transfers out.
  EXPECT_EQ(Keys(p->TXs), Keys({good, live}));
  const std::vector<std::string> refused = Tagged(log, "_REJECT_");
  // Only the forged item is refused; the oversized one and the one after it leave no line.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("_REJECT_ pay commit-replay H:" + std::to_string(T + 3)))
      << refused[0];
}

// Transfer i: from sender i mod 4 to the next one, 1 + i / 4 units; signed on 3 threads.
std::vector<TX> Transfers(const std::vector<utils::BlsSign>& senders, size_t count) {
  const size_t n = senders.size();
  std::vector<TX> txs(count);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      // Worker w fills the slots w, w + 3, w + 6 and so on. The vector has its full size from the
      // start and no two workers share a slot, so no lock is needed.
      for (size_t i = w; i < count; i += 3) {
        // With 4 senders, i = 5 is sender 1 paying sender 2 the amount 2. No two transfers agree
        // in both sender and amount, so all of them differ.
        txs[i] = Pay(senders[i % n], senders[(i + 1) % n].DID(), 1 + i / n);
      }
    });
  }
  // The workers hold references to the locals and must end before the function returns.
  for (std::thread& t : workers) t.join();
  return txs;
}

// A registration row of a fresh key, signed by it.
Node FreshRow() {
  const utils::BlsSign k(utils::NewBlsKeyPair());
  Node row;
  row.ID = k.DID();
  // Present but empty, and set before the hash is taken. The order is fields, hash, signature, as
  // each step covers the one before.
  row.Connectors.emplace();
  row.Hash = service::hashData(row);
  row.Signature = *k.Sign(View(row.Hash));
  return row;
}

// Full pools: the payload stays within the budget, its rows the first ones by ID and its
// transfers in requester order; 300 rows fill it alone, 20 leave room for transfers.
TEST_F(PackTest, FullPoolsFitTheBudgetInOrder) {
  // Staged once for both rounds, since packing leaves the pool as it is.
  for (const TX& tx : Transfers(senders_, 20000)) Stage(tx);
  for (const size_t rows : {300, 20}) {
    std::vector<Node> staged;
    for (size_t i = 0; i < rows; ++i) staged.push_back(FreshRow());
    {
      // This lock ends with its block, before StageRow takes the same mutex.
      std::lock_guard lock(s_->pendingPK.mu);
      s_->pendingPK.rows.clear();
      s_->pendingPK.attrs.clear();
    }
    for (const Node& n : staged) StageRow(n, Attr::REGISTRATION);
    // Staged in random order and sorted only afterwards, so the expected prefix by ID owes nothing
    // to the staging order.
    std::sort(staged.begin(), staged.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });

    std::optional<Payload> p = service::packOrganize(*s_, Tip());
    ASSERT_TRUE(p.has_value());
    const size_t bytes = JSONBytes(*p);
    EXPECT_LE(p->Nodes.size() + p->TXs.size() + p->Names.size(), service::kPackMaxEntries);
    EXPECT_LE(bytes, service::kPackMaxBytes) << rows;
    ASSERT_FALSE(p->Nodes.empty()) << rows;
    // Guards the iterator arithmetic of the next line.
    ASSERT_LE(p->Nodes.size(), staged.size());
    std::vector<Node> prefix(staged.begin(), staged.begin() + p->Nodes.size());
    EXPECT_EQ(IDs(p->Nodes), IDs(prefix)) << rows;
    for (size_t i = 1; i < p->TXs.size(); ++i) {
      const TX &a = p->TXs[i - 1], &b = p->TXs[i];
      EXPECT_TRUE(a.From < b.From || (a.From == b.From && blockchain::TXKey(a) < blockchain::TXKey(b)))
          << i;
    }
    // A sample length for one transfer. Amounts run from 1 to 5000, so encodings differ by a few
    // digits, and the 16 bytes added below leave room for that.
    const size_t txLen = brova::json::Encode(p->TXs.empty() ? Pay(K(0), D(1), 1) : p->TXs[0]).size();
    if (rows == 300) {
      // Rows were dropped from the end, and no transfer joined them.
      EXPECT_LT(p->Nodes.size(), rows);
      // The first row left out would have gone over the limit, so the prefix is as long as it can
      // be.
      EXPECT_GT(bytes + brova::json::Encode(staged[p->Nodes.size()]).size(), service::kPackMaxBytes);
      EXPECT_TRUE(p->TXs.empty());
    } else {
      EXPECT_EQ(p->Nodes.size(), rows);
      EXPECT_FALSE(p->TXs.empty());
      // Another transfer of about the sample's size would not fit, so the room beside the 20 rows
      // was used up.
      EXPECT_GT(bytes + txLen + 16, service::kPackMaxBytes);
    }
  }
}
