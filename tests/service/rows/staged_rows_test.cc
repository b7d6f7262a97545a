// The staged row pool of an organizer on a real chain: merging and replacing rows of one ID,
// the first-come rule for hosts, the held question, the rows and positions packing takes, and
// the rank and message hash checked against SHA-256 computed here.
#include "service/rows/staged_rows.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "blockchain/rules/worker_queue.h"
#include "service/peers/columns.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using blockchain::ReplayPos;
using rowtest::Key;
using rowtest::Signed;
using service::Service;

// Computes the expected digests directly with OpenSSL, so that the service's hashing is not
// checked against itself. SHA256 writes 32 bytes at h.data(), so the hash type must have that much
// room.
common::Hash Sha256(std::string_view bytes) {
  common::Hash h;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h.data());
  return h;
}

// Makes a position in which only the starting height varies. At(0) stands for a row that brings no
// position: the pool records none for it.
ReplayPos At(uint32_t fromH) { return ReplayPos{fromH, 3, common::Hash{}}; }

class StagedRowsTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, true);
    ASSERT_TRUE(s_);
  }
  // The staged rows and attributes, in pool order.
  std::vector<std::pair<Node, Attr>> Pool() {
    // Copies under the lock, so that the checks work on a snapshot once it is released. A row and
    // its attribute share an index, which is why one loop can read both.
    std::lock_guard lock(s_->pendingPK.mu);
    std::vector<std::pair<Node, Attr>> out;
    for (size_t i = 0; i < s_->pendingPK.rows.size(); ++i) {
      out.emplace_back(s_->pendingPK.rows[i], s_->pendingPK.attrs[i]);
    }
    return out;
  }
  // Clears all three containers together: attributes are matched to rows by index, and a position
  // left behind would be counted in the next case.
  void Empty() {
    std::lock_guard lock(s_->pendingPK.mu);
    s_->pendingPK.rows.clear();
    s_->pendingPK.attrs.clear();
    s_->pendingPK.pos.clear();
  }

  // Members are destroyed in reverse order, so the service reference goes before the keys and the
  // home it was built on.
  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Service> s_;
};

std::vector<std::string> Ids(const std::vector<Key>& keys, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(keys[i].id());
  return out;
}

TEST_F(StagedRowsTest, TwoRegistrationsMergeToTheCap) {
  const Key n;
  const std::vector<Key> c(12);
  const uint32_t cap = service::fullColumnLimit(*s_, s_->tipH());
  // The two columns together name 12 distinct IDs, c[0] to c[11], with c[3] and c[4] in both. A
  // cap below 11 guarantees that the merge has to cut.
  ASSERT_LT(cap, 11u);
  std::vector<std::string> first = Ids(c, 0, 5), second = Ids(c, 3, 12);
  first[1] += "@127.0.0.3:17939|4";  // entries are read by their IDs
  service::stageRegistrationRowAt(*s_, Signed(n, true, "127.0.0.2:17939", first), At(0));
  service::stageRegistrationRowAt(*s_, Signed(n, false, "", second), At(9));
  const auto pool = Pool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].second, Attr::REGISTRATION);
  // The first row's IDs come first, then the new ones of the second, up to the cap. The entry for
  // c[1] comes out as its bare ID, although it was staged with an address and a stamp.
  EXPECT_EQ(*pool[0].first.Connectors, Ids(c, 0, cap));
  // The rest of the first row stays.
  EXPECT_TRUE(pool[0].first.IsFull);
  EXPECT_EQ(pool[0].first.Address, "127.0.0.2:17939");
  EXPECT_EQ(service::pendingPKPositions(*s_).at(n.id()).FromH, 9u);

  // A registration that adds nothing changes nothing, and records no position.
  Empty();
  // The second column, c[1] and c[2], already lies inside the first, so height 7 must not be
  // recorded; the first row's zero position recorded nothing either.
  service::stageRegistrationRowAt(*s_, Signed(n, true, "", Ids(c, 0, 3)), At(0));
  service::stageRegistrationRowAt(*s_, Signed(n, true, "", Ids(c, 1, 3)), At(7));
  EXPECT_EQ(*Pool()[0].first.Connectors, Ids(c, 0, 3));
  EXPECT_TRUE(service::pendingPKPositions(*s_).empty());
}

TEST_F(StagedRowsTest, UpdateAgainstRegistrationByRank) {
  const Key n, x, y;
  const Node reg = Signed(n, true, "", {x.id()});
  const Node upd = Signed(n, true, "", {y.id()});
  // The lower rank wins. It depends on the connector IDs, so the expected winner is worked out
  // here and not fixed in the test.
  const bool regWins = service::stageRank(reg, Attr::REGISTRATION) < service::stageRank(upd, Attr::UPDATE);
  // Either order of arrival keeps the same one; the loser is gone.
  for (bool regFirst : {true, false}) {
    SCOPED_TRACE(regFirst);
    Empty();
    if (regFirst) {
      service::stageRegistrationRowAt(*s_, reg, At(0));
      service::stageNodeAt(*s_, upd, At(5));
    } else {
      service::stageNodeAt(*s_, upd, At(0));
      service::stageRegistrationRowAt(*s_, reg, At(5));
    }
    const auto pool = Pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].second, regWins ? Attr::REGISTRATION : Attr::UPDATE);
    EXPECT_EQ(*pool[0].first.Connectors, (std::vector<std::string>{regWins ? x.id() : y.id()}));
    // A position comes only with the candidate that won.
    EXPECT_EQ(service::pendingPKPositions(*s_).size(), regFirst != regWins ? 1u : 0u);
  }
}

TEST(StageRank, Sha256OfAttributeAndSortedIds) {
  Node row;
  row.Connectors = std::vector<std::string>{"bb@127.0.0.1:17939|5", "", "aa|3", "cc"};
  // The hashed text is the attribute's number, a zero byte, then the IDs cut from their entries,
  // without the empty one, sorted and joined by commas. The length 10 (1 + 1 + 8) is given because
  // the zero byte would otherwise end the string.
  EXPECT_EQ(service::stageRank(row, Attr::UPDATE), Sha256(std::string("2\0aa,bb,cc", 10)));
  row.Connectors.reset();
  EXPECT_EQ(service::stageRank(row, Attr::REGISTRATION), Sha256(std::string("1\0", 2)));
}

TEST(RowMsgHash, Sha256OfTheRowBytesAndTheAttribute) {
  const Key n;
  const Node row = Signed(n, true, "127.0.0.1:17939", {"a|1"});
  const blockchain::Bytes bytes = blockchain::NodeToBytes(&row);
  std::string text(bytes.begin(), bytes.end());
  // The attribute follows the row bytes as four big-endian bytes, 0 0 0 2 for an update; the
  // explicit length keeps the leading zeros.
  EXPECT_EQ(service::rowMsgHash(row, Attr::UPDATE), Sha256(text + std::string("\0\0\0\2", 4)));
}

TEST(UnionCols, OrderCutAndEmptyIds) {
  const std::vector<std::string> a{"x|1", "", "y@h:1|2"}, b{"y", "z|4", "x", "w"};
  // A limit of 0 means no cut. IDs keep the order of first appearance, so y and x from b add
  // nothing, and a limit of 3 drops only w.
  EXPECT_EQ(service::unionCols(a, b, 0), (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(service::unionCols(a, b, 3), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(StagedRowsTest, FirstStagedFullServerHoldsItsHost) {
  const Key first, second, client, again;
  servicetest::LogLines logs;
  service::stageRegistrationRowAt(*s_, Signed(first, true, "127.0.0.4:17939"), At(0));
  service::stageRegistrationRowAt(*s_, Signed(second, true, "127.0.0.4:28633"), At(0));
  // An update is refused like a registration, and another port does not help: the host alone is
  // compared. The client on the next line passes, since only full servers compete for a host.
  service::stageNodeAt(*s_, Signed(again, true, "127.0.0.4:1"), At(0));
  service::stageRegistrationRowAt(*s_, Signed(client, false, "127.0.0.4:5"), At(0));
  // The holder itself may stage again (its update merges or ranks as any other).
  service::stageNodeAt(*s_, Signed(first, true, "127.0.0.4:17939", {client.id()}), At(0));
  std::vector<std::string> staged;
  for (const auto& [row, attr] : Pool()) staged.push_back(row.ID);
  // The holder keeps one row in first place, whichever of its two candidates wins. The two log
  // lines are the refusals of the second and third full servers.
  EXPECT_EQ(staged, (std::vector<std::string>{first.id(), client.id()}));
  EXPECT_EQ(logs.With("_IPFCFS_ staging:").size(), 2u);
}

TEST_F(StagedRowsTest, HeldQuestion) {
  const Key n, c, other;
  rowtest::Write(*s_, {{rowtest::Registered(n, true, "127.0.0.5:17939", 1, 1, 1, {c.id() + "@127.0.0.6:17939|1"}),
                        Attr::REGISTRATION}});
  // Names its connector by the bare ID, while the registered entry also has an address and a
  // stamp; the two still count as the same content.
  const Node same = Signed(n, true, "127.0.0.5:17939", {c.id()});
  const Node moved = Signed(n, true, "127.0.0.8:17939", {c.id()});
  EXPECT_TRUE(service::nodeHeld(*s_, moved, Attr::REGISTRATION));  // registered: any content
  EXPECT_TRUE(service::nodeHeld(*s_, same, Attr::UPDATE));         // the registry holds it
  EXPECT_FALSE(service::nodeHeld(*s_, moved, Attr::UPDATE));

  // Staged rows count by their message hash, attribute included.
  const Node fresh = Signed(other, true, "127.0.0.9:17939");
  service::stageNodeAt(*s_, fresh, At(0));
  EXPECT_TRUE(service::nodeHeld(*s_, fresh, Attr::UPDATE));
  // The row was staged as an update, so asking about a registration gives another message hash.
  // This ID is not in the registry, so the pool alone decides.
  EXPECT_FALSE(service::nodeHeld(*s_, fresh, Attr::REGISTRATION));
  EXPECT_FALSE(service::nodeHeld(*s_, Signed(other, true, "127.0.0.10:17939"), Attr::UPDATE));

  struct Case {
    const char* name;
    Node ledger, candidate;
    bool holds;
  };
  const Node base = rowtest::Registered(n, true, "127.0.0.5:17939", 1, 1, 1, {c.id() + "|1"}, "n.example.org");
  // Copies the base row and changes one field, so that each case shows the effect of that field
  // alone.
  const auto with = [&](auto edit) {
    Node x = base;
    edit(x);
    return x;
  };
  const Case cases[] = {
      {"bare IDs against stamped entries", base, with([&](Node& x) { x.Connectors = std::vector<std::string>{c.id()}; }), true},
      {"another column", base, with([&](Node& x) { x.Connectors = std::vector<std::string>{n.id()}; }), false},
      {"another address", base, with([](Node& x) { x.Address = "127.0.0.5:1"; }), false},
      {"another domain", base, with([](Node& x) { x.Domain = ""; }), false},
      {"another persona", base, with([](Node& x) { x.IsFull = false; }), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(service::rowHolds(k.ledger, k.candidate), k.holds);
  }
}

TEST_F(StagedRowsTest, CopyForAPayloadAndPositions) {
  std::vector<Key> keys(4);
  std::vector<std::string> ids;
  for (const Key& k : keys) ids.push_back(k.id());
  std::sort(ids.begin(), ids.end());
  // Staged out of order, one with a zero position.
  for (size_t i : {2u, 0u, 3u, 1u}) {
    // Keys 2, 0 and 1 get the heights 12, 10 and 11; key 3 gets the zero position.
    service::stageNodeAt(*s_, Signed(keys[i], false), At(i == 3 ? 0 : 10 + i));
  }
  const auto [rows, attrs] = service::pendingPKCopy(*s_);
  std::vector<std::string> got;
  for (const Node& r : rows) got.push_back(r.ID);
  // The copy is in ascending ID order, whatever the order of staging.
  EXPECT_EQ(got, ids);
  EXPECT_EQ(attrs.size(), 4u);
  const auto pos = service::pendingPKPositions(*s_);
  EXPECT_EQ(pos.size(), 3u);
  EXPECT_FALSE(pos.contains(keys[3].id()));
  EXPECT_EQ(pos.at(keys[1].id()).FromH, 11u);

  // A later row staged without a position leaves the recorded one.
  service::stageNodeAt(*s_, Signed(keys[1], false, "", {ids[0]}), At(0));
  EXPECT_EQ(service::pendingPKPositions(*s_).at(keys[1].id()).FromH, 11u);
}

TEST(LeastPerRequester, SmallestMessageHashPerId) {
  const Key a, b;
  const Node a1 = Signed(a, true, "", {"x"}), a2 = Signed(a, true, "", {"y"}), b1 = Signed(b, false);
  // Keeps the content of b1 and loses only its ID. If such a row were taken, the result would have
  // three rows.
  Node unnamed = b1;
  unnamed.ID.clear();
  // Uses the same attributes as the call below, because the attribute is part of the hash and can
  // change which row is least.
  const Node* least = service::rowMsgHash(a1, Attr::REGISTRATION) < service::rowMsgHash(a2, Attr::UPDATE) ? &a1 : &a2;
  // The last row has no attribute at its index and is not taken.
  const auto [rows, attrs] = service::leastPerRequester(
      {a1, unnamed, b1, a2, Signed(Key{}, true)}, {Attr::REGISTRATION, Attr::UPDATE, Attr::UPDATE, Attr::UPDATE});
  ASSERT_EQ(rows.size(), 2u);
  // The result is in ascending ID order, so the place of a's row depends on how the two IDs
  // compare.
  const size_t ai = a.id() < b.id() ? 0 : 1;
  EXPECT_EQ(rows[ai].Connectors, least->Connectors);
  EXPECT_EQ(attrs.at(a.id()), least == &a1 ? Attr::REGISTRATION : Attr::UPDATE);
  EXPECT_EQ(rows[1 - ai].ID, b.id());
  // Equal hashes: the earlier row stays.
  const auto [tie, tieAttrs] = service::leastPerRequester({b1, b1}, {Attr::UPDATE, Attr::UPDATE});
  EXPECT_EQ(tie.size(), 1u);
}

TEST_F(StagedRowsTest, FindWorkerPairSearchesRowsInOrder) {
  const Key a, b;
  {
    std::unique_lock lock(s_->chain->chainLock);
    // The ID of b is found in the third row, past an empty one, while a stands in the first and
    // the third. The inner scope releases the chain lock before the lookups.
    s_->chain->WorkerQueue = {blockchain::Pairs({a.id()}), {}, blockchain::Pairs({b.id(), a.id()})};
  }
  ASSERT_TRUE(service::FindWorkerPair(*s_, b.id()));
  EXPECT_EQ(service::FindWorkerPair(*s_, b.id())->PK, b.id());
  EXPECT_EQ(service::FindWorkerPair(*s_, a.id())->PK, a.id());
  EXPECT_FALSE(service::FindWorkerPair(*s_, Key{}.id()));
}

}  // namespace
