// The rebuild of the IP and name indexes over real LMDB files: the one walk that builds both
// gives what the per-row writers give over the rows in their fixed order, collisions of names
// and IPs included, and the index opened second takes the walk's entries with any change made
// in between.
#include "blockchain/registry/derived_indexes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/registry/registry_walk.h"
#include "kv/kv.h"
#include "registry_test_util.h"

namespace blockchain {
namespace {

using regtest::DID;
using regtest::LogLines;
using regtest::Row;
using regtest::TempHome;
using ::testing::ElementsAre;

using IxWriterFn = brova::Error (*)(kv::Tx& tx, std::string_view did, const Node* row);

// Every bucket of a store as (bucket, key) -> value.
using Dump = std::map<std::pair<std::string, std::string>, std::string>;

Dump DumpOf(kv::DB& db, const std::vector<std::string>& buckets) {
  Dump out;
  EXPECT_FALSE(db.View([&](kv::Tx& tx) -> brova::Error {
    for (const std::string& name : buckets) {
      auto b = tx.Bucket(name);
      if (!b) continue;
      (void)b->ForEach([&](kv::ByteView k, kv::ByteView v) -> brova::Error {
        out[{name, std::string(AsText(k))}] = std::string(AsText(v));
        return {};
      });
    }
    return {};
  }));
  return out;
}

// The index that the per-row writer leaves over pkForEachLocal's rows in its order, in a
// store of its own.
Dump ByRowWriter(const std::string& path, IxWriterFn writer, const std::vector<std::string>& buckets) {
  auto db = kv::Open(path, kv::Options{});
  EXPECT_TRUE(db);
  if (!db) return {};
  EXPECT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
    for (const std::string& name : buckets) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
    }
    return pkForEachLocal([&](const Node& row) { return writer(tx, RegistryDID(row.ID), &row); });
  }));
  Dump out = DumpOf(**db, buckets);
  (void)(*db)->Close();
  return out;
}

class DerivedIndexesTest : public ::testing::Test {
 protected:
  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{20261230};
};

TEST_F(DerivedIndexesTest, TheRebuildGivesWhatThePerRowWritersGiveInTheirOrder) {
  // DIDs in many leaves, and two pairs sharing a leaf, so that both the order of the leaves
  // and the order inside one leaf decide which claim of a name stays.
  std::vector<std::string> dids;
  for (int i = 0; i < 40; ++i) dids.push_back(DID(rng_));
  std::map<LeafIndex, std::string> seen;
  int pairs = 0;
  while (pairs < 2) {
    std::string did = DID(rng_);
    auto [it, fresh] = seen.emplace(pkIndex(did), did);
    if (fresh) continue;
    dids.push_back(it->second);
    dids.push_back(std::move(did));
    seen.erase(it);
    ++pairs;
  }
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "[fd00::1]"};
  for (size_t i = 0; i < dids.size(); ++i) {
    const uint32_t reg = static_cast<uint32_t>(1 + i % 7);  // equal heights inside leaves
    const std::string& did = dids[i];
    switch (i % 4) {
      case 0:  // full, an IP that others claim too
        ASSERT_FALSE(pkInsert(bc_, Row(did, reg, true, ips[i % ips.size()] + ":17939")));
        break;
      case 1:  // full with an IP of its own, moved later
        ASSERT_FALSE(pkInsert(bc_, Row(did, reg, true, "10.1.0." + std::to_string(i) + ":1")));
        ASSERT_FALSE(pkUpdate(bc_, Row(did, reg, true, "10.2.0." + std::to_string(i) + ":1"), 50));
        break;
      case 2:  // a client with an address: no claim
        ASSERT_FALSE(pkInsert(bc_, Row(did, reg, false, "10.0.0.1:1")));
        break;
      default:  // full without an address
        ASSERT_FALSE(pkInsert(bc_, Row(did, reg, true, "")));
    }
    // Names: one many rows claim (a registry out of step), one given up and taken again, and
    // one of each row's own.
    if (i % 3 == 0) {
      ASSERT_FALSE(pkNames(bc_, did, "alice", 10 + static_cast<uint32_t>(i), true));
    }
    if (i % 5 == 0) {
      ASSERT_FALSE(pkNames(bc_, did, "bob", 20, true));
      ASSERT_FALSE(pkNames(bc_, did, "bob", 21, false));
      ASSERT_FALSE(pkNames(bc_, did, "bob", 22 + static_cast<uint32_t>(i), true));
    }
    if (i % 2 == 0) {
      ASSERT_FALSE(pkNames(bc_, did, "n" + std::to_string(i), 30, true));
    }
  }

  const Dump ip_want = ByRowWriter(home_.data("ref-ip"), ipPut, {"ip", "pk"});
  const Dump name_want = ByRowWriter(home_.data("ref-name"), namePut, {"name", "pk"});
  ASSERT_TRUE(ip_want.contains({"pk", dids[0]}));
  ASSERT_TRUE(name_want.contains({"name", "alice"}));

  // Each index rebuilt first once, as a new process may ask for either first; with the leaves
  // open, as the writes left them, none open, as in a new process, and some open, since the
  // walk reads the two kinds of leaf through different stores.
  enum class Open { kAll, kNone, kSome };
  for (const Open open : {Open::kAll, Open::kNone, Open::kSome}) {
    for (const bool ip_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (ip_first ? "ip first" : "name first") << ", leaves open "
                                        << static_cast<int>(open));
      if (open != Open::kAll) closeLeaves();
      if (open == Open::kSome) {
        for (size_t i = 0; i < dids.size(); i += 3) ASSERT_TRUE(pkAsOfLocal(dids[i], kLatestHeight));
      }
      const size_t open_before = openLeafCount();
      ixCloseAll();
      std::shared_ptr<kv::DB> first = ip_first ? ipDB() : nameDB();
      std::shared_ptr<kv::DB> second = ip_first ? nameDB() : ipDB();
      EXPECT_EQ(DumpOf(*(ip_first ? first : second), {"ip", "pk"}), ip_want);
      EXPECT_EQ(DumpOf(*(ip_first ? second : first), {"name", "pk"}), name_want);
      EXPECT_EQ(openLeafCount(), open_before) << "the walk takes no place among the open leaves";
    }
  }
  // The leaves that the walk read unopened take writes afterwards.
  closeLeaves();
  ixCloseAll();
  (void)ipDB();
  ASSERT_FALSE(pkNames(bc_, dids[1], "late", 90, true));
  EXPECT_EQ(NameOf(bc_, "late")->PK, dids[1]);
}

TEST_F(DerivedIndexesTest, AWriterWaitsForTheWalksReadOfALeafNotOpen) {
  const std::string a = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1, true, "10.0.0.1:1")));
  closeLeaves();
  std::future<brova::Error> write;
  brova::Result<bool> read = walkLeaf(pkIndex(a), [&](kv::Tx& tx) -> brova::Error {
    EXPECT_FALSE(tx.Writable());
    write = std::async(std::launch::async, [&] { return pkUpdate(bc_, Row(a, 1, true, "10.0.0.2:1"), 5); });
    // Handed this read's store, or opening the file beside it, the writer would be done.
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    return {};
  });
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read);
  ASSERT_TRUE(write.valid());
  EXPECT_FALSE(write.get());
  EXPECT_EQ((*pkAsOfLocal(a, kLatestHeight))->Address, "10.0.0.2:1");

  // A leaf without a file is no read.
  closeLeaves();
  std::string other = DID(rng_);
  while (pkIndex(other) == pkIndex(a)) other = DID(rng_);
  bool ran = false;
  brova::Result<bool> none = walkLeaf(pkIndex(other), [&](kv::Tx&) -> brova::Error {
    ran = true;
    return {};
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(ran);
}

TEST_F(DerivedIndexesTest, TheIndexOpenedSecondTakesTheWalksEntriesAndLaterChanges) {
  const std::string a = DID(rng_), b = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1, true, "10.0.0.1:1")));
  ASSERT_FALSE(pkInsert(bc_, Row(b, 2)));
  ASSERT_FALSE(pkNames(bc_, a, "alice", 5, true));
  ixCloseAll();

  LogLines log;
  EXPECT_THAT(IPList(bc_), ElementsAre("10.0.0.1"));
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ ipdb built from 2 PK rows"));
  // A change after the walk: the name index opens with the walk's entries, then takes it.
  ASSERT_FALSE(pkNames(bc_, b, "bob", 6, true));
  ASSERT_FALSE(pkNames(bc_, a, "alice", 7, false));
  EXPECT_THAT(log.With("_IX_"),
              ElementsAre("_IX_ ipdb built from 2 PK rows", "_IX_ namedb built from 2 PK rows"));
  EXPECT_EQ(NameOf(bc_, "alice"), std::nullopt);
  ASSERT_TRUE(NameOf(bc_, "bob"));
  EXPECT_EQ(NameOf(bc_, "bob")->PK, b);
  EXPECT_EQ(NameOf(bc_, "bob")->H, 6u);

  // A new process walks again: what the last one kept is gone with it.
  ixCloseAll();
  ASSERT_FALSE(pkNames(bc_, b, "bob", 8, false));
  EXPECT_EQ(NameOf(bc_, "bob"), std::nullopt);
  EXPECT_THAT(log.With("_IX_"), ElementsAre("_IX_ ipdb built from 2 PK rows", "_IX_ namedb built from 2 PK rows",
                                            "_IX_ ipdb built from 2 PK rows", "_IX_ namedb built from 2 PK rows"));
}

}  // namespace
}  // namespace blockchain
