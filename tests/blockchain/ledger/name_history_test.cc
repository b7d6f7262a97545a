/*
 * Checks the record of who owned a name before a given height, and the resolving of names to DIDs
 * that rests on it. The fixture applies a registration at 100 and a give at 150. An entry holds
 * the owner as it was before its own height, so the owner before h can be read from the first
 * entry at or above h, or from the current record if there is none. The namehist bucket is keyed
 * by name and then height, and namehistat by height and then name, so that one height can be
 * removed as a whole. The tests look at the raw buckets as well as at the answers of NameOwnerAt,
 * PartyAt and RequesterAt.
 */
#include "blockchain/ledger/name_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/chain/chain_remove.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "kv/kv.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using ledgertest::Did;
using ledgertest::Give;
using ledgertest::Register;

const std::string kA = Did(1), kB = Did(2);

// A block at h carrying only name transactions.
Block Names(uint32_t h, std::vector<TX> names) {
  Block b;
  b.Header->Type = 1;
  b.Header->Height = h;
  b.Payload = std::make_shared<Payload>();
  b.Payload->Height = h - 1;
  b.Payload->Names = std::move(names);
  return b;
}

// The raw history entry of a name at h: nothing when absent.
std::optional<std::string> Entry(std::string_view name, uint32_t h) {
  // The zero byte ends the name, so a name that begins another does not mix with it. The
  // fixed-width height after it keeps the entries of one name together.
  std::string key(name);
  key.push_back('\0');
  key += BE32(h);
  std::optional<std::string> out;
  EXPECT_FALSE(blockDB().View([&](kv::Tx& tx) -> brova::Error {
    if (auto b = tx.Bucket("namehist")) {
      // An entry with an empty value comes back as "" and means that there was no owner; nullopt
      // means that there is no entry at all.
      if (auto v = b->Get(key)) out = std::string(AsText(*v));
    }
    return {};
  }));
  return out;
}

// These keys need no separator, because the height in front has a fixed width and the rest is the
// name.
std::vector<std::string> AtKeys() {
  std::vector<std::string> out;
  EXPECT_FALSE(blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket("namehistat");
    if (!b) return {};
    return b->ForEach([&](kv::ByteView k, kv::ByteView) -> brova::Error {
      out.emplace_back(AsText(k));
      return {};
    });
  }));
  return out;
}

// Registry rows for A and B; "alice" registered by A at 100 and given
// to B at 150.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The draw cache is shared by the whole process, so rows drawn in an earlier test must not
    // carry over.
    drawCache().Forget();
    // The registry rows come first, because applying a name also writes the names column of its
    // owner's row.
    ASSERT_FALSE(pkInsert(bc, handletest::Row(kA, 1)));
    ASSERT_FALSE(pkInsert(bc, handletest::Row(kB, 1)));
    // The order matters: the entry at 150 stores the owner that the block at 100 set.
    namesApply(bc, at100);
    namesApply(bc, at150);
  }
  // Declared before bc, so the fresh home exists when the chain is built and is still there when
  // it is destroyed.
  handletest::TempHome home;
  chaintest::TestChain bc;
  const Block at100 = Names(100, {Register(kA, "alice")});
  const Block at150 = Names(150, {Give(kA, kB, "alice")});
};

// The height is exclusive. Before 151 the give at 150 counts, before 150 A still owns the name,
// and before 100 nobody does, as the registration is at 100 itself.
TEST_F(History, OwnerBeforeEachHeight) {
  ASSERT_TRUE(NameOf(bc, "alice"));
  EXPECT_EQ(NameOf(bc, "alice")->PK, kB);
  struct Case {
    uint32_t before;
    std::optional<NameRec> want;
  } cases[] = {
      {200, NameRec{kB, 150}}, {151, NameRec{kB, 150}}, {150, NameRec{kA, 100}},
      {120, NameRec{kA, 100}}, {101, NameRec{kA, 100}}, {100, std::nullopt},
      {50, std::nullopt},      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<NameRec> got = NameOwnerAt(bc, "alice", c.before);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.before;
    if (got) {
      EXPECT_EQ(got->PK, c.want->PK) << c.before;
      EXPECT_EQ(got->H, c.want->H) << c.before;
    }
  }
  EXPECT_EQ(Entry("alice", 100), "") << "no owner before the registration";
  EXPECT_EQ(Entry("alice", 150), brova::json::Encode(NameRec{kA, 100}));
  EXPECT_FALSE(NameOwnerAt(bc, "bob", 200)) << "never registered";
}

TEST_F(History, UndoingTheGiveGivesTheRegistrantBack) {
  // The record kept in the entry at 150 becomes the current one again and the entry goes, so
  // asking before 200 now finds A with height 100.
  undoPayload(bc, at150);
  ASSERT_TRUE(NameOf(bc, "alice"));
  EXPECT_EQ(NameOf(bc, "alice")->PK, kA);
  EXPECT_FALSE(Entry("alice", 150)) << "the entry at 150 is gone";
  ASSERT_TRUE(NameOwnerAt(bc, "alice", 200));
  EXPECT_EQ(NameOwnerAt(bc, "alice", 200)->PK, kA);
  EXPECT_EQ(NameOwnerAt(bc, "alice", 200)->H, 100u);
  EXPECT_FALSE(NameOwnerAt(bc, "alice", 100));
}

TEST_F(History, AReplayWritesTheSameEntries) {
  // The start-up load applies every block again, on a registry that is already at the tip.
  namesApply(bc, at100);
  namesApply(bc, at150);
  // B already owns the name when 100 is applied again. An entry filled from that current record
  // would name B as the owner before 100.
  EXPECT_EQ(Entry("alice", 100), "");
  EXPECT_EQ(Entry("alice", 150), brova::json::Encode(NameRec{kA, 100}));
  EXPECT_EQ(NameOwnerAt(bc, "alice", 120)->PK, kA);
  EXPECT_EQ(NameOf(bc, "alice")->PK, kB);
}

TEST_F(History, RemovingAHeightTakesOnlyItsEntries) {
  // "zed" shares height 150 with "alice" and has a further entry at 151, so the removal must match
  // on height and not on name.
  ASSERT_FALSE(nameHistPut("zed", 150, std::nullopt));
  ASSERT_FALSE(nameHistPut("zed", 151, NameRec{kB, 150}));
  ASSERT_FALSE(nameHistDel(150));
  EXPECT_FALSE(Entry("alice", 150));
  EXPECT_FALSE(Entry("zed", 150));
  EXPECT_EQ(Entry("zed", 151), brova::json::Encode(NameRec{kB, 150}));
  EXPECT_EQ(Entry("alice", 100), "");
  // Both buckets have to lose the height together; here the second one keeps just 100 and 151.
  EXPECT_EQ(AtKeys(), (std::vector<std::string>{BE32(100) + "alice", BE32(151) + "zed"}));
  EXPECT_FALSE(nameHistDel(999)) << "nothing at that height";
}

TEST_F(History, PartiesAndRequesters) {
  // A DID stands for itself, registered or not, without a look at the history.
  const std::string stranger = Did(77);
  EXPECT_EQ(PartyAt(bc, stranger, 200).value(), stranger);
  EXPECT_EQ(PartyAt(bc, kA, 200).value(), kA);
  EXPECT_EQ(PartyAt(bc, "alice", 200).value(), kB);
  // The give at 150 is not yet visible before 149, so the name still stands for the registrant.
  EXPECT_EQ(PartyAt(bc, "alice", 149).value(), kA);
  EXPECT_EQ(PartyAt(bc, "ghostname", 200).error().Message(),
            "ghostnam: no wallet and no such name (a name must be registered)")
      << "cut to eight";
  EXPECT_EQ(PartyAt(bc, "alice", 100).error().Message(),
            "alice: no wallet and no such name (a name must be registered)");
  // A short text with a registry row is that row's DID.
  ASSERT_FALSE(pkInsert(bc, handletest::Row("abc", 1)));
  EXPECT_EQ(PartyAt(bc, "abc", 200).value(), "abc");

  TX paycheck;
  paycheck.To = kA;
  EXPECT_EQ(RequesterAt(bc, 200, paycheck), kA) << "a paycheck's requester is its payee";
  // The same give has different requesters by height: B owns the name before 200, A before 120.
  EXPECT_EQ(RequesterAt(bc, 200, Give("alice", kA, "alice")), kB);
  EXPECT_EQ(RequesterAt(bc, 120, Give("alice", kA, "alice")), kA);
  EXPECT_EQ(RequesterAt(bc, 200, Give("nobody", kA, "x")), "nobody") << "as written";

  // The model merges a payload's transactions with its name transactions by it: as written
  // "alice" sorts after the DID a0000003..., but it stands for B (a0000002...) from 151 on.
  Payload p;
  p.Height = 200;
  p.TXs = {ledgertest::Transfer("alice", kA, 1)};
  p.Names = {Register(Did(3), "zoo")};
  EXPECT_EQ(AllTXs(&p, Requester(bc)).front()->From, "alice");
  // Taken as text, "alice" comes after the DID because the letter l sorts above the digit 0.
  EXPECT_EQ(AllTXs(&p, AsWritten).front()->From, Did(3));
}

TEST_F(History, ADBlessNodeKeepsNoHistory) {
  const std::string answer = brova::json::Encode(NameRec{kB, 150});
  // Drops what the fixture opened in this process, so the lookups below start as on a node without
  // a database.
  handletest::ForgetProcessState();
  NoDB.store(true);
  // Answers NameOf and fails for any other function. It refers to the local answer, so it is
  // removed before the test ends.
  bc.connector.call = [&](std::string_view fn, std::string_view) -> brova::Result<std::string> {
    if (fn == "NameOf") return answer;
    return brova::Fail(brova::Error::New("unexpected call"));
  };
  // With no history to read, the current owner is the answer for every height asked, even 0, where
  // the fixture's database would give none.
  for (uint32_t before : {0u, 120u, 200u}) {
    const std::optional<NameRec> got = NameOwnerAt(bc, "alice", before);
    ASSERT_TRUE(got) << before;
    EXPECT_EQ(got->PK, kB) << before;
  }
  bc.connector.call = nullptr;
  NoDB.store(false);
}

}  // namespace
}  // namespace blockchain
