// The client request table's handlers on a node over a real chain in a temporary home: each
// request goes through the service's ProcessClientRequest as the client API hands it over,
// encoded, and its reply is decoded as a client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/ledger_test_util.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/base/clock.h"
#include "service/views/core_views.h"
#include "service/views/name_view.h"
#include "service/service.h"
#include "service/service_test_util.h"

namespace {

using blockchain::BlockPtr;
using blockchain::handletest::DID;
using blockchain::handletest::Row;
using servicetest::Ask;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;

// Compares blocks by their head only: two blocks count as the same here when the hash of the head
// matches.
common::Hash HashOf(const blockchain::Block& b) { return blockchain::BlockHash(b.Head()); }

std::vector<uint32_t> Heights(const std::vector<blockchain::Block>& blocks) {
  std::vector<uint32_t> out;
  for (const auto& b : blocks) out.push_back(b.Head().Height);
  return out;
}

// The features not built yet as a test wants them; a member left empty answers as the
// default does.
struct ViewTopology : service::NoTopology {
  brova::Result<std::string> observedAddr() override {
    // An empty std::function tests false and throws when called, so the fallback is chosen before
    // the call and a test sets only what it needs.
    return addr ? addr() : NoTopology::observedAddr();
  }
  std::string goOnline() override { return online; }
  std::function<brova::Result<std::string>()> addr;
  // Handed back exactly as it stands, so a test that never sets it gets an empty answer and no
  // failure.
  std::string online;
};
struct ViewRemote : service::NoRemoteQueries {
  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override {
    return call ? call(function, input) : NoRemoteQueries::callRemote(function, input);
  }
  std::function<brova::Result<std::string>(std::string_view, std::string_view)> call;
};
struct ViewEvidence : service::NoEvidence {
  // Keeps a reference and not a copy, so the recorder must outlive this object; the fixture
  // declares rec ahead of evidence for that.
  explicit ViewEvidence(Recorder& r) : rec(r) {}
  brova::Result<service::Queued> queueTX(uint64_t balance, const blockchain::TX& tx) override {
    // With no function set, a transaction meets the default's refusal, which is how a node without
    // a transfer queue is tested.
    return queue ? queue(balance, tx) : NoEvidence::queueTX(balance, tx);
  }
  void sendTransfer(const BlockPtr& tip) override {
    // Notes the height of the tip handed over, so "sendTransfer 2" in the name tests means one
    // start of the sender on the block at height 2.
    rec.Note("sendTransfer " + std::to_string(tip->Head().Height));
  }
  Recorder& rec;
  std::function<brova::Result<service::Queued>(uint64_t, const blockchain::TX&)> queue;
};

// A node on a fresh chain; Start builds it with the features set so far.
class Handlers : public ::testing::Test {
 protected:
  // Returns the service so that a test can wrap the call in ASSERT_TRUE and stop when the build
  // gave nothing. The options share the fixture's feature objects, so a member changed after Start
  // still takes effect on the next request.
  std::shared_ptr<Service> Start(bool full = true) {
    service::Service::Options o = servicetest::Options(keys, full);
    // The test drives the queue's work itself: no rounds of the service's own.
    o.rounds = false;
    o.topology = topology;
    o.remote = remote;
    o.evidence = evidence;
    s_ = servicetest::Build(std::move(o));
    return s_;
  }
  // Appends n passive blocks; the last one.
  BlockPtr Passives(int n) {
    // Stays null when n is 0, so a caller that uses the returned block must ask for at least one.
    BlockPtr b;
    for (int i = 0; i < n; ++i) {
      // Each block is built on the service's present tip, so it has to be appended before the next
      // one is made; building several first would give them all the same parent.
      b = servicetest::NextBlock(*s_);
      // EXPECT and not ASSERT, since gtest's fatal checks compile only in functions returning
      // void.
      EXPECT_TRUE(blockchain::Append_Block(*s_->chain, b));
    }
    return b;
  }
  BlockPtr Append(BlockPtr b) {
    EXPECT_TRUE(blockchain::Append_Block(*s_->chain, b));
    return b;
  }
  std::string Self() const { return s_->NodeID(); }

  // Members are destroyed in reverse order: the fixture's hold on the service goes first, then the
  // features, the keys and the recorder, and the temporary home last. A new member that the
  // service uses belongs above s_.
  Home home;
  Recorder rec;
  Keys keys;
  std::shared_ptr<ViewTopology> topology = std::make_shared<ViewTopology>();
  std::shared_ptr<ViewRemote> remote = std::make_shared<ViewRemote>();
  std::shared_ptr<ViewEvidence> evidence = std::make_shared<ViewEvidence>(rec);
  std::shared_ptr<Service> s_;
};

TEST_F(Handlers, TheLatestBlockAndBlocksByHeightAndByHash) {
  ASSERT_TRUE(Start());
  // Taken before anything is appended, so the genesis block sits at index 0 and blocks[h] is the
  // block at height h all through the test.
  std::vector<BlockPtr> blocks{s_->Latest()};
  for (int i = 0; i < 5; ++i) blocks.push_back(Passives(1));

  auto latest = Ask<blockchain::Block>(*s_, api::BlockLatestRequest{});
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(HashOf(*latest), HashOf(*blocks[5]));

  // An empty error means the block at h is expected; otherwise the request must fail with exactly
  // this text.
  struct ByIndex {
    uint32_t h;
    std::string error;
  };
  // Height 6 is the first one past the tip at 5. 4000000000 does not fit a signed 32-bit integer,
  // so a height that turned signed on its way would show as a negative number in the text.
  for (const ByIndex& c : {ByIndex{5, ""}, ByIndex{0, ""}, ByIndex{3, ""},
                           ByIndex{6, "processing error: no H_6 yet: the latest is H_5"},
                           ByIndex{4000000000u, "processing error: no H_4000000000 yet: the latest is H_5"}}) {
    SCOPED_TRACE(c.h);
    auto got = Ask<blockchain::Block>(*s_, api::BlockByIndexRequest{.Value = c.h});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(HashOf(*got), HashOf(*blocks[c.h]));
  }

  // A stored block that is not the tip is the one answered, and so are the tip and genesis.
  for (int h : {3, 5, 0, 1}) {
    SCOPED_TRACE(h);
    auto got = Ask<blockchain::Block>(*s_, api::BlockByIDRequest{.Value = HashOf(*blocks[h])});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Head().Height, static_cast<uint32_t>(h));
    EXPECT_EQ(HashOf(*got), HashOf(*blocks[h]));
  }
  common::Hash unknown{};
  unknown[0] = 0xab;
  auto none = Ask<blockchain::Block>(*s_, api::BlockByIDRequest{.Value = unknown});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "processing error: no block " + unknown.String() + " here");
}

TEST_F(Handlers, PagesCountFromTheTopAndStopAtABlockThatIsNotThere) {
  ASSERT_TRUE(Start());
  Passives(5);
  // heights is the exact order expected, highest first; replySize is the size the reply reports,
  // which differs from the one asked only when the cap applies.
  struct Case {
    uint32_t current, size;
    std::vector<uint32_t> heights;
    std::string error;
    uint32_t replySize;
  };
  // The expected pages start at tip - Current * Size + Size and go down. With the tip at 5, {2, 2}
  // starts at 5 - 4 + 2 = 3 and lists 3 and 2; {3, 2} starts at 1 and ends there; {0, 2} starts at
  // 7, where there is no block; {9, 2} starts below genesis and lists nothing.
  for (const Case& c : std::vector<Case>{
           {1, 10, {5, 4, 3, 2, 1}, "", 10},
           {0, 2, {}, "No such block at height 7", 2},
           {0, 0, {}, "", 0},
           {1, 2, {5, 4}, "", 2},
           {2, 2, {3, 2}, "", 2},
           {3, 2, {1}, "", 2},  // the genesis block is never listed
           {9, 2, {}, "", 2},
           // A larger size counts as the cap, and the reply says so.
           {1, 5000, {5, 4, 3, 2, 1}, "", service::kPageMaxBlocks},
           // The product wraps in 32 bits: 2^31 * 2 is 0, page 0 again.
           {0x80000000u, 2, {}, "No such block at height 7", 2},
       }) {
    SCOPED_TRACE(testing::Message() << "{" << c.current << ", " << c.size << "}");
    // Made afresh for each case: the case after page 0 expects no such log line, though the case
    // before it wrote one.
    LogLines log;
    auto got = Ask<api::PageReply>(*s_, api::PageRequest{.Current = c.current, .Size = c.size});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->PageRequest.Current, c.current);
    EXPECT_EQ(got->PageRequest.Size, c.replySize);
    // The chain holds six blocks, but the total is the tip's height, in keeping with genesis being
    // left out of the lists.
    EXPECT_EQ(got->Total, 5u);
    EXPECT_EQ(Heights(got->Blocks), c.heights);
    // A page that starts above the tip still gets a decoded reply; the missing block is told in
    // its Error field and not as a failed request.
    EXPECT_EQ(api::TextOf(got->Error), c.error);
    EXPECT_EQ(log.Has("Page: Read_Height==nil"), !c.error.empty());
  }
}

TEST_F(Handlers, MyDataByType) {
  // Read by the topology function at each call and flipped near the end of the test, so one
  // running service gives both outcomes; atomic, so the flip is sound whichever thread reads it.
  std::atomic<bool> addrFails{false};
  topology->addr = [&]() -> brova::Result<std::string> {
    if (addrFails) return brova::Fail(brova::Error::New("no connector answered"));
    return std::string("198.51.100.7:17939");
  };
  topology->online = "3/4";
  ASSERT_TRUE(Start());
  struct Case {
    std::string type;
    std::string data;
    std::string error;
  };
  // The type is matched with its case, so "WHOAMI" is as invalid as "xyz". An empty data with an
  // empty error, as for "mydn" here, is a success that has nothing to tell.
  for (const Case& c : std::vector<Case>{{"mydn", "", ""},
                                         {"whoami", Self(), ""},
                                         {"myip", "198.51.100.7:17939", ""},
                                         {"online", "3/4", ""},
                                         {"xyz", "", "processing error: Invalid type: xyz"},
                                         {"WHOAMI", "", "processing error: Invalid type: WHOAMI"}}) {
    SCOPED_TRACE(c.type);
    LogLines log;
    auto got = Ask<api::MyDataReply>(*s_, api::MyDataRequest{.Type = c.type});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(log.Has("Invalid type: " + c.type)) << log.All();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Data, c.data);
  }
  // The same service answered an address a moment ago, so a failure now shows that "myip" asks the
  // topology each time and keeps no earlier answer.
  addrFails = true;
  auto got = Ask<api::MyDataReply>(*s_, api::MyDataRequest{.Type = "myip"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "processing error: no connector answered");
}

// Each row of the queue as the chain holds it, against the snapshot the test takes.
void ExpectLiveRows(Service& s, const std::vector<uint32_t>& heights) {
  // heights[i] is the height the reply must give for row i. A fatal check in here ends only this
  // helper, not the test that called it.
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  ASSERT_EQ(q.rows.size(), heights.size());
  auto got = Ask<api::LiveWQReply>(s, api::LiveWQRequest{});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Error);
  size_t n = 0;
  // The reply is one flat list, row after row, so n runs on across the rows while j starts again
  // in each. The first member of a row is its center.
  for (size_t i = 0; i < q.rows.size(); ++i) {
    ASSERT_FALSE(q.rows[i].empty());
    for (size_t j = 0; j < q.rows[i].size(); ++j, ++n) {
      ASSERT_LT(n, got->Members.size());
      const api::LiveWQMember& m = got->Members[n];
      SCOPED_TRACE(testing::Message() << "row " << i << " member " << j);
      EXPECT_EQ(m.SlotIndex, i);
      EXPECT_EQ(m.Height, heights[i]);
      EXPECT_EQ(m.IsCenter, j == 0);
      EXPECT_EQ(m.PK, q.rows[i][j].PK);
      EXPECT_EQ(m.IPPort, blockchain::AddrOf(*s.chain, m.PK));
      EXPECT_FALSE(m.IPPort.empty());  // the genesis node answers its built-in address
    }
  }
  // The loop proves that each queue member is in the reply; this proves that the reply has no more
  // than those.
  EXPECT_EQ(got->Members.size(), n);
}

// The three rows carry the heights tip - 3 to tip - 1, held at 0 from below. Tip 5 gives 2, 3, 4;
// tip 1 would give -2, -1, 0 and so gives 0, 0, 0.
TEST_F(Handlers, TheLiveWorkerQueueAtTipOneAndFive) {
  ASSERT_TRUE(Start());
  Passives(1);
  // The heights expected next are stated for a queue that has not been rebuilt, so that is settled
  // first.
  ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  ExpectLiveRows(*s_, {0, 0, 0});  // no height below 0
  Passives(4);
  ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  ExpectLiveRows(*s_, {2, 3, 4});
}

TEST_F(Handlers, TheWorkerQueueDrawWithItsAddresses) {
  ASSERT_TRUE(Start());
  // Twelve registrations at 1, full and not; a draw sees those ten heights below it.
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  // Even numbers are full nodes and odd ones are not, six of each, so a draw can hold both nodes
  // with an address and nodes without one.
  for (unsigned n = 1; n <= 12; ++n) {
    rows.emplace_back(Row(DID(n), 1, {}, /*full=*/n % 2 == 0), blockchain::Attr::REGISTRATION);
  }
  Append(blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows)));
  // Brings the tip to 13, so the draw at 12 is asked for a height the chain already has.
  Passives(12);
  auto got = Ask<api::WorkerQueueReply>(*s_, api::WorkerQueueRequest{.Height = 12});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Error);
  // The same draw made directly on the chain. The two must agree in members and order, so the test
  // relies on a draw giving the same result each time for one chain, height and usage.
  auto drawn = blockchain::ChooseNewNode(*s_->chain, 12, blockchain::ROUsage::kWorkerQueue);
  ASSERT_TRUE(drawn);
  ASSERT_EQ(got->WorkerElems.size(), drawn->size());
  ASSERT_EQ(got->Addrs.size(), drawn->size());
  // With a single member, a wrong order or an address paired with the wrong worker could not show.
  ASSERT_GT(drawn->size(), 1u);
  for (size_t i = 0; i < drawn->size(); ++i) {
    EXPECT_EQ(got->WorkerElems[i].PK, (*drawn)[i]);
    auto row = blockchain::GetPKById(*s_->chain, (*drawn)[i]);
    // The first half checks that the read worked, the second that it found a row.
    ASSERT_TRUE(row && *row);
    // Only a full node's address is given; the others keep an empty entry, so that Addrs[i] still
    // belongs to WorkerElems[i].
    EXPECT_EQ(got->Addrs[i], (*row)->IsFull ? (*row)->Address : "") << (*drawn)[i];
  }
}

TEST_F(Handlers, AWorkerQueueDrawThatFailsIsToldInTheReply) {
  // A client draws through its connectors, and none answers.
  remote->call = [](std::string_view function, std::string_view) -> brova::Result<std::string> {
    return brova::Fail(brova::Errorf("%s: no connector answered", function));
  };
  ASSERT_TRUE(Start(/*full=*/false));
  auto got = Ask<api::WorkerQueueReply>(*s_, api::WorkerQueueRequest{.Height = 12});
  // The request itself succeeds: the failed draw travels in the reply's Error, beside empty lists.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->WorkerElems.empty());
  EXPECT_TRUE(got->Addrs.empty());
  const std::string text(api::TextOf(got->Error));
  // rfind with position 0 can match only at the start, so this is a prefix test. The wording
  // between the prefix and the connector's own message is left open.
  EXPECT_EQ(text.rfind("ListWorkerQueue: ChooseNewNode H_12: ", 0), 0u) << text;
  EXPECT_NE(text.find("ChooseNewNode: no connector answered"), std::string::npos) << text;
}

TEST_F(Handlers, TheRegistryListingWithBalancesSeenHeightsAndConnectors) {
  ASSERT_TRUE(Start());
  const std::string self = Self();
  const std::string outsider = DID(77);  // a connector registered outside the range
  Append(blockchain::handletest::MakeBlock(
      *s_->Latest(), {{Row(outsider, 1), blockchain::Attr::REGISTRATION}}));
  // At 2: A with connectors (the outsider twice, B, a malformed entry), B, and the node.
  const std::string a = DID(1), b = DID(2);
  // Connector entries come as DID@address|number or DID|number. The outsider appears once in each
  // form, and the two must be merged by DID; "|2" has no DID at all.
  Append(blockchain::handletest::MakeBlock(
      *s_->Latest(),
      {{Row(a, 2, {outsider + "@127.0.0.9:1|2", b + "|2", outsider + "|2", "|2"}),
        blockchain::Attr::REGISTRATION},
       {Row(b, 2, {}, /*full=*/false), blockchain::Attr::REGISTRATION},
       {Row(self, 2), blockchain::Attr::REGISTRATION}}));
  Passives(3);
  // B gets no note, so its seen height must come out as 0.
  blockchain::PKNoteCB(a, 4);
  blockchain::PKNoteCB(outsider, 3);
  // A note of 2 for the node itself tells the two sources apart: its row must show the tip, 5, and
  // not this note.
  blockchain::PKNoteCB(self, 2);

  auto got = Ask<api::NodeIDReply>(*s_, api::NodeIDRequest{.Long = true, .I = 2, .J = 2});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Latest, 5u);
  // Nodes, Wallets and Seen run in parallel, one entry per row, so their sizes are checked before
  // the loop indexes all three.
  ASSERT_EQ(got->Nodes.size(), 3u);
  ASSERT_EQ(got->Wallets.size(), 3u);
  ASSERT_EQ(got->Seen.size(), 3u);
  // Gathered in a set because the order of the listing is not part of what is checked.
  std::set<std::string> listed;
  for (size_t i = 0; i < got->Nodes.size(); ++i) {
    auto row = blockchain::NodeDeformat(got->Nodes[i]);
    ASSERT_TRUE(row) << got->Nodes[i];
    listed.insert(row->ID);
    // Only the tail of the ID, to keep the trace short; substr throws if an ID has fewer than 240
    // characters.
    SCOPED_TRACE(row->ID.substr(240));
    EXPECT_EQ(got->Nodes[i], (*blockchain::GetPKById(*s_->chain, row->ID))->Format());
    // Nobody has paid or bought anything on this chain, so each wallet still holds the whole
    // grant.
    EXPECT_EQ(got->Wallets[i], blockchain::kRegistrationGrant);
    // The node's own row is seen at the tip; the others at their last clock block.
    EXPECT_EQ(got->Seen[i], row->ID == self ? 5u : (row->ID == a ? 4u : 0u));
  }
  EXPECT_EQ(listed, (std::set<std::string>{a, b, self}));
  // The outsider once (B is listed already; an empty entry is none).
  ASSERT_EQ(got->OCNodes.size(), 1u);
  EXPECT_EQ(got->OCNodes[0], (*blockchain::GetPKById(*s_->chain, outsider))->Format());
  EXPECT_EQ(got->OCSeen, std::vector<uint64_t>{3});

  // A range with no registrations lists nothing.
  auto empty = Ask<api::NodeIDReply>(*s_, api::NodeIDRequest{.I = 3, .J = 9});
  // The range 3 to 9 runs past the tip at 5, and that alone is no error.
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Nodes.empty());
  EXPECT_TRUE(empty->OCNodes.empty());
  EXPECT_EQ(empty->Latest, 5u);
}

TEST_F(Handlers, TheRegistryListingOfADBLessClientFails) {
  // Without a local registry the request fails outright, unlike the draw of a client above, whose
  // failure is carried inside a reply.
  ASSERT_TRUE(Start(/*full=*/false));
  auto got = Ask<api::NodeIDReply>(*s_, api::NodeIDRequest{.I = 0, .J = 9});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "processing error: a DB-less client has no local PKDB");
}

TEST_F(Handlers, ReplayOnlyBetweenThreeAndThreeBelowTheTip) {
  ASSERT_TRUE(Start());
  Passives(5);
  // The replayable heights are 3 to tip - 3. At tip 5 that is 3..2, an empty range, so even 3 is
  // refused and the text still prints both bounds.
  for (uint32_t h : {0u, 2u, 3u, 5u}) {
    auto got = Ask<api::ReplayReply>(*s_, api::ReplayRequest{.H = h});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Error, "H_" + std::to_string(h) + " not replayable: try 3..2");
    EXPECT_TRUE(got->Rows.empty());
  }
  Passives(5);
  // At tip 10 the range is 3..7: 2 lies just below it, 8 just above it, and 100 is past the tip as
  // well.
  for (uint32_t h : {2u, 8u, 100u}) {
    auto got = Ask<api::ReplayReply>(*s_, api::ReplayRequest{.H = h});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Error, "H_" + std::to_string(h) + " not replayable: try 3..7");
  }
  for (uint32_t h = 3; h <= 7; ++h) {
    SCOPED_TRACE(h);
    auto got = Ask<api::ReplayReply>(*s_, api::ReplayRequest{.H = h});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Error, "");
    ASSERT_EQ(got->Rows.size(), 3u);
    const char* roles[] = {"signers", "organizers", "dd-ers"};
    for (uint32_t i = 0; i < 3; ++i) {
      const api::ReplayRow& row = got->Rows[i];
      EXPECT_EQ(row.Role, roles[i]);
      // The three roles come from three successive heights. For h = 3 the signers are the
      // organizer row at 3, the organizers the one at 4 and the dd-ers the one at 5.
      auto members = blockchain::OrganizerRow(*s_->chain, h + i);
      ASSERT_TRUE(members);
      ASSERT_EQ(row.IDs.size(), members->size());
      ASSERT_EQ(row.DD.size(), members->size());
      for (size_t j = 0; j < members->size(); ++j) {
        EXPECT_EQ(row.IDs[j], blockchain::ShortestUniqueOf(*s_->chain, (*members)[j]));
        // Read one height above the row itself. The last role at h = 7 needs 7 + 2 + 1 = 10, which
        // is the tip, so a replay of 8 would need a block that is not there yet.
        EXPECT_EQ(row.DD[j], blockchain::DDAt(*s_->chain, (*members)[j], h + i + 1));
      }
    }
  }
}

TEST_F(Handlers, TheIPIndexForOneIPOrAll) {
  ASSERT_TRUE(Start());
  // Two full rows claim 127.0.0.2 at 1; the smaller DID holds it.
  Append(blockchain::handletest::MakeBlock(*s_->Latest(),
                                           {{Row(DID(2), 1), blockchain::Attr::REGISTRATION},
                                            {Row(DID(1), 1), blockchain::Attr::REGISTRATION}}));
  Passives(2);
  // The block lists DID(2) ahead of DID(1), so this holder shows that the smaller DID wins and not
  // the first one listed. A row is the IP, a newline, then the holder as JSON.
  const std::string held = "127.0.0.2\n{\"pk\":\"" + DID(1) + "\",\"height\":1}";
  struct Case {
    std::string ip;
    bool all;
    std::vector<std::string> rows;
  };
  for (const Case& c : std::vector<Case>{{"203.0.113.9", false, {}},
                                         {"127.0.0.2", false, {held}},
                                         {"", true, {}}}) {
    SCOPED_TRACE(c.ip);
    // Both forms must give the same rows and counts in these cases.
    for (bool longForm : {false, true}) {
      auto got = Ask<api::IPReply>(*s_, api::IPRequest{.IP = c.ip, .Long = longForm});
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Latest, 3u);
      if (c.all) {
        // Every IP of the index, once, each with its holder.
        const std::vector<std::string> ips = blockchain::IPList(*s_->chain);
        ASSERT_EQ(got->Rows.size(), ips.size());
        // Looked up anywhere in the list, as no order is asked of the whole index.
        EXPECT_NE(std::find(got->Rows.begin(), got->Rows.end(), held), got->Rows.end());
      } else {
        EXPECT_EQ(got->Rows, c.rows);
      }
      // One count per row, all zero here; for an IP nobody holds both lists are empty.
      EXPECT_EQ(got->WQMCounts, std::vector<int32_t>(got->Rows.size(), 0));
    }
  }
}

TEST_F(Handlers, TheNetworkClockNow) {
  ASSERT_TRUE(Start());
  // The reply has to fall between two readings of the node's own clock, one on each side of the
  // request.
  const int64_t before = brova::SystemClock().UnixNano();
  auto got = Ask<api::CNTPReply>(*s_, api::CNTPRequest{});
  const int64_t after = brova::SystemClock().UnixNano();
  ASSERT_TRUE(got) << got.error().Message();
  // Without an estimate the network clock is the node's own.
  EXPECT_GE(got->Ns, before);
  EXPECT_LE(got->Ns, after);
  // That is 10 ms. The two bounds say little if the readings lie far apart, so a request that
  // stalls longer than this fails the test too.
  EXPECT_LT(after - before, 10'000'000);
}

TEST_F(Handlers, UndecodableRequestsAreRefusedAndChangeNothing) {
  // Counts calls of the queue, which would take anything offered, so a count of 0 means that no
  // request got as far as queueing.
  std::atomic<int> queued{0};
  evidence->queue = [&](uint64_t, const blockchain::TX&) -> brova::Result<service::Queued> {
    ++queued;
    return service::Queued{1, 0};
  };
  ASSERT_TRUE(Start());
  Passives(2);
  struct Case {
    std::string path;
    brova::Bytes body;
  };
  for (const Case& c : std::vector<Case>{
           {"PageRequest", {0x08}},                      // a varint cut off
           {"PageRequest", {0x08, 0x81}},                // cut off inside
           {"NameRequest", {0x0a, 0x05, 'a'}},           // a length past the body
           {"NameRequest", {0x12, 0x7f, 'x', 'y'}},
           {"BlockByIndexRequest", {0x0a, 0x01, 0x05}},  // a wrong wire type
           {"BlockByIDRequest", {0x0a, 0x03, 1, 2, 3}},  // a hash of 3 bytes
       }) {
    SCOPED_TRACE(c.path);
    // A NameRequest is answered only to loopback callers, so this address lets its body get as far
    // as the decoding under test.
    brova::ClientRequest from;
    from.RemoteAddr = "127.0.0.1:40000";
    auto got = s_->ProcessClientRequest(from, c.path, c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("decoding: ", 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(queued.load(), 0);
  EXPECT_EQ(s_->GetLatestBlockHeight(), 2u);
}

// ---- Names ----

// A transfer queue that takes a transaction when the balance covers it and what it holds.
class RecordingQueue {
 public:
  // The sum counted as queued before the first offer; it stands for no entry in taken_.
  explicit RecordingQueue(uint64_t queued = 0) : total_(queued) {}
  brova::Result<service::Queued> Offer(uint64_t balance, const blockchain::TX& tx) {
    std::lock_guard lock(mu_);
    // Noted before the balance is checked, so refused offers are listed as well. An empty list
    // therefore means that the queue was never asked.
    offers_.push_back(balance);
    // An exact fit is taken. With a balance of 900 and 850 queued, 100 more makes 950 and is
    // refused; a transaction of 0 is refused too once the queued sum alone exceeds the balance.
    // The refusal has ID 0 and the sum already queued.
    if (balance < total_ + tx.Balance) return service::Queued{0, total_};
    taken_.push_back(tx);
    // IDs are places in the queue counted from 1, which keeps 0 free to mean refused. The sum is
    // the one before this transaction, so total_ grows only afterwards.
    service::Queued q{static_cast<int32_t>(taken_.size()), total_};
    total_ += tx.Balance;
    return q;
  }
  std::vector<blockchain::TX> Taken() const {
    std::lock_guard lock(mu_);
    // Copied while the lock is held, so the caller can read the result without it.
    return taken_;
  }
  std::vector<uint64_t> Offers() const {
    std::lock_guard lock(mu_);
    return offers_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t total_;                     // guarded by mu_
  std::vector<blockchain::TX> taken_;  // guarded by mu_
  std::vector<uint64_t> offers_;       // guarded by mu_
};

// A chain where the node owns "alice", another DID owns "bob", and forty DIDs share a prefix.
class Names : public Handlers {
 protected:
  // Queues through `queue` (the default queue, which takes nothing, without one), noting the
  // sender's starts.
  void Build(RecordingQueue* queue) {
    if (queue != nullptr) {
      // The lambda keeps the bare pointer, so the queue has to live as long as requests may reach
      // it.
      evidence->queue = [queue](uint64_t balance, const blockchain::TX& tx) {
        return queue->Offer(balance, tx);
      };
    }
    ASSERT_TRUE(Start());
    // Block 1 registers the node, bob and the forty; the names follow in block 2, when both of
    // their owners are already on the chain.
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows{
        {Row(Self(), 1), blockchain::Attr::REGISTRATION},
        {Row(bob, 1), blockchain::Attr::REGISTRATION}};
    for (unsigned n = 1; n <= 40; ++n) {
      rows.emplace_back(Row(DID(n), 1), blockchain::Attr::REGISTRATION);
    }
    Append(blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows)));
    BlockPtr b = blockchain::handletest::MakeBlock(*s_->Latest(), {});
    b->Payload->Names = {blockchain::ledgertest::Register(Self(), "alice"),
                         blockchain::ledgertest::Register(bob, "bob")};
    Append(b);
    // The cases about "alice" rest on the node owning it, so a name that was not granted stops the
    // setup here and not in some later reply.
    const std::optional<blockchain::NameRec> alice = blockchain::NameOf(*s_->chain, "alice");
    ASSERT_TRUE(alice);
    ASSERT_EQ(alice->PK, Self());
  }
  // Hides the free Ask inside this fixture, hence the qualified call. A failed request is recorded
  // as a test failure, and an empty reply is returned so that the test can go on.
  api::NameReply Ask(const std::string& op, const std::string& name, const std::string& to = "") {
    auto got = servicetest::Ask<api::NameReply>(*s_, api::NameRequest{.Op = op, .Name = name, .To = to});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : api::NameReply{};
  }
  // The short form depends on which DIDs the chain knows, so expected texts are computed after
  // Build and never written out.
  std::string Short(const std::string& did) { return blockchain::ShortestUniqueOf(*s_->chain, did); }
  // The node's balance: the grant less the fee of "alice".
  static constexpr uint64_t kBalance = blockchain::kRegistrationGrant - blockchain::kNameFee;

  // From the other helper's series and not one of the forty, so it does not match the shared
  // prefix.
  const std::string bob = blockchain::ledgertest::Did(1);
  const std::string prefix = std::string(20, 'd');  // of the forty DID(n)
};

TEST_F(Names, LookupsAndRefusalsQueueNothing) {
  RecordingQueue queue;
  Build(&queue);
  const std::string self = Self();
  // Each case must be refused with this text before anything is offered to the queue.
  struct Case {
    std::string op, name, to;
    std::string error;
  };
  // Names are trimmed and lower-cased before they are judged, so "Al ice" is told as "al ice",
  // while the op is matched as written and "Show" is unknown. An unknown target is told as a name
  // for "zzzz" but as a node for "abcdef0123".
  for (const Case& c : std::vector<Case>{
           {"give", "bob", DID(3), "\"bob\" is not yours"},
           {"give", "nobody", DID(3), "\"nobody\" is not yours"},
           {"give", "alice", self, "that is you"},
           {"give", "alice", "zzzz", "no registered name zzzz"},
           {"give", "alice", "abcdef0123", "no registered node abcdef0123"},
           {"give", "Al ice", DID(3), "\"al ice\": no spaces or control characters"},
           {"register", "bob", "",
            "\"bob\" is registered: owner " + Short(bob) + " since ledger page 2"},
           {"register", prefix,  "",
            "\"" + prefix + "\" names the DID " + Short(DID(1)) +
                ": a name is never a DID, choose another"},
           {"show", prefix, "",
            "\"" + prefix + "\" names the DID " + Short(DID(1)) +
                ": a name is never a DID, choose another"},
           {"Show", "alice", "", "unknown op Show"},
           {"", "alice", "", "unknown op "},
           {"show", "", "", "\"\": an empty name"},
       }) {
    SCOPED_TRACE(c.op + " " + c.name + " " + c.to.substr(0, 12));
    LogLines log;
    const api::NameReply got = Ask(c.op, c.name, c.to);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.ID, 0);
    EXPECT_TRUE(got.Code.empty());
    EXPECT_FALSE(log.Has("_NAME_"));
  }
  // Stronger than finding nothing taken: the queue was not even asked.
  EXPECT_TRUE(queue.Offers().empty());
  EXPECT_EQ(rec.Count("sendTransfer 2"), 0u);

  // "mine" answers the node's names whatever the name says.
  api::NameReply mine = Ask("mine", "  NOT a name!! ");
  EXPECT_EQ(mine.Error, "");
  EXPECT_EQ(mine.Names, std::vector<std::string>{"alice"});
  // The name comes back trimmed and lower-cased even though, with its spaces, it could not be
  // registered.
  EXPECT_EQ(mine.Name, "not a name!!");

  // A registered name shows its owner; a free one its price two heights on.
  api::NameReply shown = Ask("show", " Bob ");
  EXPECT_EQ(shown.Error, "");
  EXPECT_EQ(shown.Name, "bob");
  EXPECT_EQ(shown.PK, bob);
  EXPECT_EQ(shown.Owner, Short(bob));
  // The height of the block that registered it, the second after genesis.
  EXPECT_EQ(shown.H, 2u);
  EXPECT_EQ(shown.Price, 0u);
  api::NameReply free = Ask("show", "carol");
  EXPECT_EQ(free.Error, "");
  EXPECT_EQ(free.PK, "");
  // The tip is at 2, so two heights on is 4.
  EXPECT_EQ(free.Price, blockchain::NamePrice(4));

  // Forty DIDs match: the ambiguity text, and the first thirty listed.
  api::NameReply many = Ask("give", "alice", prefix);
  EXPECT_EQ(many.Error, prefix + " matches 40 nodes");
  ASSERT_EQ(many.Matches.size(), blockchain::kMatchesShown);
  const std::vector<std::string> all = blockchain::MatchAddress(*s_->chain, prefix);
  for (size_t i = 0; i < many.Matches.size(); ++i) {
    // Each line is the short form, two spaces and the full DID, in the order in which the chain's
    // own search lists them.
    EXPECT_EQ(many.Matches[i], Short(all[i]) + "  " + all[i]);
  }
  EXPECT_TRUE(queue.Offers().empty());
}

TEST_F(Names, RegisterAndGiveQueueWhatTheQueueTakes) {
  RecordingQueue queue;
  Build(&queue);
  LogLines log;
  api::NameReply reg = Ask("register", " Carol ");
  EXPECT_EQ(reg.Error, "");
  EXPECT_EQ(reg.Name, "carol");
  EXPECT_EQ(reg.Price, blockchain::NamePrice(4));
  EXPECT_EQ(reg.ID, 1);

  // Twelve characters of bob's DID are enough to name him; the queued transaction below carries
  // the full DID.
  api::NameReply give = Ask("give", "alice", bob.substr(0, 12));
  EXPECT_EQ(give.Error, "");
  EXPECT_EQ(give.ID, 2);
  EXPECT_EQ(give.PK, Self());
  EXPECT_EQ(give.Owner, Short(bob));
  EXPECT_EQ(log.With("_NAME_ \"alice\" given to " + Short(bob)).size(), 1u) << log.All();

  const std::vector<blockchain::TX> taken = queue.Taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Name, "carol");
  // A registration carries its price as the amount and no receiver; a gift carries the receiver
  // and an amount of 0.
  EXPECT_EQ(taken[0].Balance, blockchain::NamePrice(4));
  EXPECT_EQ(taken[0].To, "");
  EXPECT_EQ(taken[1].Name, "alice");
  EXPECT_EQ(taken[1].To, bob);
  EXPECT_EQ(taken[1].Balance, 0u);
  // Both offers give the chain's balance. The registration queued first is not taken off for the
  // second: setting queued sums against the balance is the queue's work.
  EXPECT_EQ(queue.Offers(), (std::vector<uint64_t>{kBalance, kBalance}));
  // Each queued transaction starts the sender with the tip.
  EXPECT_TRUE(rec.Await("sendTransfer 2", 2));
}

TEST_F(Names, WhatTheQueueRefusesIsToldAndNotLogged) {
  // 850 coins queued already: a 100-coin registration does not fit in 900.
  RecordingQueue short850(850 * blockchain::kCoin);
  Build(&short850);
  LogLines log;
  api::NameReply reg = Ask("register", "carol");
  // The three sums are in coins: 850 + 100 = 950 is more than 900.
  EXPECT_EQ(reg.Error,
            "insufficient funds: balance 900.00000000, 850.00000000 already queued to send, "
            "this one 100.00000000; nothing queued");
  EXPECT_EQ(reg.ID, 0);
  // The price is still told, though nothing was queued for it.
  EXPECT_EQ(reg.Price, blockchain::NamePrice(4));
  EXPECT_TRUE(short850.Taken().empty());
  EXPECT_EQ(rec.Count("sendTransfer 2"), 0u);
}

TEST_F(Names, AGiftTheQueueRefusesLogsNothing) {
  RecordingQueue over(1000 * blockchain::kCoin);  // more than the whole balance
  Build(&over);
  LogLines log;
  api::NameReply give = Ask("give", "alice", bob);
  // The gift itself costs nothing, yet 1000 + 0 is more than 900, so the sum queued before it is
  // enough to refuse it.
  EXPECT_EQ(give.Error,
            "insufficient funds: balance 900.00000000, 1000.00000000 already queued to send, "
            "this one 0.00000000; nothing queued");
  EXPECT_EQ(give.ID, 0);
  EXPECT_FALSE(log.Has("_NAME_")) << log.All();
  EXPECT_TRUE(over.Taken().empty());
  EXPECT_EQ(rec.Count("sendTransfer 2"), 0u);
}

TEST_F(Names, WithoutATransferQueueNothingIsQueued) {
  Build(nullptr);
  LogLines log;
  // Both requests are made before the first check runs, the registration first, as the elements of
  // a braced list are evaluated in order.
  for (const api::NameReply& got : {Ask("register", "carol"), Ask("give", "alice", bob)}) {
    // This text comes from the default queue, which Build leaves in place when it is given no
    // queue.
    EXPECT_EQ(got.Error, "the coin transfer queue is not running here");
    EXPECT_EQ(got.ID, 0);
  }
  EXPECT_FALSE(log.Has("_NAME_"));
  EXPECT_EQ(rec.Count("sendTransfer 2"), 0u);
}

}  // namespace
