// The node view over a real chain handle (stores in a temporary home): the tip, the worker
// queue, the registry rows and dial addresses, the organizer row, and the sender check and
// row line read through it.
#include "service/net/chain_node_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/rules_test_util.h"
#include "blockchain/test_chain.h"
#include "brova/base/clock.h"
#include "service/net/message_layer.h"
#include "service/net/row_log.h"
#include "testing/log_capture.h"

namespace {

using rulestest::AddressOf;
using rulestest::DID;

class ChainNodeViewTest : public ::testing::Test {
 protected:
  // The order matters: the registry rows come first, then the block at height 40 becomes the tip,
  // and the address database is filled last because it is read from those rows. WQ_Invariant
  // returns something false when the queue is in order.
  void SetUp() override {
    rulestest::InsertFull(bc_, 1, 60, [](unsigned i) { return i; });
    blockchain::UpdateLatest(bc_, rulestest::MakeBlock(40, DID(500)));
    ASSERT_FALSE(blockchain::WQ_Invariant(bc_));
    blockchain::seedAddressDB();  // as the node's start fills it from the registry
  }

  // Declared first so that the temporary directory exists before the chain opens its stores and is
  // removed only after the chain is gone. The view refers to the chain and so comes last.
  rulestest::TempHome home_;
  blockchain::chaintest::TestChain bc_;
  service::net::ChainNodeView view_{bc_, [] { return DID(7); }, true};
};

// DID(999) is never registered; each lookup has its own way of saying so: no row, an empty
// address, or false.
TEST_F(ChainNodeViewTest, ReadsTheChain) {
  EXPECT_EQ(view_.tipHeight(), 40u);
  ASSERT_TRUE(view_.tip());
  EXPECT_EQ(view_.tip()->Head().NodeID, DID(500));
  EXPECT_EQ(view_.selfID(), DID(7));
  EXPECT_TRUE(view_.isFull());
  const service::net::WorkerQueueRows q = view_.workerQueue();
  ASSERT_EQ(q.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(q[i].size(), bc_.WorkerQueue[i].size());
    for (size_t j = 0; j < q[i].size(); ++j) EXPECT_EQ(q[i][j].PK, bc_.WorkerQueue[i][j].PK);
  }
  auto row = view_.nodeRow(DID(3));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsFull);
  EXPECT_EQ(row->Address, AddressOf(3));
  EXPECT_FALSE(view_.nodeRow(DID(999)));
  EXPECT_EQ(view_.dialAddr(DID(3)), AddressOf(3));
  EXPECT_EQ(view_.dialAddr(DID(999)), "");
  EXPECT_TRUE(view_.addressKnown(DID(3)));
  EXPECT_FALSE(view_.addressKnown(DID(999)));
  // Asked for two heights above the tip, so the row is worked out for a height that has no block
  // yet.
  auto org = view_.organizerRow(42);
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, *blockchain::OrganizerRow(bc_, 42));
}

TEST_F(ChainNodeViewTest, TheSenderCheckAndTheRowLineReadTheRegistry) {
  brova::TestClock clock;
  service::net::MessageLayer layer(clock, view_, {});
  // Taken from the queue as it stands, since the fixture doesn't fix which nodes land in it.
  const std::string member = view_.workerQueue()[0][0].PK;
  const std::string memberIP = blockchain::ipOf(view_.nodeRow(member)->Address);
  EXPECT_TRUE(layer.admission().intercomer(memberIP, ""));
  EXPECT_TRUE(layer.admission().intercomer("", member));
  // A registered node outside the queue is no intercomer.
  const auto q = view_.workerQueue();
  // Node numbers start at 1, so 0 means that none was found; the assertion after the loop stops
  // the test in that case.
  unsigned outsider = 0;
  for (unsigned i = 1; i <= 60 && outsider == 0; ++i) {
    const bool in = std::any_of(q.begin(), q.end(), [&](const auto& r) {
      return std::any_of(r.begin(), r.end(), [&](const auto& m) { return m.PK == DID(i); });
    });
    if (!in) outsider = i;
  }
  ASSERT_NE(outsider, 0u);
  // IP and ID go in together, so one false shows that neither is accepted.
  EXPECT_FALSE(layer.admission().intercomer(blockchain::ipOf(AddressOf(outsider)), DID(outsider)));

  // Capturing starts only here, so lines written by the checks above can't upset the count of one.
  testutil::Capture log(5);
  service::net::logRows(view_, view_.tip().get());
  ASSERT_EQ(log.At().size(), 1u);
  const auto row = blockchain::OrganizerRow(bc_, 40);
  ASSERT_TRUE(row);
  // The space after the count keeps a row of 4 from matching a line that says 40.
  EXPECT_TRUE(log.At()[0].starts_with("_ROW_ H:40 dd " + std::to_string(row->size()) + " "))
      << log.At()[0];
}

}  // namespace
