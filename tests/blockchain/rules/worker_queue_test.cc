/*
 * Tests the worker queue, three rows of drawn DIDs, and the lookup of a DID's address. At tip h
 * row i is the draw at height h - 3 + i, stopping at 0, so tip 100 holds the draws at 97, 98 and
 * 99. WQ_Invariant rebuilds the rows from the tip, whereas ChangeEpoch moves them up by one,
 * retires the first and adds a new draw; the latest block has to be updated before either. A node
 * without a database asks its connector instead, which the tests replace with a lambda.
 */
#include "blockchain/rules/worker_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/network_data.h"
#include "brova/base/json.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::DID;
using rulestest::LogLines;
using rulestest::TempHome;

DIDList Draw(BlockChain& bc, uint32_t h) {
  auto d = ChooseNewNode(bc, h, ROUsage::kWorkerQueue);
  EXPECT_TRUE(d);
  return d ? *d : DIDList{};
}

DIDList Tail(DIDList d) {
  if (!d.empty()) d.erase(d.begin());
  return d;
}

// Queue rows keep the order of the draw while OrganizerRow returns them sorted, so a queue row is
// sorted before the two are compared.
DIDList Sorted(DIDList d) {
  std::ranges::sort(d);
  return d;
}

DIDList PKs(const std::vector<WorkerPair>& row) {
  DIDList out;
  for (const WorkerPair& p : row) out.push_back(p.PK);
  return out;
}

// A registry of full nodes registered over the first heights, so that draws at different
// heights see different registries.
class WorkerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DID(1 + i) is registered at height i: DID(1) at 0, DID(98) at 97, DID(99) at 98. The draw at
    // 98 thus sees one node more than the draw at 97.
    rulestest::InsertFull(bc_, 1, 120, [](unsigned i) { return i; });
  }

  void Tip(uint32_t h, const std::string& author) { UpdateLatest(bc_, rulestest::MakeBlock(h, author)); }

  TempHome home_;
  chaintest::TestChain bc_;
};

TEST(RowDrawnAt, ClampsAtZeroWithoutWrapping) {
  EXPECT_EQ(RowDrawnAt(100, 0), 97u);
  EXPECT_EQ(RowDrawnAt(100, 2), 99u);
  EXPECT_EQ(RowDrawnAt(2, 0), 0u);
  EXPECT_EQ(RowDrawnAt(2, 1), 0u);
  EXPECT_EQ(RowDrawnAt(2, 2), 1u);
  EXPECT_EQ(RowDrawnAt(0, 2), 0u);
  // Near the upper limit h + row would wrap: UINT32_MAX + 2 is 1 in 32 bits, and a clamp on that
  // sum would give 0.
  EXPECT_EQ(RowDrawnAt(UINT32_MAX, 2), UINT32_MAX - 1);
}

// A block's signers are row 0 of the queue at its parent.
TEST(SignerDrawAt, IsRowZeroAtTheParent) {
  const struct {
    uint32_t h, want;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {5, 1}, {100, 96}};
  for (const auto& c : cases) {
    EXPECT_EQ(signerDrawAt(c.h), c.want) << c.h;
    // Height 0 has no parent, and h - 1 would wrap there. For 100 the parent is 99, whose row 0
    // was drawn at 96.
    if (c.h > 0) {
      EXPECT_EQ(signerDrawAt(c.h), RowDrawnAt(c.h - 1, 0)) << c.h;
    }
  }
}

TEST_F(WorkerQueueTest, RebuildAtTip100) {
  Tip(100, DID(500));
  ASSERT_FALSE(WQ_Invariant(bc_));
  ASSERT_EQ(bc_.WorkerQueue.size(), 3u);
  EXPECT_EQ(PKs(bc_.WorkerQueue[0]), Draw(bc_, 97));
  EXPECT_EQ(PKs(bc_.WorkerQueue[1]), Draw(bc_, 98));
  EXPECT_EQ(PKs(bc_.WorkerQueue[2]), Draw(bc_, 99));
  // Guards the checks above: if the two draws were equal, rows in the wrong order would pass.
  EXPECT_NE(Draw(bc_, 97), Draw(bc_, 98));
  // A rebuild puts the tip's author at the head of the retired row, even one like DID(500) that
  // the fixture did not register; the rest comes from the draw at 96, the signer draw of block
  // 100.
  DIDList retired = {DID(500)};
  for (const std::string& d : Tail(Draw(bc_, 96))) retired.push_back(d);
  EXPECT_EQ(PKs(bc_.Retired.WP), retired);
  EXPECT_EQ(bc_.Retired.Height, 100u);

  auto wq = WQAt(bc_, 100);
  ASSERT_TRUE(wq);
  EXPECT_EQ(wq->Rows, (std::vector<DIDList>{Draw(bc_, 97), Draw(bc_, 98), Draw(bc_, 99)}));
  EXPECT_EQ(wq->Retired, Draw(bc_, 96));
  // OrganizerRow(h) is row 0 at tip h, sorted; OrganizerRow(h + 2) is row 2.
  EXPECT_EQ(OrganizerRow(bc_, 100), Sorted(PKs(bc_.WorkerQueue[0])));
  EXPECT_EQ(OrganizerRow(bc_, 102), Sorted(PKs(bc_.WorkerQueue[2])));
}

TEST_F(WorkerQueueTest, AtTheStartOfTheChainHeightsClampToZero) {
  const DIDList d0 = Draw(bc_, 0), d1 = Draw(bc_, 1);
  Tip(2, DID(7));
  ASSERT_FALSE(WQ_Invariant(bc_));
  EXPECT_EQ(PKs(bc_.WorkerQueue[0]), d0);
  EXPECT_EQ(PKs(bc_.WorkerQueue[1]), d0);
  EXPECT_EQ(PKs(bc_.WorkerQueue[2]), d1);

  auto genesis = GetGenesisBlock();
  UpdateLatest(bc_, genesis);
  ASSERT_FALSE(WQ_Invariant(bc_));
  for (const auto& row : bc_.WorkerQueue) EXPECT_EQ(PKs(row), d0);
  DIDList retired = {genesis->Head().NodeID};
  for (const std::string& d : Tail(d0)) retired.push_back(d);
  EXPECT_EQ(PKs(bc_.Retired.WP), retired);
  EXPECT_EQ(bc_.Retired.Height, 0u);

  for (uint32_t h : {0u, 1u, 2u, 3u}) EXPECT_EQ(OrganizerRow(bc_, h), Sorted(d0)) << h;
  EXPECT_EQ(OrganizerRow(bc_, 4), Sorted(d1));
  // This overload takes the draw height itself, so 1 means the draw at 1, where OrganizerRow needs
  // 4 for the same row.
  EXPECT_EQ(RowDrawnAt(bc_, 1), Sorted(d1));
}

TEST_F(WorkerQueueTest, ChangeEpochShiftsByOneRow) {
  Tip(50, DID(9));
  ASSERT_FALSE(WQ_Invariant(bc_));
  const auto before = bc_.WorkerQueue;
  auto next = rulestest::MakeBlock(51, DID(10));
  UpdateLatest(bc_, next);
  // Tip 50 holds the draws at 47, 48 and 49. The step to 51 keeps 48 and 49, retires 47 and draws
  // at 50.
  ASSERT_FALSE(ChangeEpoch(bc_, next));
  ASSERT_EQ(bc_.WorkerQueue.size(), 3u);
  EXPECT_EQ(PKs(bc_.WorkerQueue[0]), PKs(before[1]));
  EXPECT_EQ(PKs(bc_.WorkerQueue[1]), PKs(before[2]));
  EXPECT_EQ(PKs(bc_.WorkerQueue[2]), Draw(bc_, 50));
  DIDList retired = {before[0][0].PK};  // the drawn centre, not the tip's author
  for (const std::string& d : Tail(Draw(bc_, 47))) retired.push_back(d);
  EXPECT_EQ(PKs(bc_.Retired.WP), retired);
  EXPECT_EQ(bc_.Retired.Height, 51u);
  // The shift agrees with a rebuild at the new tip, apart from the retired row's head.
  chaintest::TestChain fresh;
  UpdateLatest(fresh, next);
  ASSERT_FALSE(WQ_Invariant(fresh));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(PKs(fresh.WorkerQueue[i]), PKs(bc_.WorkerQueue[i]));
}

TEST_F(WorkerQueueTest, ChangeEpochWithABlockThatIsNotTheLatestChangesNothing) {
  LogLines log;
  Tip(60, DID(9));
  ASSERT_FALSE(WQ_Invariant(bc_));
  const auto rows = bc_.WorkerQueue;
  const auto retired = bc_.Retired.WP;
  auto stranger = rulestest::MakeBlock(61, DID(11));
  ASSERT_FALSE(ChangeEpoch(bc_, stranger));
  EXPECT_TRUE(log.Has("ChangeEpoch: H_61 is not latest — left as it is"));
  ASSERT_EQ(bc_.WorkerQueue.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(PKs(bc_.WorkerQueue[i]), PKs(rows[i]));
  EXPECT_EQ(PKs(bc_.Retired.WP), PKs(retired));
  EXPECT_EQ(bc_.Retired.Height, 60u);
  EXPECT_EQ(GetLatest(bc_)->Head().Height, 60u);
}

// A leaf that cannot be read makes the draws fail: a running node refuses to change its
// queue and goes on; only the start stops the process.
TEST_F(WorkerQueueTest, ADrawErrorIsRefusedNotFatalExceptAtStart) {
  LogLines log;
  Tip(70, DID(9));
  ASSERT_FALSE(WQ_Invariant(bc_));
  const auto rows = bc_.WorkerQueue;
  closeLeaves();
  // Cached draws could answer without reading the damaged files, so the cache is emptied once the
  // stores are closed.
  drawCache().Forget();
  for (const auto& e : std::filesystem::recursive_directory_iterator(leafRoot())) {
    if (e.is_regular_file() && e.path().filename() != "TAG" &&
        e.path().filename().string().find("lock") == std::string::npos) {
      std::ofstream(e.path(), std::ios::trunc) << "not a store file, just bytes";
    }
  }
  auto next = rulestest::MakeBlock(71, DID(10));
  UpdateLatest(bc_, next);
  brova::Error err = ChangeEpoch(bc_, next);
  ASSERT_TRUE(err);
  // Tip 71 needs one new draw, at 70; the rebuild below starts with row 0 at 68, which is why its
  // message names 68.
  EXPECT_TRUE(err.Message().starts_with("ChangeEpoch: RODB Query error at H_70: ")) << err.Message();
  EXPECT_TRUE(log.Has("ChangeEpoch: RODB Query error at H_70: "));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(PKs(bc_.WorkerQueue[i]), PKs(rows[i]));

  err = WQ_Invariant(bc_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("WQ_Invariant: ChooseNewNode for height 68 failed: "))
      << err.Message();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(PKs(bc_.WorkerQueue[i]), PKs(rows[i]));

  EXPECT_EXIT(WQ_InvariantAtStart(bc_), ::testing::ExitedWithCode(255),
              "WQ_Invariant: ChooseNewNode for height 68 failed");
}

TEST_F(WorkerQueueTest, AClientTakesItsRowsFromItsConnector) {
  LogLines log;
  Tip(80, DID(9));
  auto served = wqAtLocal(bc_, 81);
  ASSERT_TRUE(served);
  int rows = 3;
  NoDB.store(true);
  bc_.connector.call = [&](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
    if (fn == "WQAt") {
      EXPECT_EQ(in, "{\"h\":81,\"u\":0}");
      WQAtOut out = *served;
      out.Rows.resize(static_cast<size_t>(rows));
      return brova::json::Encode(out);
    }
    return brova::Fail(brova::Error::New("not served"));
  };
  auto next = rulestest::MakeBlock(81, DID(10));
  UpdateLatest(bc_, next);
  // Made-up names show where each part comes from: old0 must become the head of the retired row,
  // while its tail and the new row 2 come from the connector.
  bc_.WorkerQueue = {{WorkerPair{"old0"}}, {WorkerPair{"old1"}}, {WorkerPair{"old2"}}};
  ASSERT_FALSE(ChangeEpoch(bc_, next));
  EXPECT_EQ(PKs(bc_.WorkerQueue[2]), served->Rows[2]);
  DIDList retired = {"old0"};
  for (const std::string& d : Tail(served->Retired)) retired.push_back(d);
  EXPECT_EQ(PKs(bc_.Retired.WP), retired);

  ASSERT_FALSE(WQ_Invariant(bc_));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(PKs(bc_.WorkerQueue[i]), served->Rows[i]);

  rows = 2;
  auto wrong = WQAt(bc_, 81);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "WQAt H_81: 2 rows from the OC, want 3");
  bc_.Retired.Height = 5;
  // A client whose fetch fails still takes the tip and empties its three rows, where a node with a
  // database keeps the old rows and returns the error. The height 5 is a marker that shows the
  // retired row was not written.
  ASSERT_FALSE(ChangeEpoch(bc_, next));
  EXPECT_TRUE(log.Has("ChangeEpoch: WQAt H_81: WQAt H_81: 2 rows from the OC, want 3 — tip taken, WQ empty until the next draw"))
      << log.All();
  ASSERT_EQ(bc_.WorkerQueue.size(), 3u);
  for (const auto& row : bc_.WorkerQueue) EXPECT_TRUE(row.empty());
  EXPECT_EQ(bc_.Retired.Height, 5u);  // the retired row is left as it was
  // The lambda refers to locals of this test and NoDB is shared by the process, so both are
  // cleared before the test ends.
  bc_.connector.call = nullptr;
  NoDB.store(false);
}

TEST(AddrOf, OnlyAFullRowThatHoldsItsIP) {
  TempHome home;
  chaintest::TestChain bc;
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(1), 4, true, "10.0.0.1:17939")));
  Node later = rulestest::Row(DID(2), 6, true, "10.0.0.1:17939");  // the same IP, later
  ASSERT_FALSE(pkInsert(bc, later));
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(3), 4, false, "10.0.0.3:17939")));
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(4), 4, true, "")));
  struct Case {
    std::string id, want;
  } cases[] = {
      {DID(1), "10.0.0.1:17939"},
      {DID(2), ""},  // its IP is held by DID(1)
      {DID(3), ""},  // a client
      {DID(4), ""},  // no address
      {DID(5), ""},  // unknown
      {Genesis_NodeID(), std::string(GenesisAddress())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddrOf(bc, c.id), c.want) << c.id.substr(240);
    EXPECT_EQ(ResolveAddr(bc, c.id), c.want);
  }
  EXPECT_EQ(Addr(bc, WorkerPair{DID(1)}), "10.0.0.1:17939");

  // A named call takes and returns JSON, hence the quotes; a DID whose IP is held by another row
  // gives an empty string and not an error.
  EXPECT_EQ(Call(bc, "AddrOf", brova::json::Encode(DID(1))), "\"10.0.0.1:17939\"");
  EXPECT_EQ(Call(bc, "AddrOf", brova::json::Encode(DID(2))), "\"\"");
}

TEST(AddrOf, ADBLessNodeAsksAndFallsBackToTheGenesisAddress) {
  chaintest::TestChain bc;
  LogLines log;
  NoDB.store(true);
  bc.connector.call = [](std::string_view, std::string_view) -> brova::Result<std::string> {
    return brova::Fail(brova::Error::New("offline"));
  };
  // With the connector failing, the genesis DID still has a known address to fall back on, while
  // DID(1) has none and gives an empty string.
  EXPECT_EQ(AddrOf(bc, Genesis_NodeID()), GenesisAddress());
  EXPECT_EQ(AddrOf(bc, DID(1)), "");
  EXPECT_TRUE(log.Has("_OC_ AddrOf: offline"));
  bc.connector.call = [](std::string_view, std::string_view) -> brova::Result<std::string> {
    return std::string("\"10.9.9.9:17939\"");
  };
  EXPECT_EQ(AddrOf(bc, DID(1)), "10.9.9.9:17939");
  bc.connector.call = nullptr;
  NoDB.store(false);
}

TEST_F(WorkerQueueTest, TheWQAtNamedCallAnswersTheLocalRows) {
  Tip(100, DID(9));
  auto got = Call(bc_, "WQAt", "{\"h\":90}");
  ASSERT_TRUE(got) << got.error().Message();
  // The rows asked for are those of height 90, not of the tip at 100, and u may be left out of the
  // request.
  EXPECT_EQ(*got, brova::json::Encode(*wqAtLocal(bc_, 90)));
  auto at0 = wqAtLocal(bc_, 0);
  ASSERT_TRUE(at0);
  EXPECT_TRUE(at0->Retired.empty());  // no retired row at height 0
  // At height 3 the parent is 2, whose row 0 clamps to the draw at 0; height 0 has no parent and
  // so nothing to retire.
  EXPECT_EQ(wqAtLocal(bc_, 3)->Retired, Draw(bc_, 0));
}

}  // namespace
}  // namespace blockchain
