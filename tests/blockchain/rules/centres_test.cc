#include "blockchain/rules/centres.h"

#include <gtest/gtest.h>

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/network_data.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/base/json.h"
#include "utils/short_form.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::DID;
using rulestest::TempHome;
using List = std::vector<std::string>;

TEST(ColumnEntries, FormatAndHeight) {
  EXPECT_EQ(FormatColEntry("d", "", "17939", 5), "d|5");
  EXPECT_EQ(FormatColEntry("d", "10.0.0.1", "28633", 7), "d@10.0.0.1:28633|7");
  EXPECT_EQ(FormatColEntry("d", "fd00::1", "17939", 0), "d@[fd00::1]:17939|0");

  struct Case {
    const char* entry;
    std::optional<uint32_t> want;
  } cases[] = {
      {"d|5", 5},
      {"d@10.0.0.1:28633|4294967295", 4294967295u},
      {"a|b|7", 7},
      {"d|007", 7},
      {"d", std::nullopt},
      {"d|", std::nullopt},
      {"d|x5", std::nullopt},
      {"d|5x", std::nullopt},
      {"d|-1", std::nullopt},
      {"d|+1", std::nullopt},
      {"d|4294967296", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(centerEntryHeight(c.entry), c.want) << c.entry;
}

TEST(ColumnEntries, ColHostIsAnIPOrNothing) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"10.0.0.1:17939", "10.0.0.1"}, {" 10.0.0.1:17939 ", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},       {"[fd00::1]:17939", "fd00::1"},
      {"fd00::1", "fd00::1"},         {"node.example:17939", ""},
      {"", ""},                       {"10.0.0.300:1", ""},
  };
  for (const Case& c : cases) {
    Node n;
    n.Address = c.address;
    EXPECT_EQ(ColHost(&n), c.want) << c.address;
  }
  EXPECT_EQ(ColHost(nullptr), "");
}

TEST(CentreLists, UpsertDropAndPrune) {
  const List list = {"a@10.0.0.1:17939|5", "b|6", "c|7"};
  EXPECT_EQ(UpsertCenter(list, "a@10.0.0.9:28633|9"), (List{"b|6", "c|7", "a@10.0.0.9:28633|9"}));
  EXPECT_EQ(UpsertCenter({}, "a|1"), List{"a|1"});
  EXPECT_EQ(DropCenter(list, "b"), (List{"a@10.0.0.1:17939|5", "c|7"}));
  EXPECT_TRUE(DropCenter({"b|1", "b@10.0.0.2:1|2"}, "b").empty());

  TempHome home;  // ServerStar reads the genesis sample: 8, so an entry lives 34560 heights
  chaintest::TestChain bc;
  const List aged = {"a|100", "b", "c|x", "d|40000"};
  EXPECT_EQ(PruneCenters(bc, aged, 100 + 34560), (List{"a|100", "d|40000"}));
  EXPECT_EQ(PruneCenters(bc, aged, 100 + 34561), (List{"d|40000"}));
  EXPECT_TRUE(PruneCenters(bc, {"b"}, 0).empty());
}

// Registry before the block at h = 50: centre C (a client) names X; centre F (full) names
// X too; X (full) lists both, and an entry old enough to be pruned.
class MirrorTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kH = 50;
  const std::string C = DID(1), F = DID(2), X = DID(3), Y = DID(4), Z = DID(5);

  void SetUp() override {
    Node c = rulestest::Row(C, 1, false, "10.0.0.1:28633");
    c.Connectors = List{X + "|3"};
    Node f = rulestest::Row(F, 1, true, "10.0.0.2:17939");
    f.Connectors = List{X + "|4"};
    Node x = rulestest::Row(X, 1, true, "10.0.0.3:17939");
    x.Centers = {C + "@10.0.0.1:28633|3", F + "@10.0.0.2:17939|4"};
    Node y = rulestest::Row(Y, 1, true, "10.0.0.4:17939");
    for (const Node& n : {c, f, x, y}) ASSERT_FALSE(pkInsert(bc_, n));
  }

  TempHome home_;
  chaintest::TestChain bc_;
};

TEST_F(MirrorTest, AddsDropsAndKeepsOneEntryPerCentre) {
  Payload p;
  p.Height = kH - 1;
  // C moves from X to Y, naming Y twice (the first wins) and itself (skipped).
  Node c = rulestest::Row(C, 1, false, "10.0.0.1:28633");
  c.Connectors = List{Y + "|48", Y + "|49", C + "|49", ""};
  // F keeps X and adds Z, a DID without a row, with an entry that has no height.
  Node f = rulestest::Row(F, 1, true, "10.0.0.2:17939");
  f.Connectors = List{X + "|4", Z};
  p.Nodes = {c, f};
  p.Attrs = {Attr::UPDATE, Attr::UPDATE};

  auto got = centersMirror(bc_, &p, kH);
  ASSERT_TRUE(got);
  std::map<std::string, List> want = {
      {C, {}},
      {F, {}},
      // The session port: C is a client. F's entry is written again at its own height.
      {X, {F + "@10.0.0.2:17939|4"}},
      {Y, {C + "@10.0.0.1:28633|48"}},
      // Z has no row, so it is not full: the session port, at the block's height.
      {Z, {F + "@10.0.0.2:28633|50"}},
  };
  EXPECT_EQ(*got, want);
}

// Two rows of one DID in a payload: the later entry for a centre replaces the earlier, and a
// centre one row names while the other gives it up (against the row before the block) ends
// dropped.
TEST_F(MirrorTest, RowsOfOneDIDAddReplaceAndDropInTurn) {
  Payload p;
  p.Height = kH - 1;
  Node first = rulestest::Row(C, 1, false, "10.0.0.1:28633");
  first.Connectors = List{X + "|4", Y + "|48"};
  Node second = first;
  second.Connectors = List{Y + "|49"};
  p.Nodes = {first, second};
  p.Attrs = {Attr::UPDATE, Attr::UPDATE};
  auto got = centersMirror(bc_, &p, kH);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(X), List{F + "@10.0.0.2:17939|4"});
  EXPECT_EQ(got->at(Y), List{C + "@10.0.0.1:28633|49"});
}

TEST_F(MirrorTest, PrunesOldEntriesOfATouchedConnectorAndReadsFullnessFromThePayload) {
  const uint32_t h = 3 + 34560 + 1;  // C's entry in X (height 3) has expired; F's (4) not
  Payload p;
  p.Height = h - 1;
  Node y = rulestest::Row(Y, 1, false, "10.0.0.4:28633");  // Y turns into a client here
  Node f = rulestest::Row(F, 1, true, "10.0.0.2:17939");
  f.Connectors = List{X + "|4", Y + "|" + std::to_string(h)};
  p.Nodes = {f, y};
  p.Attrs = {Attr::UPDATE, Attr::UPDATE};
  auto got = centersMirror(bc_, &p, h);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(X), List{F + "@10.0.0.2:17939|4"});
  EXPECT_EQ(got->at(Y), List{F + "@10.0.0.2:28633|" + std::to_string(h)});
  EXPECT_FALSE(centersMirror(bc_, nullptr, h).has_value());
}

class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (unsigned i = 1; i <= 12; ++i) {
      ASSERT_FALSE(pkInsert(bc_, rulestest::Row(DID(i), 0, true, rulestest::AddressOf(i))));
    }
    ASSERT_FALSE(pkInsert(bc_, rulestest::Row(client_, 0, false)));
    block_ = rulestest::MakeBlock(kH, DID(1));
    rulestest::Store(bc_, *block_);
  }

  DIDList Cell(ROUsage u) {
    const common::Hash hash = BlockHash(*block_);
    return *roSetLocal(kH, u, ByteView(hash.data(), 32));
  }

  static constexpr uint32_t kH = 30;
  const std::string client_ = DID(100);
  TempHome home_;
  chaintest::TestChain bc_;
  std::shared_ptr<Block> block_;
};

TEST_F(PickTest, TheFirstDrawnDIDThatIsNeitherTheCentreNorTaken) {
  const DIDList full_cell = Cell(ROUsage::kStarCellFull);
  ASSERT_GE(full_cell.size(), 3u);
  const std::string centre = full_cell[0];
  auto pick = ConnectorPick(bc_, centre, kH, {full_cell[1]});
  ASSERT_TRUE(pick) << pick.error().Message();
  EXPECT_EQ((*pick)->ID, full_cell[2]);
  EXPECT_EQ((*pick)->Address, rulestest::AddressOf(std::stoul(full_cell[2].substr(240), nullptr, 16)));

  // A client centre draws the small cell.
  const DIDList client_cell = Cell(ROUsage::kStarCellClient);
  auto for_client = ConnectorPick(bc_, client_, kH, {});
  ASSERT_TRUE(for_client);
  EXPECT_EQ((*for_client)->ID, client_cell[0]);

  callPickIn in{.Center = centre, .H = kH, .Taken = {full_cell[1]}};
  auto answered = Call(bc_, "ConnectorPick", brova::json::Encode(in));
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(*answered, brova::json::Encode(NodeToBytes(pick->get())));
}

TEST_F(PickTest, Errors) {
  const DIDList client_cell = Cell(ROUsage::kStarCellClient);
  const std::set<std::string> all(client_cell.begin(), client_cell.end());
  struct Case {
    const char* what;
    std::string centre;
    uint32_t h;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"an unknown centre", DID(77), kH, {},
       brova::Sprintf("%s not in the PKDB for its connector question", utils::Short(DID(77)))},
      {"no block at the height", client_, kH + 1, {}, "no block H_31 for a star-cell question"},
      {"every drawn DID taken", client_, kH, all,
       brova::Sprintf("no connector for %s at H_%d: its star-cell set %d all taken",
                      utils::Short(client_), kH, client_cell.size())},
  };
  for (const Case& c : cases) {
    auto got = ConnectorPick(bc_, c.centre, c.h, c.taken);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
}

TEST(ConnectorPick, ADrawnDIDWithoutARowIsAnError) {
  TempHome home;
  chaintest::TestChain bc;
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(1), 0, false)));
  // A "full" key in a leaf whose DID has no row: the draw finds it, the registry does not.
  const std::string ghost = DID(200);
  auto leaf = openLeaf(pkIndex(ghost), true, 0);
  ASSERT_TRUE(leaf && *leaf);
  ASSERT_FALSE((*leaf)->Update([&](kv::Tx& tx) -> brova::Error {
    auto full = tx.CreateBucketIfNotExists(leafb::kFull);
    if (!full) return full.error();
    return full->Put(TagKey(0, ghost), "");
  }));
  rulestest::Store(bc, *rulestest::MakeBlock(20, DID(1)));
  auto got = ConnectorPick(bc, DID(1), 20, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), brova::Sprintf("H_%d: drawn %s not in the PKDB", 20, utils::Short(ghost)));
}

TEST(ConnectorPick, LandingOnTheGenesisDIDGivesTheBuiltInRow) {
  TempHome home;
  chaintest::TestChain bc;
  // No full node at all: every draw is the genesis node, which has no row here.
  ASSERT_FALSE(pkInsert(bc, rulestest::Row(DID(1), 0, false)));
  rulestest::Store(bc, *rulestest::MakeBlock(20, DID(1)));
  ASSERT_EQ(*pkAsOfLocal(Genesis_NodeID(), kLatestHeight), nullptr);
  auto pick = ConnectorPick(bc, DID(1), 20, {});
  ASSERT_TRUE(pick) << pick.error().Message();
  EXPECT_EQ((*pick)->ID, Genesis_NodeID());
  EXPECT_TRUE((*pick)->IsFull);
  EXPECT_EQ((*pick)->Address, GenesisAddress());
  EXPECT_EQ((*pick)->RegHeight, 0u);
  ASSERT_TRUE((*pick)->Connectors.has_value());
  EXPECT_TRUE((*pick)->Connectors->empty());
  EXPECT_TRUE((*pick)->Signature.empty());
}

TEST(ConnectorPick, ADBLessNodeDecodesTheAnsweredRow) {
  chaintest::TestChain bc;
  Node row = rulestest::Row(DID(5), 3, true, "10.0.0.5:17939");
  std::string answer = brova::json::Encode(NodeToBytes(&row));
  std::string asked;
  NoDB.store(true);
  bc.connector.call = [&](std::string_view, std::string_view in) -> brova::Result<std::string> {
    asked = std::string(in);
    return answer;
  };
  auto got = ConnectorPick(bc, DID(1), 9, {DID(3), DID(2)});
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ID, DID(5));
  EXPECT_EQ(asked, "{\"center\":\"" + DID(1) + "\",\"h\":9,\"taken\":[\"" + DID(2) + "\",\"" + DID(3) + "\"]}");
  answer = "\"AAEC\"";  // bytes that are no row
  got = ConnectorPick(bc, DID(1), 9, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  answer = "null";
  got = ConnectorPick(bc, DID(1), 9, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  bc.connector.call = nullptr;
  NoDB.store(false);
}

}  // namespace
}  // namespace blockchain
