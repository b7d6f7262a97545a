// Receive admission over a node view the test sets: expiry heights, the once rules, the
// forward quota, the first clock block and the sender check.
#include "service/net/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brova/base/clock.h"
#include "service/net/message_layer.h"
#include "testing/log_capture.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using nettest::B;
using nettest::Did;
using nettest::FakeNode;
using nettest::Rows;

// The body stays empty: the once rules get the message's key as a separate argument, so the height
// given here is what decides the stored expiry.
UDPMessage At(uint32_t h, std::string type = "SIGNED") {
  UDPMessage m;
  m.Type = std::move(type);
  m.Height = h;
  return m;
}

// Keys differ in their first byte alone, so the same n stands for the same message, and each test
// picks numbers that don't collide.
common::Hash Key(uint8_t n) {
  common::Hash k{};
  k[0] = n;
  return k;
}

// The author goes into the clock block's own header, the height into the header of the block it
// carries. NewBlock has to be made here; a clock block without one is what the malformed case
// passes.
std::shared_ptr<blockchain::ClockBlock> CB(const std::string& author, uint32_t h) {
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->Header->NodeID = author;
  cb->NewBlock = std::make_shared<blockchain::Block>();
  cb->NewBlock->Header->Height = h;
  return cb;
}

// A connector entry reads "ID@address|number", and the address part may be absent, as in "ID|41".
blockchain::Node Row(const std::string& id, bool full, std::string addr,
                     std::vector<std::string> connectors = {}) {
  blockchain::Node n;
  n.ID = id;
  n.IsFull = full;
  n.Address = std::move(addr);
  n.Connectors = std::move(connectors);
  return n;
}

class AdmissionTest : public ::testing::Test {
 protected:
  brova::TestClock clock_;
  FakeNode node_;
  // Built from clock_ and node_, so it must stay declared after them; adm_ refers into it and
  // comes last.
  MessageLayer layer_{clock_, node_, {}};
  Admission& adm_ = layer_.admission();
};

TEST_F(AdmissionTest, ExpiryHeights) {
  struct Case {
    std::optional<uint32_t> tip;
    uint32_t cleaned;
    uint32_t h;
    uint32_t cap;
    uint32_t seen;
  };
  // The cap is the lower of h and tip + 5, and the seen height raises that to the tip or the
  // cleaned height: with tip 100, 200 gives 105 and 105, while 104 with cleaned height 120 gives
  // 104 and 120. Without a tip there is no cap. In the last row tip + 5 would wrap to 3 in 32
  // bits, so the limit has to saturate instead.
  const Case cases[] = {
      {100, 0, 200, 105, 105},  // far future: at most 5 above the tip
      {100, 0, 105, 105, 105},
      {100, 0, 103, 103, 103},
      {100, 0, 0, 0, 100},      // height 0: the tip
      {100, 120, 0, 0, 120},    // or the cleaned height when higher
      {100, 120, 104, 104, 120},
      {std::nullopt, 0, 7, 7, 7},
      {std::nullopt, 9, 7, 7, 9},
      {UINT32_MAX - 1, 0, UINT32_MAX, UINT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    node_.setTip(c.tip);
    layer_.life().setCleanedAt(c.cleaned);
    EXPECT_EQ(adm_.seenCap(c.h), c.cap) << c.h;
    EXPECT_EQ(adm_.seenHeight(c.h), c.seen) << c.h;
  }
  node_.setTip(100);
  layer_.life().setCleanedAt(0);
  ASSERT_TRUE(adm_.admitOncePerMsg(Key(1), At(200)));
  EXPECT_EQ(adm_.seenMsgHeight(Key(1)), 105u);
  ASSERT_TRUE(adm_.admitOncePerMsg(Key(2), At(0)));
  EXPECT_EQ(adm_.seenMsgHeight(Key(2)), 100u);
}

TEST_F(AdmissionTest, OncePerMessageEvenWhileTheFirstIsHandled) {
  EXPECT_FALSE(adm_.seenRaw(Key(3)));
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  // A grant adds 1 and a refusal 0, so a sum of 1 shows that test and mark are one step: were they
  // separate, two threads could both find the key absent.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { granted += adm_.admitOncePerMsg(Key(3), At(5)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_TRUE(adm_.seenRaw(Key(3)));

  // Through the dispatch: a copy arriving while the handler of the first still runs.
  int handled = 0;
  EnvelopeHandlers h;
  MessageLayer* self = nullptr;
  const Bytes raw = makeEnvelope("DDHELLO", "{}", 5);
  // The nested dispatch runs inside the first call, so handled stays 1 only if the message is
  // marked before its handler starts. Marking afterwards would give 2. The handler reaches the
  // layer through self because it is written before the layer exists.
  h.handleDDHello = [&](ByteView) {
    if (++handled == 1) self->dispatch().dispatchEnvelope(raw, "", "", *decodeEnvelope(raw));
  };
  MessageLayer layer(clock_, node_, h);
  self = &layer;
  layer.dispatch().openEnvelope(raw, "10.0.0.1", "");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(layer.env().snapshot().at("DDHELLO")[kEnvDup], 1);
}

TEST_F(AdmissionTest, OwnSendsAndPassedItemsAreMarkedSeen) {
  node_.setTip(10);
  adm_.cacheSent({}, 3);
  const Bytes raw = B(R"({"type":"TX","data":{},"height":0})");
  EXPECT_FALSE(adm_.seenRaw(envelopeID(raw)));
  // Height 0 is stored as the tip, 10; below, 40 is capped at 10 + 5 = 15, and a later 12 replaces
  // that 15. The last call wins, not the highest height.
  adm_.cacheSent(raw, 0);
  EXPECT_TRUE(adm_.seenRaw(envelopeID(raw)));
  EXPECT_EQ(adm_.seenMsgHeight(envelopeID(raw)), 10u);
  const Bytes other = B(R"({"type":"TX","data":{"a":1},"height":0})");
  adm_.cacheReceived(other, 40);
  EXPECT_EQ(adm_.seenMsgHeight(envelopeID(other)), 15u);
  adm_.cacheReceived(other, 12);
  EXPECT_EQ(adm_.seenMsgHeight(envelopeID(other)), 12u) << "overwritten";
}

TEST_F(AdmissionTest, ClockBlocksHaveTheirOwnMemoryAndTheCleaningExpiresBoth) {
  testutil::Capture log(5);
  node_.setTip(100);
  blockchain::ClockBlock bare;
  EXPECT_FALSE(adm_.admitOncePerCB(bare, Key(9)));
  EXPECT_EQ(log.At(), std::vector<std::string>{
                          "admitOncePerCB: malformed cb (nil header/block) — dropping"});

  // Unlike a message, a clock block below the tip keeps its own height: 97 stays 97 here. Were it
  // raised to 100, Key(10) would survive the first cleaning below.
  EXPECT_TRUE(adm_.admitOncePerCB(*CB("x", 97), Key(10)));   // 3 below the tip
  EXPECT_TRUE(adm_.admitOncePerCB(*CB("x", 98), Key(11)));   // 2 below
  EXPECT_TRUE(adm_.admitOncePerCB(*CB("y", 300), Key(12)));  // capped at 105
  EXPECT_FALSE(adm_.admitOncePerCB(*CB("x", 97), Key(10)));
  EXPECT_EQ(adm_.seenCBHeight(Key(12)), 105u);
  EXPECT_TRUE(adm_.seenRaw(Key(10)));
  EXPECT_EQ(layer_.arrivals().cbArrivals().size(), 3u);
  // Three first copies and the repeat of Key(10) make four, while arrivals hold one entry for each
  // distinct key. The malformed block enters neither count.
  EXPECT_EQ(layer_.lat().take().cb.copies, 4);

  // Messages stored while the tip was lower.
  node_.setTip(95);
  // With the tip at 95 these keep 97 and 98; stored at tip 100 both would become 100, and the
  // cleaning would have nothing to tell apart.
  ASSERT_TRUE(adm_.admitOncePerMsg(Key(20), At(97)));
  ASSERT_TRUE(adm_.admitOncePerMsg(Key(21), At(98)));
  node_.setTip(100);
  ASSERT_TRUE(adm_.admitOncePerMsg(Key(22), At(97)));
  EXPECT_EQ(adm_.seenMsgHeight(Key(22)), 100u) << "never below the tip";
  // Entries more than two below the given height go: at 100, 97 is dropped and 98 stays. Raising
  // only the second argument to 101 then drops the message at 98 and keeps the one at 100.
  adm_.cleanSeen(100, 100);
  EXPECT_FALSE(adm_.seenCBHeight(Key(10)));
  EXPECT_TRUE(adm_.seenCBHeight(Key(11)));
  EXPECT_FALSE(adm_.seenMsgHeight(Key(20)));
  EXPECT_EQ(adm_.seenMsgHeight(Key(21)), 98u);
  adm_.cleanSeen(100, 101);
  EXPECT_FALSE(adm_.seenMsgHeight(Key(21)));
  EXPECT_TRUE(adm_.seenMsgHeight(Key(22)));
}

TEST_F(AdmissionTest, ForwardsPerAuthorAndRound) {
  // With these rows an author gets four forwards a round; with the empty queue set further down,
  // one. The count belongs to the round, so resetRound must bring back all four.
  node_.setQueue(Rows({{Did('a', 1), Did('a', 2), Did('a', 3)}, {Did('b', 1)}, {Did('c', 1)}}));
  node_.know("author");
  const auto cb = CB("author", 5);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(adm_.admitForwardQuota(*cb)) << i;
    EXPECT_FALSE(adm_.admitForwardQuota(*cb)) << "the 5th";
    adm_.resetRound();
  }
  EXPECT_FALSE(adm_.admitForwardQuota(*CB("stranger", 5))) << "unknown to the address database";
  node_.setQueue({});
  EXPECT_TRUE(adm_.admitForwardQuota(*cb));
  EXPECT_FALSE(adm_.admitForwardQuota(*cb));
  adm_.resetForwards();
  EXPECT_TRUE(adm_.admitForwardQuota(*cb));
}

TEST_F(AdmissionTest, TheFirstClockBlockOfARoundIsClaimedOnce) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> won{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { won += adm_.claimFirstCB(); });
    // All claims are joined before the reset, otherwise a late thread could take the next round's
    // claim and the count would be wrong.
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    adm_.resetRound();
  }
}

TEST_F(AdmissionTest, IntercomersAreMembersAndTheConnectorsOfClientMembers) {
  const std::string full = Did('a', 1), client = Did('a', 2), mobile = Did('a', 3);
  const std::string conn = Did('f', 1), dark = Did('f', 2);
  node_.setRow(Row(full, true, "10.1.1.1:17939"));
  // The first connector has an address in its entry and, through setAddr, in the node view; the
  // second has neither, so even its ID is refused.
  node_.setRow(Row(client, false, "", {conn + "@10.5.5.5:17939|40", dark + "|41"}));
  node_.setRow(Row(mobile, false, "10.6.6.6:5000"));
  node_.setAddr(conn, "10.5.5.5:17939");
  node_.setQueue(Rows({{full, client}, {mobile}, {}}));
  struct Case {
    std::string ip, id;
    bool want;
  };
  // Each accepted case gives only an IP or only an ID, so either one is enough. IPs match without
  // the port of the registered address.
  const Case cases[] = {
      {"10.1.1.1", "", true},   // a full member by its IP
      {"10.1.1.2", "", false},
      {"", full, true},         // by DID over a session
      {"", client, true},
      {"", conn, true},         // a client member's connector, its IP unknown
      {"10.5.5.5", "", true},   // the connector over UDP
      {"", dark, false},        // a connector without a dial address
      {"10.6.6.6", "", true},   // a client member's own UDP address
      {"", "", false},
      {"10.9.9.9", Did('z', 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(adm_.intercomer(c.ip, c.id), c.want) << c.ip << " " << c.id;
}

TEST_F(AdmissionTest, AChangeOfAnyRowMemberRebuildsTheSenderCheck) {
  const std::string a1 = Did('a', 1), a2 = Did('a', 2), a3 = Did('a', 3);
  node_.setRow(Row(a1, true, "10.1.1.1:17939"));
  node_.setRow(Row(a2, true, "10.7.7.7:17939"));
  node_.setRow(Row(a3, true, "10.8.8.8:17939"));
  // All three members have registry rows from the start, so only the queue can change the answers.
  // A check remembered by the first member alone would still hold a2 after the second setQueue.
  node_.setQueue(Rows({{a1, a2}, {}, {}}));
  EXPECT_TRUE(adm_.intercomer("10.7.7.7", ""));
  EXPECT_FALSE(adm_.intercomer("10.8.8.8", ""));
  // The row's centre stays; only its second member changes.
  node_.setQueue(Rows({{a1, a3}, {}, {}}));
  EXPECT_FALSE(adm_.intercomer("10.7.7.7", "")) << "a departed member is no longer trusted";
  EXPECT_TRUE(adm_.intercomer("10.8.8.8", "")) << "a new member is taken";
  EXPECT_TRUE(adm_.intercomer("", a3));
  // The key is built from the rows alone: members joined by commas, a bar after a row. The empty
  // middle row puts no extra bar before x.
  EXPECT_EQ(intercomerKey(Rows({{a1, a3}, {}, {"x"}})), a1 + "," + a3 + "|x|");
}

}  // namespace
