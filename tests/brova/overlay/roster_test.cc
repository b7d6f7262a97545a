#include "brova/overlay/roster.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/tree.h"
#include "testing/outside_tool.h"
#include "testing/run_command.h"

namespace {

using brova::NewRoster;
using brova::Roster;
using Identity = Roster::Identity;

std::shared_ptr<brova::Point> EdKey() {
  auto suite = brova::Ed25519Suite();
  return suite->BasePoint()->Mul(*suite->RandomScalar());
}

Identity Member(int i, std::shared_ptr<brova::Point> key = nullptr) {
  auto addr = brova::network::NewAddress("tls", "127.0.0." + std::to_string(i + 1) + ":7770");
  return std::make_shared<brova::network::ServerIdentity>(
      brova::network::NewServerIdentity(key ? key : EdKey(), addr));
}

std::vector<Identity> Members(int n) {
  std::vector<Identity> list;
  for (int i = 0; i < n; ++i) list.push_back(Member(i));
  return list;
}

void AddService(const Identity& si, const std::string& name) {
  auto bn = brova::Bn256();
  auto pair = bn->NewKeyPair();
  si->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
      name, *bn, std::const_pointer_cast<brova::Bn256G2Point>(pair.Public), nullptr));
}

TEST(RosterTest, NewRosterRefusesEmptyAndKeylessFirstMember) {
  EXPECT_EQ(NewRoster({}), nullptr);
  auto keyless = std::make_shared<brova::network::ServerIdentity>();
  EXPECT_EQ(NewRoster({keyless, Member(1)}), nullptr);
  EXPECT_NE(NewRoster({Member(0), Member(1)}), nullptr);
}

// The ID rule, computed by Python from the raw key bytes: SHA-256 over every member's key and
// then its service keys, the hex digest named in the URL namespace.
TEST(RosterTest, IdFollowsTheKeyDigestRule) {
  auto list = Members(3);
  AddService(list[1], "MorvekService");
  auto r = NewRoster(list);
  ASSERT_NE(r, nullptr);
  std::string hex;
  for (const auto& si : list) {
    hex += brova::Sprintf("%x", si->Public->MarshalBinary());
    for (const auto& s : si->ServiceIdentities) hex += brova::Sprintf("%x", s.Public->MarshalBinary());
  }
  const testutil::Tool python = testutil::FindPython();
  VIMO_REQUIRE_TOOL(python);
  const std::string want = testutil::TrimNewlines(python.Output(
      "-c 'import hashlib,uuid,sys; "
      "print(uuid.uuid5(uuid.NAMESPACE_URL, hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest()))' " +
      hex));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(r->ID.String(), want);
  auto id = r->GetID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, r->ID);
}

TEST(RosterTest, IdDependsOnOrderAndServiceKeys) {
  auto list = Members(3);
  auto a = NewRoster(list);
  auto same = NewRoster(list);
  EXPECT_EQ(a->ID, same->ID);
  EXPECT_TRUE(*a->Equal(*same));

  auto swapped = NewRoster({list[1], list[0], list[2]});
  EXPECT_NE(a->ID, swapped->ID);
  EXPECT_FALSE(*a->Equal(*swapped));

  // Copies of the identities, one of which gains a service key.
  std::vector<Identity> copies;
  for (const auto& si : list) copies.push_back(std::make_shared<brova::network::ServerIdentity>(*si));
  AddService(copies[2], "MorvekService");
  EXPECT_NE(a->ID, NewRoster(copies)->ID);
}

TEST(RosterTest, GetIdFailsForAKeylessMemberThatNewRosterSkips) {
  auto keyless = std::make_shared<brova::network::ServerIdentity>();
  auto r = NewRoster({Member(0), keyless});
  ASSERT_NE(r, nullptr);
  auto id = r->GetID();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Message().starts_with("marshaling: ")) << id.error().Message();
  auto eq = r->Equal(*r);
  ASSERT_FALSE(eq.has_value());
  EXPECT_TRUE(eq.error().Message().starts_with("roster id: marshaling: "));
}

TEST(RosterTest, AggregateIsTheSumOfKeys) {
  auto list = Members(4);
  auto r = NewRoster(list);
  auto sum = list[0]->Public;
  for (size_t i = 1; i < list.size(); ++i) sum = sum->Add(*list[i]->Public);
  EXPECT_TRUE(r->Aggregate->Equal(*sum));
  // One member: the key itself, so the neutral element is the key's group.
  EXPECT_TRUE(NewRoster({list[2]})->Aggregate->Equal(*list[2]->Public));
}

TEST(RosterTest, LookupsByIndexAndId) {
  auto list = Members(3);
  auto r = NewRoster(list);
  EXPECT_EQ(r->Get(0), list[0]);
  EXPECT_EQ(r->Get(2), list[2]);
  EXPECT_EQ(r->Get(3), nullptr);
  EXPECT_EQ(r->Get(-1), nullptr);
  auto [index, si] = r->Search(list[1]->ID);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(si, list[1]);
  auto [missing, none] = r->Search(Member(9)->ID);
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(none, nullptr);
  // The roster holds the same records, not copies.
  EXPECT_EQ(r->List[0].get(), list[0].get());
}

TEST(RosterTest, ServiceKeys) {
  auto list = Members(3);
  AddService(list[0], "MorvekService");
  AddService(list[2], "MorvekService");
  auto partial = NewRoster(list);
  auto publics = partial->ServicePublics("MorvekService");
  ASSERT_EQ(publics.size(), 3u);
  EXPECT_TRUE(publics[0]->Equal(*list[0]->ServiceIdentities[0].Public));
  EXPECT_TRUE(publics[1]->Equal(*list[1]->Public));  // falls back to the member's own key
  auto agg = partial->ServiceAggregate("MorvekService");
  ASSERT_FALSE(agg.has_value());
  EXPECT_EQ(agg.error().Message(), "not all nodes have this service keypair");

  AddService(list[1], "MorvekService");
  auto full = NewRoster(list);
  agg = full->ServiceAggregate("MorvekService");
  ASSERT_TRUE(agg.has_value()) << agg.error().Message();
  auto want = list[0]->ServiceIdentities[0].Public->Add(*list[1]->ServiceIdentities[0].Public)
                  ->Add(*list[2]->ServiceIdentities[0].Public);
  EXPECT_TRUE((*agg)->Equal(*want));
  EXPECT_FALSE(full->ServiceAggregate("Other").has_value());
}

TEST(RosterTest, NewRosterWithRootAndConcat) {
  auto list = Members(4);
  auto r = NewRoster(list);
  auto rooted = r->NewRosterWithRoot(*list[2]);
  ASSERT_NE(rooted, nullptr);
  EXPECT_EQ(rooted->List, (std::vector<Identity>{list[2], list[1], list[0], list[3]}));
  EXPECT_EQ(rooted->ID, NewRoster(rooted->List)->ID);
  EXPECT_EQ(r->NewRosterWithRoot(*Member(7)), nullptr);

  auto extra = Member(5);
  auto joined = r->Concat({list[1], extra, extra});
  EXPECT_EQ(joined->List, (std::vector<Identity>{list[0], list[1], list[2], list[3], extra}));
  EXPECT_EQ(r->List.size(), 4u);
}

TEST(RosterTest, RandomSubset) {
  auto list = Members(6);
  auto r = NewRoster(list);
  for (int n : {6, 10}) {
    auto all = r->RandomSubset(list[3], n);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->List.size(), 6u);
    EXPECT_EQ(all->List[0], list[3]);
    std::set<Identity> seen(all->List.begin(), all->List.end());
    EXPECT_EQ(seen.size(), 6u);
  }
  auto some = r->RandomSubset(list[0], 2);
  ASSERT_EQ(some->List.size(), 3u);
  EXPECT_EQ(some->List[0], list[0]);
  EXPECT_NE(some->List[1], list[0]);
  EXPECT_NE(some->List[1], some->List[2]);
  // A root from outside still leads, followed by n members.
  auto outsider = Member(9);
  auto led = r->RandomSubset(outsider, 3);
  ASSERT_EQ(led->List.size(), 4u);
  EXPECT_EQ(led->List[0], outsider);
  EXPECT_EQ(r->RandomSubset(list[0], -1), nullptr);

  // Over many draws every member turns up in the first slot after the root.
  std::set<Identity> firsts;
  for (int i = 0; i < 200; ++i) firsts.insert(r->RandomSubset(list[0], 1)->List[1]);
  EXPECT_EQ(firsts.size(), 5u);
}

TEST(RosterTest, SecurePermuteIsAPermutation) {
  for (int n : {0, 1, 7, 100}) {
    auto p = brova::roster_internal::SecurePermute(n);
    std::sort(p.begin(), p.end());
    std::vector<int> want(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(p, want);
  }
}

TEST(RosterTest, RandomServerIdentity) {
  auto list = Members(3);
  auto r = NewRoster(list);
  std::set<Identity> seen;
  for (int i = 0; i < 200; ++i) seen.insert(r->RandomServerIdentity());
  EXPECT_EQ(seen, std::set<Identity>(list.begin(), list.end()));
  Roster empty;
  EXPECT_EQ(empty.RandomServerIdentity(), nullptr);
}

TEST(RosterTest, IsRotation) {
  auto m = Members(4);
  auto base = NewRoster(m);
  struct Case {
    const char* name;
    std::shared_ptr<Roster> target;
    bool want;
  };
  // Same keys under other records still count: identities compare by key.
  auto copy0 = std::make_shared<brova::network::ServerIdentity>(*m[0]);
  const std::vector<Case> cases = {
      {"itself", base, false},
      {"by one", NewRoster({m[1], m[2], m[3], m[0]}), true},
      {"by three", NewRoster({m[3], m[0], m[1], m[2]}), true},
      {"by two, copied record", NewRoster({m[2], m[3], copy0, m[1]}), true},
      {"shuffled", NewRoster({m[1], m[0], m[2], m[3]}), false},
      {"shorter", NewRoster({m[1], m[2], m[0]}), false},
      {"without member 0", NewRoster({m[1], m[2], m[3], Member(8)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base->IsRotation(c.target.get()), c.want) << c.name;
  EXPECT_FALSE(base->IsRotation(nullptr));
  auto single = NewRoster({m[0]});
  EXPECT_FALSE(single->IsRotation(single.get()));
}

TEST(RosterTest, Contains) {
  auto m = Members(3);
  auto r = NewRoster(m);
  EXPECT_TRUE(r->Contains({m[2]->Public, m[0]->Public, m[1]->Public}));
  EXPECT_FALSE(r->Contains({m[0]->Public, m[1]->Public}));
  EXPECT_FALSE(r->Contains({m[0]->Public, m[1]->Public, EdKey()}));
}

TEST(RosterTest, TomlFormKeepsIdAndMembers) {
  auto m = Members(2);
  auto r = NewRoster(m);
  auto suite = brova::Ed25519Suite();
  brova::RosterToml t = r->Toml(*suite);
  EXPECT_EQ(t.ID, r->ID);
  ASSERT_EQ(t.List.size(), 2u);
  EXPECT_EQ(t.List[1].Address, m[1]->Address);
  EXPECT_EQ(t.List[1].Public, brova::Sprintf("%x", m[1]->Public->MarshalBinary()));
  auto back = t.Roster(*suite);
  EXPECT_EQ(back->ID, r->ID);
  ASSERT_EQ(back->List.size(), 2u);
  EXPECT_TRUE(back->List[0]->Equal(*m[0]));
  EXPECT_EQ(back->List[0]->Address, m[0]->Address);
  EXPECT_EQ(back->Aggregate, nullptr);
}

// A roster as peers send it: the decoded copy keeps its ID and keys.
TEST(RosterTest, EnvelopeRoundTrip) {
  brova::RegisterTreeMessages();
  auto m = Members(3);
  AddService(m[1], "MorvekService");
  brova::RegisterBn256Kinds();
  auto r = NewRoster(m);
  auto data = brova::network::Marshal(*r);
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  auto msg = brova::network::Unmarshal(*data, brova::Ed25519Suite().get());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  auto back = msg->As<Roster>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ID, r->ID);
  EXPECT_TRUE(back->Aggregate->Equal(*r->Aggregate));
  EXPECT_TRUE(*back->Equal(*r));
}

}  // namespace
