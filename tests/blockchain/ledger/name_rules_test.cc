/*
 * Checks how name registrations and gives are refused, applied and paid for, and how name text is
 * lower-cased and screened. TXCheck judges transactions against a prepared chain whose next height
 * is 4, and returns a refusal text or an empty error. The apply tests append blocks, or call
 * nameApply on a ledger directly, and then read wallet rows, owner records and the log, since a
 * failed step in application is logged while the rest goes on. The text tests need no chain and
 * run tables of characters and names.
 */
#include "blockchain/ledger/name_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using handletest::LogLines;
using ledgertest::Did;
using ledgertest::Give;
using ledgertest::Register;
using ledgertest::UnsignedTransfer;

const std::string kA = Did(1), kB = Did(2), kC = Did(3);
constexpr uint64_t kGrant = kRegistrationGrant;

// A chain in a fresh home: A, B and C registered at 1, "alice" registered by A at 2, and an
// empty block at 3.
class Chain : public ledgertest::Chain {
 public:
  Chain() {
    Append({kA, kB, kC});
    Append({}, {}, {Register(kA, "alice")});
    // Moves the next block to 4, the first height at which "alice", registered at 2, stands for A.
    Append({});
  }
};

// A text this long passes as a DID without a registry row. It gets past name resolving and reaches
// the later refusals, where a short "nobody" already stops.
std::string Long(char c) { return std::string(300, c); }

TEST(NameCheck, EveryRefusalText) {
  Chain c;
  const uint32_t h = 4;
  // Name and fee are in order, so the empty author is the one thing left to refuse.
  TX no_author;
  no_author.Name = "bob";
  no_author.Balance = kNameFee;
  struct Case {
    std::string what;
    std::vector<TX> txs;
    std::string want;
  };
  // The fee case pays one unit too little. In the funds case the transfer counts first: of the
  // 1000 coins granted 950 are sent, and the 50 left do not cover the fee of 100. DIDs are cut to
  // eight characters in the texts.
  const std::vector<Case> cases = {
      {"no author", {no_author}, "name \"bob\": no author"},
      {"author",
       {Register("nobody", "bob")},
       "name \"bob\": author nobody: no wallet and no such name (a name must be registered)"},
      {"recipient",
       {Give(kA, "nobody", "alice")},
       "name \"alice\": recipient nobody: no wallet and no such name (a name must be registered)"},
      {"recipient without row",
       {Give(kA, Long('f'), "alice")},
       "name \"alice\": recipient ffffffff has no row"},
      {"not the owner", {Give(kB, kC, "alice")}, "name \"alice\": not a0000002's to give"},
      {"give with coins", {Give(kA, kB, "alice", 1)}, "name \"alice\": not a0000001's to give"},
      {"give of an unregistered name",
       {Give(kA, kB, "carol")},
       "name \"carol\": not a0000001's to give"},
      {"registered", {Register(kB, "alice")}, "name \"alice\": registered"},
      {"fee",
       {Register(kB, "bob", 9'999'999'999)},
       "name \"bob\": pays 9999999999, the fee is 10000000000"},
      {"no wallet", {Register(Long('f'), "bob")}, "ffffffff: no wallet"},
      {"funds",
       {UnsignedTransfer(kB, kC, 950 * kCoin), Register(kB, "bob")},
       "a0000002: spendable 5000000000, pays 10000000000"},
  };
  // A passing check gives an empty message, so a case that is wrongly accepted fails the
  // comparison too.
  for (const Case& k : cases) EXPECT_EQ(TXCheck(c.bc, k.txs, h).Message(), k.want) << k.what;

  // The same transactions pass where they should.
  EXPECT_FALSE(TXCheck(c.bc, {Give(kA, kB, "alice")}, h));
  EXPECT_FALSE(TXCheck(c.bc, {Register(kB, "bob")}, h));
  // The fee is the same at every height.
  for (uint32_t at : {0u, h, 0xFFFFFFFFu}) EXPECT_EQ(NamePrice(at), 10'000'000'000u) << at;
}

TEST(NameCheck, ANameStandsForItsOwnerFromTheHeightAfterNext) {
  Chain c;
  // Registered at 2: a party of the ledger at 4 (before 3), not yet at 3 (before 2).
  EXPECT_FALSE(TXCheck(c.bc, {UnsignedTransfer("alice", kB, kCoin)}, 4));
  // At height 3 names are read as they stood before 2, which leaves out the registration at 2.
  EXPECT_EQ(TXCheck(c.bc, {UnsignedTransfer("alice", kB, kCoin)}, 3).Message(),
            "payer alice: no wallet and no such name (a name must be registered)");
  // Names are resolved before payer and payee are compared: "alice" is A, so paying kA from it is
  // refused. The first transfer is fine, as its payer is B.
  EXPECT_EQ(TXCheck(c.bc,
                    {UnsignedTransfer(kB, "alice", kCoin), UnsignedTransfer("alice", kA, kCoin)}, 4)
                .Message(),
            "a0000001: a self payment");
  // The owner can give it by its name.
  EXPECT_FALSE(TXCheck(c.bc, {Give("alice", kB, "alice")}, 4));
}

TEST(NameApply, RegistrationDebitsTheFeeAndGivesMoveOwnership) {
  Chain c;
  LogLines log;
  EXPECT_EQ(walletAt(kA, 2).balance, static_cast<int64_t>(kGrant - kNameFee));
  // Wallet rows are kept by height, so the row at 1 still shows the full grant after the fee was
  // taken at 2.
  EXPECT_EQ(walletAt(kA, 1).balance, static_cast<int64_t>(kGrant));
  ASSERT_TRUE(NameOf(c.bc, "alice"));
  EXPECT_EQ(NameOf(c.bc, "alice")->PK, kA);
  EXPECT_EQ(NameOf(c.bc, "alice")->H, 2u);
  EXPECT_EQ(NamesOf(c.bc, kA), std::vector<std::string>{"alice"});

  // Lands at 4. The record's height changes to that of the give, and the name moves from one
  // owner's list to the other's.
  c.Append({}, {}, {Give(kA, kB, "alice")});
  EXPECT_TRUE(log.Has("_NAME_ H:4 \"alice\" given a0000001 → a0000002")) << log.All();
  EXPECT_EQ(walletAt(kA, 4).balance, static_cast<int64_t>(kGrant - kNameFee)) << "a give is free";
  EXPECT_EQ(NameOf(c.bc, "alice")->PK, kB);
  EXPECT_EQ(NameOf(c.bc, "alice")->H, 4u);
  EXPECT_TRUE(NamesOf(c.bc, kA).empty());
  EXPECT_EQ(NamesOf(c.bc, kB), std::vector<std::string>{"alice"});
  // The history: no owner before 2, A's record before 4.
  EXPECT_FALSE(NameOwnerAt(c.bc, "alice", 2));
  ASSERT_TRUE(NameOwnerAt(c.bc, "alice", 4));
  EXPECT_EQ(NameOwnerAt(c.bc, "alice", 4)->PK, kA);
  EXPECT_EQ(NameOwnerAt(c.bc, "alice", 5)->PK, kB);

  // Registration lines; the genesis row alone attends the early heights.
  c.Append({}, {}, {Register(kC, "carol")});
  EXPECT_TRUE(log.Has("_NAME_ H:5 \"carol\" registered by a0000003 for 100.00000000")) << log.All();
  // The fee of a block at 5 is shared over the row of height 4.
  const brova::Result<DIDList> row = OrganizerRow(c.bc, 4);
  ASSERT_TRUE(row);
  // The expected numbers come from the row actually drawn. The division rounds down.
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_NAMEFEE_ H:5 \"carol\" fee 10000000000 pooled for H_5: %d rostered, %d each, claimed "
      "with attendance",
      row->size(), kNameFee / row->size())))
      << log.All();
}

TEST(NameApply, TheFeeIsSplitOverTheOrganizerRow) {
  rulestest::TempHome home;
  LogLines log;
  // Enough full rows registered long before the height for a full worker-queue row.
  chaintest::TestChain bc;
  // A hundred rows registered at height 1 are more than the 23 places to fill at height 39.
  rulestest::InsertFull(bc, 1, 100, [](unsigned) { return 1u; });
  const uint32_t h = 40;
  const brova::Result<DIDList> row = OrganizerRow(bc, h - 1);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 23u);
  // The ledger is built by hand and nameApply called on it directly, so the test sees the changes
  // before anything is stored.
  ledger l(bc, h);
  Block block;
  block.Header->Height = h;
  nameApply(l, block, Register(rulestest::DID(1), "pool"));
  // 10000000000 over 23 is 434782608 each, with 16 units left over by the rounding.
  EXPECT_TRUE(
      log.Has("_NAMEFEE_ H:40 \"pool\" fee 10000000000 pooled for H_40: 23 rostered, "
              "434782608 each, claimed with attendance"))
      << log.All();
  EXPECT_EQ(l.bal(rulestest::DID(1)), -static_cast<int64_t>(kNameFee)) << "no wallet rows: 0 - fee";
  // The fee is credited to nobody here.
  EXPECT_EQ(l.touched, std::set<std::string>{rulestest::DID(1)});
}

TEST(NameApply, FailuresAreLoggedAndTheRestApplies) {
  Chain c;
  LogLines log;
  // "nobody" resolves to no DID: its fee is voided and its names column cannot be written;
  // bob's registration goes on.
  c.Append({}, {}, {Register("nobody", "ghost"), Register(kB, "bob")});
  EXPECT_TRUE(log.Has("_REJECT_ name apply H:4 nobody voided: nobody: no wallet and no such name"))
      << log.All();
  EXPECT_TRUE(log.Has("_NAME_ H:4 \"ghost\": names column of nobody: ")) << log.All();
  // The failed registration in the same block neither stops B's nor changes what B pays.
  EXPECT_EQ(walletAt(kB, 4).balance, static_cast<int64_t>(kGrant - kNameFee));
  ASSERT_TRUE(NameOf(c.bc, "bob"));
  EXPECT_EQ(NameOf(c.bc, "bob")->PK, kB);
}

// ---- The pinned Unicode table ----

TEST(NameText, OnePinnedLowerCasing) {
  struct Case {
    // The table goes beyond ASCII pairs: U+0130 falls to a plain i, the title-case U+01C5 to
    // U+01C6, and characters that are already lower case or have no case map to themselves.
    char32_t upper, lower;
  } cases[] = {
      {U'A', U'a'},         {0x00C0, 0x00E0},   {0x0130, U'i'},     {0x01C5, 0x01C6},
      {0x1E9E, 0x00DF},     {0x13A0, 0xAB70},   {0x1C90, 0x10D0},   {0xA7C0, 0xA7C1},
      {0x2C2F, 0x2C5F},     {0x10570, 0x10597}, {0x1E921, 0x1E943}, {0x0100, 0x0101},
      {0x0101, 0x0101},     {0x00DF, 0x00DF},   {0x03C2, 0x03C2},   {U'z', U'z'},
      {0x10FFFF, 0x10FFFF}, {0x2126, 0x03C9},   {0x0178, 0x00FF},   {0xFF21, 0xFF41},
  };
  for (const Case& k : cases) {
    // Cast to integers so that a failure prints code points instead of characters.
    EXPECT_EQ(static_cast<uint32_t>(NameLowerRune(k.upper)), static_cast<uint32_t>(k.lower))
        << std::hex << static_cast<uint32_t>(k.upper);
  }
  EXPECT_EQ(NameLower("ÅLICE\xff"), "ålice\xff") << "bytes that are not UTF-8 stay";
  // The searched text is trimmed and lower-cased before it goes into the message.
  EXPECT_EQ(NoMatch(" \u2C2FX "), "no registered name \u2C5Fx");
}

TEST(NameText, NameErrTable) {
  struct Case {
    std::string name;
    // An empty text means that the name is accepted.
    std::string want;
  } cases[] = {
      {"Alice", "not lower case"},
      {"a b", "no spaces or control characters"},
      {std::string(33, 'x'), "33 characters: a name has at most 32"},
      {"a\u200dz", ""},
      {"a\u200bz", "an invisible character U+200B"},
      {"\ufb01x", "a display form U+FB01: type the plain letter"},
      // Letters and format characters of the pinned table that older tables lack.
      {"\uA7C0", "not lower case"},
      {"\u1C90", "not lower case"},
      {"\u10D0", ""},
      {"a\u0890", "an invisible character U+0890"},
  };
  // The joiner U+200D between two letters is allowed while U+200B is refused, so invisible
  // characters are not all treated alike. The length case is one character over the limit of 32.
  for (const Case& k : cases) EXPECT_EQ(NameErr(k.name), k.want) << k.name;
}

}  // namespace
}  // namespace blockchain
