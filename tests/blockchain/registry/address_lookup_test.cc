// The address index: short forms first come, first served (the genesis DID first), typed
// addresses against a real registry and name index, ShortestUniqueOf, the texts of no match
// and of many, and the DB-less forms.
#include "blockchain/registry/address_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "blockchain/model/genesis.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "registry_test_util.h"

namespace blockchain {
namespace {

using brova::Result;
using regtest::DID;
using regtest::LogLines;
using regtest::Row;
using regtest::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Ends(const std::string& did, size_t head, size_t tail) {
  return did.substr(0, head) + "_" + did.substr(did.size() - tail);
}

class AddressLookupTest : public ::testing::Test {
 protected:
  // A DID that starts and ends like none of the genesis DID's ends, so that the genesis form
  // does not get in the way.
  std::string Fresh(std::string_view head = "", std::string_view tail = "") {
    for (;;) {
      std::string did = DID(rng_, head, tail);
      if (did.front() != genesis_.front() || did.back() != genesis_.back()) return did;
    }
  }

  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{3};
  const std::string genesis_ = Genesis_NodeID();
};

TEST_F(AddressLookupTest, CandidateFormsGrowHeadThenTail) {
  const std::string did = "0123456789";
  EXPECT_EQ(CandidateForm(did, 0), "0_9");
  EXPECT_EQ(CandidateForm(did, 1), "01_9");
  EXPECT_EQ(CandidateForm(did, 2), "01_89");
  EXPECT_EQ(CandidateForm(did, 3), "012_89");
  EXPECT_EQ(CandidateForm(did, 4), "012_789");
  EXPECT_EQ(CandidateForm(did, 5), "0123_789");
  EXPECT_EQ(CandidateForm(did, 7), "01234_6789");  // 5 + 4 = 9 characters: still shorter
  EXPECT_EQ(CandidateForm(did, 8), did);           // 5 + 5 would cover it
  EXPECT_EQ(CandidateForm("ab", 0), "ab");

  const struct {
    std::string q;
    bool match;
  } cases[] = {{"", true},       {"01", true},  {"0123456789", true}, {"1", false},
               {"0_9", true},    {"01_89", true}, {"0_8", false},     {"_9", true},
               {"012_", true},   {"_", true},   {"0_9_", false},      {"0123456789a", false}};
  for (const auto& c : cases) EXPECT_EQ(addrMatch(did, c.q), c.match) << c.q;
}

TEST_F(AddressLookupTest, TheGenesisDIDEntersFirstWithTheShortestForm) {
  const std::string did = Fresh();
  AddressDBInsert(did);
  EXPECT_TRUE(AddressDBHas(genesis_));
  EXPECT_EQ(AddressOf(genesis_), Ends(genesis_, 1, 1));
  EXPECT_EQ(AddressOf(did), Ends(did, 1, 1));
  EXPECT_EQ(addressDB().Size(), 2u);
  // The genesis DID itself, first into an empty index, takes the same form.
  addressDB().Clear();
  AddressDBInsert(genesis_);
  EXPECT_EQ(addressDB().Size(), 1u);
  EXPECT_EQ(AddressOf(genesis_), Ends(genesis_, 1, 1));
}

TEST_F(AddressLookupTest, FormsAreFirstComeFirstServed) {
  AddressDBInsert(genesis_);
  const std::string a = Fresh("ab", "f"), b = Fresh("ab", "f"), c = Fresh("ac", "f"), d = Fresh("ab", "ef");
  for (const std::string& did : {a, b, c, d}) AddressDBInsert(did);
  EXPECT_EQ(AddressOf(a), Ends(a, 1, 1));
  EXPECT_EQ(AddressOf(b), Ends(b, 2, 1));  // a_f is a's
  EXPECT_EQ(AddressOf(c), Ends(c, 2, 1));  // ac_f is free
  EXPECT_EQ(AddressOf(d), Ends(d, 2, 2));  // a_f and ab_f are taken
  // A DID keeps its form; inserting it again changes nothing.
  AddressDBInsert(b);
  EXPECT_EQ(AddressOf(b), Ends(b, 2, 1));
  // Removing a DID frees its form for the next one.
  AddressDBRemove(a);
  EXPECT_FALSE(AddressDBHas(a));
  const std::string e = Fresh("ab", "f");
  AddressDBInsert(e);
  EXPECT_EQ(AddressOf(e), Ends(e, 1, 1));
  // A DID in capitals is the same DID.
  std::string upper = e;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(AddressDBHas(upper));
  AddressDBInsert("");
  EXPECT_FALSE(AddressDBHas(""));
}

TEST_F(AddressLookupTest, RemovalsKeepEveryOtherDIDAndItsForm) {
  AddressDB index;
  std::vector<std::string> dids;
  std::map<std::string, std::string> forms;
  for (int i = 0; i < 60; ++i) {
    dids.push_back(Fresh(i % 2 == 0 ? "a" : "b", i % 3 == 0 ? "c" : "d"));
    index.Insert(dids.back());
  }
  for (const std::string& did : dids) forms[did] = *index.FormOf(did);
  for (size_t i = 0; i < dids.size(); i += 3) index.Remove(dids[i]);
  index.Remove(dids[0]);  // twice: nothing more happens
  for (size_t i = 0; i < dids.size(); ++i) {
    EXPECT_EQ(index.Has(dids[i]), i % 3 != 0) << i;
    if (i % 3 != 0) {
      EXPECT_EQ(index.FormOf(dids[i]), forms[dids[i]]) << i;
    }
  }
  EXPECT_EQ(index.Size(), 1 + dids.size() - 20);  // the genesis DID stays
  // New DIDs take freed forms only: no form belongs to two DIDs.
  std::set<std::string> taken;
  for (int i = 0; i < 30; ++i) index.Insert(Fresh(i % 2 == 0 ? "a" : "b", i % 3 == 0 ? "c" : "d"));
  for (const std::string& did : index.Hits("")) {
    EXPECT_TRUE(taken.insert(*index.FormOf(did)).second) << did;
    EXPECT_TRUE(addrMatch(did, *index.FormOf(did)));
  }
  EXPECT_EQ(taken.size(), index.Size());
}

TEST_F(AddressLookupTest, AddressOfAnUnknownDID) {
  EXPECT_EQ(AddressOf("123456789"), "1234_6789");
  EXPECT_EQ(AddressOf("12345678"), "12345678");
  const std::string did = Fresh();
  EXPECT_EQ(AddressOf(did), Ends(did, 4, 4));
}

TEST_F(AddressLookupTest, ShortestUniqueLengthensWhenFormsCollide) {
  const std::string a = Fresh("70", "01"), b = Fresh("7a0", "011"), c = Fresh("7a2", "211");
  AddressDBInsert(a);
  EXPECT_EQ(ShortestUniqueOf(bc_, a), Ends(a, 1, 1));
  AddressDBInsert(b);
  EXPECT_EQ(ShortestUniqueOf(bc_, a), Ends(a, 2, 1));
  EXPECT_EQ(ShortestUniqueOf(bc_, b), Ends(b, 2, 1));
  AddressDBInsert(c);
  EXPECT_EQ(ShortestUniqueOf(bc_, b), Ends(b, 3, 2));
  // The DID need not be known.
  const std::string stranger = Fresh("7a2", "11");
  const std::string own = ShortestUniqueOf(bc_, stranger);
  EXPECT_GT(own.size(), Ends(stranger, 3, 2).size()) << own;  // 7a2_11 is c's too
  EXPECT_TRUE(addrMatch(stranger, own));
  for (const std::string& other : {a, b, c, genesis_}) EXPECT_FALSE(addrMatch(other, own)) << own;
  EXPECT_FALSE(AddressDBHas(stranger));
  // A text comes back whole once no shorter form is its own.
  AddressDBInsert("abc");
  EXPECT_EQ(shortestUniqueLocal("abc"), "a_c");
  AddressDBInsert("aec");
  EXPECT_EQ(shortestUniqueLocal("abc"), "abc");
}

TEST_F(AddressLookupTest, TypedAddressesNameRegisteredDIDs) {
  const std::string a = Fresh("abc1", "ff"), b = Fresh("abc2", "ee"), c = Fresh("ab99", "ee");
  const std::string gone = Fresh("abc3", "dd"), named = Fresh("1234", "aa"), hexnamed = Fresh("beef", "01");
  for (const std::string& did : {a, b, c, gone, named, hexnamed}) {
    ASSERT_FALSE(pkInsert(bc_, Row(did, 1)));
    AddressDBInsert(did);
  }
  ASSERT_FALSE(pkNames(bc_, named, "zoë", 5, true));
  ASSERT_FALSE(pkNames(bc_, hexnamed, "abc", 6, true));  // a name that also abbreviates DIDs
  ASSERT_FALSE(pkRemove(bc_, gone));                      // in the index, gone from the registry

  const struct {
    std::string typed;
    std::vector<std::string> want;
    std::string lookup;  // the error text of LookupAddress, or "" when it succeeds
  } cases[] = {
      {"abc1", {a}, ""},
      {"  ABC1\t", {a}, ""},
      {a, {a}, ""},
      {"ab_ee", {b, c}, "ab_ee matches 2 nodes"},
      {"abc_", {a, b}, "abc_ matches 2 nodes"},
      {"_ee", {b, c}, "_ee matches 2 nodes"},
      {"_", {}, "no registered node _"},
      {"   ", {}, "no registered node "},
      {"abc3", {}, "no registered node abc3"},
      {"zoë", {named}, ""},
      {"Zoë ", {named}, ""},
      {"zoe", {}, "no registered name zoe"},
      {"abc", {a, b, hexnamed}, "abc is the name of " + shortestUniqueLocal(hexnamed) +
                                    " and starts other DIDs too: type more of the DID, or pick"},
      {"beef", {hexnamed}, ""},
      {"ab-c", {}, "no registered name ab-c"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(MatchAddress(bc_, c.typed), want) << "typed " << c.typed;
    const auto got = LookupAddress(bc_, c.typed);
    if (c.lookup.empty()) {
      ASSERT_TRUE(got) << "typed " << c.typed << ": " << got.error().Message();
      EXPECT_EQ(*got, want.front());
    } else {
      ASSERT_FALSE(got) << "typed " << c.typed;
      EXPECT_EQ(got.error().Message(), c.lookup) << "typed " << c.typed;
    }
  }
}

TEST(Matches, NoMatch) {
  EXPECT_EQ(NoMatch("  ABC \t"), "no registered node abc");
  EXPECT_EQ(NoMatch("abcd_ef01"), "no registered node abcd_ef01");
  EXPECT_EQ(NoMatch(" Zed "), "no registered name zed");
  EXPECT_EQ(NoMatch("bob"), "no registered name bob");
}

TEST_F(AddressLookupTest, MatchErrNamesTheOwnerOfANameThatStartsDIDs) {
  const std::vector<std::string> three = {"x", "y", "z"};
  EXPECT_EQ(MatchErr(bc_, " Bob ", three), "bob matches 3 nodes");
  // No name is registered yet.
  EXPECT_EQ(MatchErr(bc_, "cafe", three), "cafe matches 3 nodes");

  const std::string owner = Fresh("0e", "e0");
  ASSERT_FALSE(pkInsert(bc_, Row(owner, 1)));
  AddressDBInsert(owner);
  ASSERT_FALSE(pkNames(bc_, owner, "cafe", 2, true));
  ASSERT_FALSE(pkNames(bc_, owner, "bob", 2, true));
  EXPECT_EQ(MatchErr(bc_, " CAFE", three),
            "cafe is the name of " + Ends(owner, 1, 1) +
                " and starts other DIDs too: type more of the DID, or pick");
  // A registered name that cannot start a DID is just a match count.
  EXPECT_EQ(MatchErr(bc_, "bob", three), "bob matches 3 nodes");
  // The owner's form is its shortest unique one: it grows as DIDs come that share it.
  const std::string twin = Fresh("0e", "e0");
  AddressDBInsert(twin);
  EXPECT_EQ(MatchErr(bc_, "cafe", {}),
            "cafe is the name of " + ShortestUniqueOf(bc_, owner) +
                " and starts other DIDs too: type more of the DID, or pick");
  EXPECT_NE(ShortestUniqueOf(bc_, owner), Ends(owner, 1, 1));
  ASSERT_FALSE(pkNames(bc_, owner, "cafe", 3, false));
  EXPECT_EQ(MatchErr(bc_, "cafe", {}), "cafe matches 0 nodes");
}

TEST_F(AddressLookupTest, TheIndexFillsItselfFromTheRegistryOnce) {
  // Registered in this order of heights; the index learns them in that order.
  const std::string late = Fresh("51", "5"), early = Fresh("50", "5"), client = Fresh("6", "6");
  ASSERT_FALSE(pkInsert(bc_, Row(late, 30)));
  ASSERT_FALSE(pkInsert(bc_, Row(early, 10)));
  ASSERT_FALSE(pkInsert(bc_, Row(client, 20)));
  EXPECT_EQ(addressDB().Size(), 0u);
  std::vector<std::string> fives{late, early};
  std::sort(fives.begin(), fives.end());
  EXPECT_EQ(MatchAddress(bc_, "5"), fives);
  EXPECT_TRUE(AddressDBHas(genesis_));
  EXPECT_EQ(AddressOf(early), Ends(early, 1, 1));
  EXPECT_EQ(AddressOf(late), Ends(late, 2, 1));
  EXPECT_EQ(addressDB().Size(), 4u);
  // Filled once: a DID registered later enters only through AddressDBInsert.
  const std::string later = Fresh("5", "7");
  ASSERT_FALSE(pkInsert(bc_, Row(later, 40)));
  EXPECT_EQ(MatchAddress(bc_, "5"), fives);
  AddressDBInsert(later);
  EXPECT_EQ(MatchAddress(bc_, "5").size(), 3u);
}

TEST_F(AddressLookupTest, DBlessFormsAskAConnector) {
  const std::string a = Fresh(), b = Fresh();
  Result<std::string> match = std::string("[\"" + a + "\",\"" + b + "\"]");
  Result<std::string> shortest = std::string("\"" + a.substr(0, 3) + "_" + a.substr(255) + "\"");
  regtest::FakeConnector oc(bc_, [&](std::string_view fn, std::string_view) {
    return fn == "MatchAddress" ? match : shortest;
  });
  LogLines log;
  EXPECT_THAT(MatchAddress(bc_, " Abc "), ElementsAre(a, b));
  EXPECT_EQ(ShortestUniqueOf(bc_, a), a.substr(0, 3) + "_" + a.substr(255));
  EXPECT_EQ(LookupAddress(bc_, "x").error().Message(), "x matches 2 nodes");
  EXPECT_THAT(oc.Calls(), ElementsAre(std::pair<std::string, std::string>("MatchAddress", "\" Abc \""),
                                      std::pair<std::string, std::string>("ShortestUnique", "\"" + a + "\""),
                                      std::pair<std::string, std::string>("MatchAddress", "\"x\"")));
  match = shortest = brova::Fail(brova::Error::New("boom"));
  EXPECT_THAT(MatchAddress(bc_, "abc"), IsEmpty());
  EXPECT_EQ(ShortestUniqueOf(bc_, a), Ends(a, 4, 4));
  EXPECT_THAT(log.With("_OC_"), ElementsAre("_OC_ MatchAddress: boom", "_OC_ ShortestUnique: boom"));
  EXPECT_EQ(addressDB().Size(), 0u);  // nothing is filled from a registry there is not
}

}  // namespace
}  // namespace blockchain
