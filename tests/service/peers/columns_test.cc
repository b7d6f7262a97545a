// Column entries and connector draws over a real chain: stamping, the registration groups,
// the fills, the idle full servers, the oracle check and draw, the listing and its order.
#include "service/peers/columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/worker_queue.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using blockchain::Payload;
using blockchain::handletest::DID;
using Column = std::vector<std::string>;
using service::Service;
using utils::Short;

// A row registered at h with this address and column.
Node RowOf(const std::string& id, uint32_t h, bool full, std::string address, Column column = {}) {
  // The row is built with an empty column, and address and column are then set exactly as given,
  // so an entry reaches the chain in the form the test wrote it, with or without address and
  // height.
  Node n = blockchain::handletest::Row(id, h, {}, full);
  n.Address = std::move(address);
  n.Connectors = std::move(column);
  return n;
}

// The connectors' DIDs (all registered at 1 unless said otherwise).
const std::string kV4 = DID(1);        // full, 10.0.0.1
const std::string kV6 = DID(2);        // full, IPv6
const std::string kNamed = DID(3);     // full, a host name
const std::string kClient = DID(4);    // a client with an IP
const std::string kLate = DID(5);      // full, registered at 2
const std::string kNoAddr = DID(6);    // full without an address
const std::string kHome = DID(7);      // a full centre with column {kV4|3, kV6}
const std::string kSpare = DID(8);     // full, 10.0.0.8
const std::string kSpare2 = DID(9);    // full, 10.0.0.9
const std::string kUnknown = DID(99);  // no row

// Runs each test on a fresh service whose chain holds the rows named above and has its tip at 14.
// Tests read those rows, append blocks of their own through Append, or use Pick as the reference
// for what the connector draw should give at a height.
class ColumnsTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, true);
    ASSERT_TRUE(s_);
    // kHome's own column names kV4 with height 3 and kV6 with no height. That pair lets the later
    // tests tell a kept height from a newly stamped one.
    Append({{RowOf(kV4, 1, true, "10.0.0.1:17939"), Attr::REGISTRATION},
            {RowOf(kV6, 1, true, "[2001:db8::1]:17939"), Attr::REGISTRATION},
            {RowOf(kNamed, 1, true, "seed.example.org:17939"), Attr::REGISTRATION},
            {RowOf(kClient, 1, false, "10.0.0.4:28633"), Attr::REGISTRATION},
            {RowOf(kNoAddr, 1, true, ""), Attr::REGISTRATION},
            {RowOf(kHome, 1, true, "10.0.0.7:17939", {kV4 + "@10.0.0.1:17939|3", kV6}),
             Attr::REGISTRATION},
            {RowOf(kSpare, 1, true, "10.0.0.8:17939"), Attr::REGISTRATION},
            {RowOf(kSpare2, 1, true, "10.0.0.9:17939"), Attr::REGISTRATION}});
    // kLate needs a block of its own: at height 1 it must have no row and at height 2 it must have
    // one. The stamping and registration tests both look at it from either side of that step.
    Append({{RowOf(kLate, 2, true, "10.0.0.5:17939"), Attr::REGISTRATION}});
    // Draws see rows registered ten heights below them.
    while (s_->GetLatestBlockHeight() < 14) Append({});
  }

  // Builds the next block on the current tip. With no rows the block only moves the height up by
  // one, which is how the fixture reaches 14.
  void Append(std::vector<std::pair<Node, Attr>> rows) {
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
  }
  uint32_t Tip() { return s_->GetLatestBlockHeight(); }
  // The read's result is dereferenced without a check, so ask only for a DID whose read is known
  // to succeed.
  blockchain::NodePtr Latest(const std::string& id) { return *blockchain::GetPKById(*s_->chain, id); }
  // The oracle's pick for the centre at h with these taken.
  std::string Pick(const std::string& centre, uint32_t h, const std::set<std::string>& taken) {
    // A failed draw or a missing row marks the test as failed but does not stop it; the caller
    // then gets an empty string instead of an ID.
    auto got = blockchain::ConnectorPick(*s_->chain, centre, h, taken);
    EXPECT_TRUE(got && *got) << (got ? "no row" : got.error().Message());
    return got && *got ? (*got)->ID : "";
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the keys
  // and the home it was built with.
  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Service> s_;
};

TEST_F(ColumnsTest, EntryReading) {
  struct Case {
    std::string entry, id;
    std::optional<uint32_t> h;
  };
  // The height is what follows the last bar, so "a|b|9" reads as ID "a|b" at 9. A missing,
  // non-numeric or negative height gives none, and so does 4294967296, one past the largest
  // uint32_t. An explicit 0 is still a height.
  const std::vector<Case> cases = {
      {"abc@10.0.0.1:17939|42", "abc", 42},
      {"abc@[2001:db8::1]:28633|7", "abc", 7},
      {"abc|0", "abc", 0},
      {"abc", "abc", std::nullopt},
      {"abc|", "abc", std::nullopt},
      {"abc|x1", "abc", std::nullopt},
      {"abc|4294967296", "abc", std::nullopt},
      {"abc|-1", "abc", std::nullopt},
      {"a|b|9", "a|b", 9},
      {"|5", "", 5},
      {"@10.0.0.1:1|5", "", 5},
  };
  Column entries, ids;
  for (const Case& c : cases) {
    EXPECT_EQ(service::colEntryHeight(c.entry), c.h) << c.entry;
    entries.push_back(c.entry);
    ids.push_back(c.id);
  }
  // All entries go through in one call, so this also pins that the IDs come back in entry order
  // and that an entry without an ID yields an empty string rather than being left out.
  EXPECT_EQ(service::colIDs(entries), ids);
}

TEST_F(ColumnsTest, Limits) {
  // The 5 for a client and the 8 for a full server are the same bounds that the registration group
  // messages below name.
  EXPECT_EQ(service::columnLimit(*s_, false, Tip()), 5u);
  EXPECT_EQ(service::columnLimit(*s_, true, Tip()), 8u);  // below 1,000 IPs held
  EXPECT_EQ(service::fullColumnLimit(*s_, Tip()), blockchain::ServerStar(*s_->chain, Tip()));
}

TEST_F(ColumnsTest, Stamping) {
  const Node* none = nullptr;
  const auto home = Latest(kHome);
  Node bare = *home;
  // Three partial forms: an ID alone, an ID with a height but no address, and an ID with an
  // address but no height. Only the middle one has a height to keep, the 120.
  bare.Connectors = Column{kV4, kV6 + "|120", kUnknown + "@1.2.3.4:1"};
  // baseH is the height at which the connectors' rows are read for their addresses. It is separate
  // from the height stamped on new entries, which is 500 throughout.
  struct Case {
    std::string name;
    bool ownerFull;
    const Node* existing;
    Column column;
    uint32_t baseH;
    Column want;
  };
  const std::vector<Case> cases = {
      {"IPv6 in a client's column", false, none, {kV6}, 5, {kV6 + "@[2001:db8::1]:28633|500"}},
      {"a host name gives no host", true, none, {kNamed}, 5, {kNamed + "|500"}},
      {"two full servers", true, none, {kV4}, 5, {kV4 + "@10.0.0.1:17939|500"}},
      {"client centre, full connector", false, none, {kV4}, 5, {kV4 + "@10.0.0.1:28633|500"}},
      {"full centre, client connector", true, none, {kClient}, 5, {kClient + "@10.0.0.4:28633|500"}},
      {"no row", true, none, {kUnknown}, 5, {kUnknown + "|500"}},
      {"no row yet at the base height", true, none, {kLate}, 1, {kLate + "|500"}},
      {"registered at the base height", true, none, {kLate}, 2, {kLate + "@10.0.0.5:17939|500"}},
      {"kept height, entry without a height, new",
       true,
       home.get(),
       {kV4, kV6, kSpare},
       5,
       {kV4 + "@10.0.0.1:17939|3", kV6 + "@[2001:db8::1]:17939|500", kSpare + "@10.0.0.8:17939|500"}},
      {"heights from entries of any form",
       true,
       &bare,
       {kUnknown, kV6, kV4},
       5,
       {kUnknown + "|500", kV6 + "@[2001:db8::1]:17939|120", kV4 + "@10.0.0.1:17939|500"}},
      {"entries read back to their IDs", false, none, {kV4 + "@9.9.9.9:1|77"}, 5, {kV4 + "@10.0.0.1:28633|500"}},
      {"empty", true, home.get(), {}, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::stampColumn(*s_, c.ownerFull, c.existing, c.column, 500, c.baseH), c.want)
        << c.name;
  }
  // A kept entry keeps its height even when it is all the column holds.
  EXPECT_EQ(service::stampColumn(*s_, true, home.get(), {kV4}, 500, 5),
            (Column{kV4 + "@10.0.0.1:17939|3"}));
}

TEST_F(ColumnsTest, RegistrationGroups) {
  // The check looks at rows as they stood one height below the block, so with the block at tip + 1
  // it sees everything the fixture registered.
  const uint32_t h = Tip() + 1;
  const auto item = [](const std::string& id, bool full, std::string addr, Column column,
                       std::string domain = "") {
    Node n = RowOf(id, 0, full, std::move(addr), std::move(column));
    n.Domain = std::move(domain);
    return n;
  };
  const std::string fresh = DID(50), fresh2 = DID(51);
  // None of these DIDs has a row. The limit is on how many distinct connectors the group names, so
  // the check does not need them registered.
  Column nine;
  for (unsigned i = 0; i < 9; ++i) nine.push_back(DID(200 + i) + "|1");
  const Column six(nine.begin(), nine.begin() + 6), eight(nine.begin(), nine.begin() + 8);
  // This is the address kHome registered with; a fill has to repeat it.
  const std::string home = "10.0.0.7:17939";
  const std::string disagree = "node " + Short(fresh) + ": registration items disagree on address/domain/persona";
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::vector<Attr> attrs;
    std::string want;
  };
  using A = Attr;
  // Items of one node that carry the registration code are judged together. In the five-connector
  // case the items name 0, 1, 2 and 2, 3, 4 plus an entry without ID: five distinct IDs, just
  // within a client's limit. A fill is likewise judged on the union, so kV4 in one item and kV6 in
  // the other drop nothing. Connectors compare by ID, which is why kV6 may come with a new height.
  const std::vector<Case> cases = {
      {"one item", {item(fresh, false, "", {kV4})}, {A::REGISTRATION}, ""},
      {"only IsFull differs",
       {item(fresh, false, "", {kV4}), item(fresh, true, "", {kV4})},
       {A::REGISTRATION, A::REGISTRATION},
       disagree},
      {"address differs",
       {item(fresh, true, "10.1.1.1:1", {}), item(fresh, true, "10.1.1.2:1", {})},
       {A::REGISTRATION, A::REGISTRATION},
       disagree},
      {"domain differs",
       {item(fresh, true, "", {}, "a.org"), item(fresh, true, "", {}, "b.org")},
       {A::REGISTRATION, A::REGISTRATION},
       disagree},
      {"an update beside a registration is not in the group",
       {item(fresh, false, "", {}), item(fresh, true, "10.1.1.1:1", {})},
       {A::REGISTRATION, A::UPDATE},
       ""},
      {"an item without a code is not a registration",
       {item(fresh, false, "", {}), item(fresh, true, "10.1.1.1:1", six)},
       {A::REGISTRATION},
       ""},
      {"six connectors in a client's cell",
       {item(fresh, false, "", six)},
       {A::REGISTRATION},
       "node " + Short(fresh) + ": 6 connectors, a star cell holds 5"},
      {"five across two items, one named twice",
       {item(fresh, false, "", {six[0], six[1], six[2]}), item(fresh, false, "", {six[2], six[3], six[4], "|9"})},
       {A::REGISTRATION, A::REGISTRATION},
       ""},
      {"nine in a full server's cell",
       {item(fresh2, false, "", {}), item(fresh, true, "", nine)},
       {A::REGISTRATION, A::REGISTRATION},
       "node " + Short(fresh) + ": 9 connectors, a star cell holds 8"},
      {"eight in a full server's cell", {item(fresh, true, "", eight)}, {A::REGISTRATION}, ""},
      {"a fill keeping the column", {item(kHome, true, home, {kV4, kV6 + "|9", kSpare})}, {A::REGISTRATION}, ""},
      {"a fill over two items", {item(kHome, true, home, {kV4}), item(kHome, true, home, {kV6})},
       {A::REGISTRATION, A::REGISTRATION}, ""},
      {"a fill dropping a connector",
       {item(kHome, true, home, {kV4, kSpare})},
       {A::REGISTRATION},
       "node " + Short(kHome) + ": a registration fill may not drop a connector"},
      {"a fill changing the address",
       {item(kHome, true, "10.0.0.70:17939", {kV4, kV6})},
       {A::REGISTRATION},
       "node " + Short(kHome) + ": a registration fill never changes the address or domain"},
      {"a fill changing the domain",
       {item(kHome, true, home, {kV4, kV6}, "home.org")},
       {A::REGISTRATION},
       "node " + Short(kHome) + ": a registration fill never changes the address or domain"},
  };
  for (const Case& c : cases) {
    Payload p;
    p.Height = h;
    p.Nodes = c.nodes;
    p.Attrs = c.attrs;
    // An empty message stands for no error, so the accepted cases expect "".
    EXPECT_EQ(service::regGroupCheck(*s_, p, h).Message(), c.want) << c.name;
  }
  // The row as it stood at h − 1: before kLate registered (at 2) there is nothing to keep.
  Payload p;
  p.Nodes = {item(kLate, true, "10.9.9.9:1", {})};
  p.Attrs = {Attr::REGISTRATION};
  EXPECT_EQ(service::regGroupCheck(*s_, p, 2).Message(), "");
  EXPECT_NE(service::regGroupCheck(*s_, p, 3).Message(), "");
}

TEST(Columns, Fills) {
  const Column five = {"a|1", "b|2", "c", "d@1.2.3.4:5|3", "e|4"};
  // An absent existing column is passed on as a null row. grew tells whether at least one new ID
  // was added, not whether the entries' text changed.
  struct FillCase {
    std::string name;
    std::optional<Column> existing;
    Column carried;
    int limit;
    Column want;
    bool grew;
  };
  // Existing IDs come first, then carried ones until the limit, with repeats and empty IDs
  // skipped. From "a|1", "a|2", "|3" only a remains, and of the carried entries only b is new,
  // giving a, b. A limit of 0 means no bound here, so all five carried IDs are taken.
  const std::vector<FillCase> fills = {
      {"a full column does not grow", five, {"x|1", "y"}, 5, {"a", "b", "c", "d", "e"}, false},
      {"new after the existing", Column{"a|1", "b"}, {"b|5", "c@1.1.1.1:1|2"}, 5, {"a", "b", "c"}, true},
      {"a repeated existing ID adds nothing", Column{"a|1", "b"}, {"a", "b|3"}, 5, {"a", "b"}, false},
      {"repeats and empty IDs", Column{"a|1", "a|2", "|3"}, {"", "@x|1", "b", "b"}, 5, {"a", "b"}, true},
      {"no existing row", std::nullopt, {"x|3", "y"}, 1, {"x"}, true},
      {"no limit", std::nullopt, five, 0, {"a", "b", "c", "d", "e"}, true},
  };
  for (const FillCase& c : fills) {
    Node existing;
    existing.Connectors = c.existing;
    auto [column, grew] = service::regFill(c.existing ? &existing : nullptr, c.carried, c.limit);
    EXPECT_EQ(column, c.want) << c.name;
    EXPECT_EQ(grew, c.grew) << c.name;
  }

  struct AgenticCase {
    Column column;
    int limit;
    Column idle, want;
  };
  const Column idle = {"a", "b", "c", "d"};
  // Unlike the registration fill, this one leaves the column's entries as written and adds nothing
  // at limit 0. With x, "b|4" and limit 4, the idle list's empty ID, its b and the second a are
  // skipped, so a and c fill the two free places. A column already over the limit is returned
  // uncut.
  const std::vector<AgenticCase> agentic = {
      {{"x", "b"}, 5, idle, {"x", "b", "a", "c", "d"}},
      {{"x", "b"}, 3, idle, {"x", "b", "a"}},
      {{"x", "b|4"}, 4, {"", "b", "a", "a", "c"}, {"x", "b|4", "a", "c"}},
      {{"x", "b"}, 0, idle, {"x", "b"}},
      {{"x", "b"}, 2, idle, {"x", "b"}},
      {{"x", "b", "y"}, 2, idle, {"x", "b", "y"}},
  };
  for (const AgenticCase& c : agentic) {
    EXPECT_EQ(service::agenticFill(c.column, c.limit, c.idle), c.want) << c.limit;
  }
}

TEST(Columns, YoungestFirst) {
  using C = service::Connector;
  // The result is a list of positions in the input, not the sorted connectors themselves.
  const auto order = [](std::vector<C> list) { return service::youngestFirst(list); };
  // Height 9 comes before 7, and the two at 9 are ordered by ID, so a at position 2 precedes b at
  // position 1.
  EXPECT_EQ(order({{"z", "", 7}, {"b", "", 9}, {"a", "", 9}}), (std::vector<size_t>{2, 1, 0}));
  // Two entries with the same ID and height come out in the order they were listed, 0 before 2.
  EXPECT_EQ(order({{"a", "x", 0}, {"b", "", 3}, {"a", "y", 0}}), (std::vector<size_t>{1, 0, 2}));
  EXPECT_TRUE(order({}).empty());
}

TEST_F(ColumnsTest, IdleFullServers) {
  {
    // The queue is replaced under the chain's lock, and the block ends before the calls below so
    // that they run with it released. Members sit in the first and the last group, with an empty
    // one between, to show that membership in either group counts.
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({kSpare}), {}, blockchain::Pairs({kV6, kNamed})};
  }
  // The expected IDs are sorted here because the result is compared as an ordered list.
  const auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Clients, rows without an address, worker-queue members, the owner and the excluded are
  // not idle.
  EXPECT_EQ(service::idleFullServers(*s_, {kHome}, kLate),
            sorted({blockchain::Genesis_NodeID(), kV4, kSpare2}));
  // A DID is left out the same way in the set as in the second argument: kLate has moved into the
  // set and is still missing. Adding kSpare2 takes it out too, and the empty second argument
  // excludes nobody.
  EXPECT_EQ(service::idleFullServers(*s_, {kHome, kSpare2, kLate}, ""),
            sorted({blockchain::Genesis_NodeID(), kV4}));
  // The flag is global to the process, so it is put back at once for the tests that follow. The
  // check between is an EXPECT, which carries on after a failure and so still reaches the reset.
  blockchain::NoDB.store(true);
  EXPECT_TRUE(service::idleFullServers(*s_, {}, "").empty());
  blockchain::NoDB.store(false);
}

TEST_F(ColumnsTest, Listing) {
  // Of these six entries, three must not be listed: the one without an ID, the one with no row and
  // the client.
  Append({{RowOf(kHome, Tip() + 1, true, "10.0.0.7:17939",
                 {kV4 + "@10.0.0.1:17939|7", kSpare + "|9", "|3", kUnknown + "|4", kClient + "|5",
                  kSpare2}),
           Attr::UPDATE}});
  const std::vector<service::Connector> got = service::connectorsOf(*s_, kHome);
  // A fatal check, since the lines below index the first three elements.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, kV4);
  EXPECT_EQ(got[0].addr, "10.0.0.1:17939");
  EXPECT_EQ(got[0].h, 7u);
  EXPECT_EQ(got[1].id, kSpare);
  EXPECT_EQ(got[1].h, 9u);
  EXPECT_EQ(got[2].id, kSpare2);
  // The entry is a bare ID, so this address can only come from the connector's row.
  EXPECT_EQ(got[2].addr, "10.0.0.9:17939");
  // An entry without a height is listed with 0, which sorts it last: heights 7, 9, 0 give
  // positions 1, 0, 2.
  EXPECT_EQ(got[2].h, 0u);
  EXPECT_EQ(service::youngestFirst(got), (std::vector<size_t>{1, 0, 2}));
  EXPECT_TRUE(service::connectorsOf(*s_, kUnknown).empty());
}

TEST_F(ColumnsTest, OracleCheckAndDraw) {
  const uint32_t t = Tip();
  const auto home = Latest(kHome);
  const std::set<std::string> kept = {kV4, kV6};
  // The same centre, height and taken set give the same draw, so these two picks can serve as
  // expected values below. second is drawn with first already taken, as a column that adds both in
  // turn requires.
  const std::string first = Pick(kHome, t, kept);
  const std::string second = Pick(kHome, t, {kV4, kV6, first});
  ASSERT_NE(first, second);
  const auto notDrawn = [](const std::string& id, uint32_t lo, uint32_t hi) {
    return brova::Sprintf("connector %s is not the oracle's draw at any height H_%d..H_%d", Short(id), lo, hi);
  };
  // Everything but the column is copied from kHome's row, so a refusal can only be about the
  // connectors.
  const auto candidate = [&](Column column) {
    Node n = *home;
    n.Connectors = std::move(column);
    return n;
  };
  struct Case {
    std::string name;
    const Node* existing;
    Column column;
    uint32_t target;
    std::string want;
  };
  // A new connector must be the draw at some height from target − 5 to target, with the low end
  // held at 0. The tip is 14: target 19 covers 14..19 and still finds first, while target 20
  // covers 15..20 and misses it. Each accepted addition counts as taken for the next, so second
  // passes after first, but a repeated first cannot be drawn again. Connectors the existing row
  // already has are matched by ID and need no draw.
  const std::vector<Case> cases = {
      {"kept connectors need no draw", home.get(), {kV6, kV4 + "|3"}, t, ""},
      {"a dropped connector needs none", home.get(), {kV4}, t, ""},
      {"the draw at the target", home.get(), {kV4, kV6, first + "|9"}, t, ""},
      {"the draw five heights down", home.get(), {kV4, kV6, first}, t + 5, ""},
      {"six heights down is too far", home.get(), {kV4, kV6, first}, t + 6, notDrawn(first, t + 1, t + 6)},
      {"a later addition drawn with the earlier taken", home.get(), {kV4, kV6, first, second}, t, ""},
      {"the same new connector twice", home.get(), {kV4, kV6, first, first}, t, notDrawn(first, t - 5, t)},
      {"not drawn near a low target", home.get(), {kUnknown}, 3, notDrawn(kUnknown, 0, 3)},
      {"not drawn near target 100", home.get(), {kUnknown}, 100, notDrawn(kUnknown, 95, 100)},
      {"not drawn at target 0", nullptr, {kUnknown}, 0, notDrawn(kUnknown, 0, 0)},
      {"an entry without ID", home.get(), {kV4, "|5"}, t, "connector entry \"|5\" malformed"},
      {"an entry with only an address", home.get(), {"@10.0.0.1:1|5"}, t,
       "connector entry \"@10.0.0.1:1|5\" malformed"},
  };
  for (const Case& c : cases) {
    const Node n = candidate(c.column);
    EXPECT_EQ(service::connectorsByOracle(*s_, c.existing, n, c.target).Message(), c.want) << c.name;
  }
  // Without an existing row every connector is drawn, each with the earlier ones taken.
  const std::string fromNothing = Pick(kHome, t, {});
  EXPECT_EQ(service::connectorsByOracle(*s_, nullptr, candidate({fromNothing}), t).Message(), "");

  // The draw excludes the column's IDs, whatever their entry form.
  auto drawn = service::drawConnector(*s_, kHome, {kV4 + "@10.0.0.1:17939|3", kV6, ""}, t);
  ASSERT_TRUE(drawn) << drawn.error().Message();
  // The entry with address and height is cut to its ID and the empty one changes nothing, so the
  // taken set is the same as the one first was picked with.
  EXPECT_EQ(drawn->ID, first);
  auto next = service::drawConnector(*s_, kHome, {kV4, kV6, first}, t);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->ID, second);
  // A failing pick's error comes back unchanged.
  for (const auto& [centre, h] : std::vector<std::pair<std::string, uint32_t>>{{kUnknown, t}, {kHome, t + 1}}) {
    // The two failures are a centre without a row and a height above the tip. The expected text is
    // taken from the pick itself, so the test holds whatever its wording is.
    auto pick = blockchain::ConnectorPick(*s_->chain, centre, h, {});
    ASSERT_FALSE(pick);
    auto draw = service::drawConnector(*s_, centre, {}, h);
    ASSERT_FALSE(draw);
    EXPECT_EQ(draw.error().Message(), pick.error().Message());
  }
}

}  // namespace
