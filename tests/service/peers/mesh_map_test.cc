// The mesh map over a real chain store: blocks written through the service, lookups that
// fill the map from the registry, a rebuild, and the map emptied.
#include "service/peers/mesh_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using service::MeshEntry;
using service::Service;

// Nodes are named by one letter in the table.
std::string Id(char c) { return blockchain::handletest::DID(1000 + static_cast<unsigned>(c)); }

// Tries each of the 26 letters until one's ID matches. An ID outside the table becomes '?', so a
// stray entry shows up as a mismatch instead of vanishing. Order and repeats are kept, which makes
// comparing the result with "BC" a check of both.
std::string Letters(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    char name = '?';
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (Id(c) == id) name = c;
    }
    out += name;
  }
  return out;
}

// The constructor is not explicit and needs the name alone, so a table can write {'A'} for a full
// server's registration without connectors, centres or an address of its own.
struct RowSpec {
  RowSpec(char n, bool f = true, std::string conns = "", std::vector<std::string> cs = {},
          std::string addr = "", Attr a = Attr::REGISTRATION)
      : name(n), full(f), connectors(std::move(conns)), centres(std::move(cs)),
        address(std::move(addr)), attr(a) {}
  char name;
  bool full;
  // RowOf adds the block's own height to each of these, so they are fresh in their block. The
  // centres below spell out their heights, which lets a case place an expired one.
  std::string connectors;            // letters
  std::vector<std::string> centres;  // "<letter>|<height>"
  std::string address;               // given to a client row; full rows get one of their own
  Attr attr;
};

// The defaults describe a full server with an address and no links. Cases fill it by position:
// full, addr, down, up. Down is the node's own connectors, Up the nodes that list it as theirs.
struct Want {
  bool full = true;
  bool addr = true;  // a non-empty Addr
  std::string down;
  std::string up;
};

// One struct serves all kinds. The runner reads the fields noted for the step's kind and ignores
// the others.
struct Step {
  enum Kind { kWrite, kApplyAt, kLookup, kDrop, kSeed, kExpect } kind;
  std::vector<RowSpec> rows;  // kWrite (the next block), kApplyAt
  uint32_t height = 0;        // kApplyAt: a block of this height, not on the chain
  std::string ids;            // kLookup
  bool seeded = false;        // kSeed: its answer
  std::map<char, Want> want;  // kExpect: mappingOf of each
};

// These helpers fill Step by position: kind, rows, height, ids, seeded, want. A field added to
// Step in between has to be added in each of them too.
Step Write(std::vector<RowSpec> rows) { return {Step::kWrite, std::move(rows), 0, "", false, {}}; }
Step ApplyAt(uint32_t h, std::vector<RowSpec> rows) {
  return {Step::kApplyAt, std::move(rows), h, "", false, {}};
}
Step Lookup(std::string ids) { return {Step::kLookup, {}, 0, std::move(ids), false, {}}; }
Step Drop() { return {Step::kDrop, {}, 0, "", false, {}}; }
Step Seed(bool seeded) { return {Step::kSeed, {}, 0, "", seeded, {}}; }
Step Expect(std::map<char, Want> want) { return {Step::kExpect, {}, 0, "", false, std::move(want)}; }

// With connectors "AB" and h = 3 the row's column is A's ID + "|3", then B's ID + "|3".
Node RowOf(const RowSpec& r, uint32_t h) {
  std::vector<std::string> conns;
  for (char c : r.connectors) conns.push_back(Id(c) + "|" + std::to_string(h));
  Node row = blockchain::handletest::Row(Id(r.name), h, conns, r.full);
  // An empty address keeps the one Row put in the node.
  if (!r.address.empty()) row.Address = r.address;
  // The first character is swapped for that letter's ID and the rest is kept, so "B|39990" becomes
  // B's ID + "|39990". An entry needs at least its letter, since substr(1) throws on an empty
  // string.
  for (const std::string& e : r.centres) row.Centers.push_back(Id(e[0]) + e.substr(1));
  return row;
}

blockchain::BlockPtr BlockOf(const blockchain::Block& prev, const std::vector<RowSpec>& rows) {
  // The rows are built for the height after prev, so their connector entries carry the height of
  // the block they go into.
  const uint32_t h = prev.Head().Height + 1;
  std::vector<std::pair<Node, Attr>> carried;
  for (const RowSpec& r : rows) carried.emplace_back(RowOf(r, h), r.attr);
  return blockchain::handletest::MakeBlock(prev, std::move(carried));
}

struct Case {
  const char* name;
  bool full;
  std::vector<Step> steps;
};

// Each case gets a home, keys and service of its own, and its steps run in order on that one
// service, so an Expect sees what all the steps before it left. An Expect is a lookup as well: a
// mapping the map lacks is filled in by the check itself.
TEST(MeshMap, TheCases) {
  using S = Step;
  const Want noAddr{false, false, "", ""};
  const Case cases[] = {
      {"a node's connectors move from A,B to B,C: A's Up loses it, C's gains it, B's stays",
       true,
       {Write({{'A'}, {'B'}, {'C'}}),
        Write({{'N', true, "AB"}}),
        // A node seen first: its connectors' mappings are read again from the registry,
        // whose rows carry both sides.
        Expect({{'A', {true, true, "", "N"}}, {'C', {true, true, "", ""}}}),
        Write({{'N', true, "BC", {}, "", Attr::UPDATE}}),
        Expect({{'A', {true, true, "", ""}},
                {'B', {true, true, "", "N"}},
                {'C', {true, true, "", "N"}},
                {'N', {true, true, "BC", ""}}})}},
      {"a connector whose own row lands again keeps the centres the registry gives it",
       true,
       {Write({{'A'}}),
        Write({{'N', true, "A"}}),
        Expect({{'A', {true, true, "", "N"}}}),
        Write({{'A', true, "", {}, "", Attr::UPDATE}}),
        Expect({{'A', {true, true, "", "N"}}})}},
      {"a client's row gives no address whatever it names",
       true,
       {Write({{'K', false, "", {}, "127.0.0.5:28633"}}), Expect({{'K', noAddr}})}},
      {"a centre entry expired at the block's height is not in Up",
       true,
       {ApplyAt(40000, {{'X', true, "", {"A|1", "B|39990"}}}),
        Expect({{'X', {true, true, "", "B"}}})}},
      {"after the map is dropped a lookup rebuilds the mapping from the current row",
       true,
       {Write({{'A'}, {'N', true, "A"}}),
        ApplyAt(7, {{'N', true, "B"}}),
        Expect({{'N', {true, true, "B", ""}}}),
        Drop(),
        Expect({{'N', {true, true, "A", ""}}})}},
      {"an unknown node's empty mapping is stored until a block carries its row",
       true,
       {Lookup("Z"),
        Expect({{'Z', noAddr}}),
        Write({{'A'}, {'Z', true, "A"}}),
        Expect({{'Z', {true, true, "A", ""}}})}},
      {"a rebuild replaces the map by the registry's rows",
       true,
       {Write({{'A'}}),
        Write({{'N', true, "A"}}),
        ApplyAt(7, {{'N', true, "B"}, {'Q'}}),
        Seed(true),
        Expect({{'N', {true, true, "A", ""}}, {'A', {true, true, "", "N"}}, {'Q', noAddr}})}},
      {"a rebuild without a chain database keeps the map",
       false,
       {ApplyAt(5, {{'X', true, "A"}}), Seed(false), Expect({{'X', {true, true, "A", ""}}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicetest::Home home;
    servicetest::Keys keys;
    // No rounds of its own: a round looks up its own mapping and would refill a dropped map.
    std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, c.full);
    ASSERT_TRUE(s);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case S::kWrite:
          // The block is built on the tip at the moment the step runs, so successive Write steps
          // stack up. A failed ASSERT leaves the whole test, the remaining cases included.
          ASSERT_TRUE(s->writeBlockToDisk(BlockOf(*s->Latest(), step.rows)));
          break;
        case S::kApplyAt: {
          // The block starts empty, gets its height and rows by hand and goes straight to
          // meshApply, past the chain. Map and registry then disagree on purpose: in the drop case
          // the map says N lists B while the registry still says A, so the later answer shows
          // which of the two was read.
          auto b = blockchain::handletest::MakeBlock(*s->Latest(), {});
          b->Header->Height = step.height;
          for (const RowSpec& r : step.rows) b->Payload->Nodes.push_back(RowOf(r, step.height));
          service::meshApply(*s, b);
          break;
        }
        case S::kLookup:
          for (char n : step.ids) {
            // The answer is dropped here; what counts is that the lookup leaves an entry behind,
            // even for a node the registry does not know.
            service::mappingOf(*s, Id(n));
            EXPECT_TRUE(s->mesh.Find(Id(n))) << n << " stored";
          }
          break;
        case S::kDrop:
          service::meshDrop(*s);
          EXPECT_EQ(s->mesh.Size(), 0u);
          break;
        case S::kSeed: {
          // A refused rebuild must leave the map alone. The size is compared here, the content by
          // the Expect step that follows.
          const size_t before = s->mesh.Size();
          EXPECT_EQ(service::meshSeed(*s), step.seeded);
          if (!step.seeded) {
            EXPECT_EQ(s->mesh.Size(), before);
          }
          break;
        }
        case S::kExpect:
          for (const auto& [n, want] : step.want) {
            // After a drop this call goes back to the registry row, which is why N's Down changes
            // from B to A in that case.
            const MeshEntry got = service::mappingOf(*s, Id(n));
            EXPECT_EQ(got.IsFull, want.full) << n;
            EXPECT_EQ(!got.Addr.empty(), want.addr) << n << " " << got.Addr;
            // The order of the IDs is compared too: "BC" and "CB" differ.
            EXPECT_EQ(Letters(got.Down), want.down) << n;
            EXPECT_EQ(Letters(got.Up), want.up) << n;
          }
          break;
      }
    }
  }
}

TEST(MeshMap, IDListHelpers) {
  const std::vector<std::string> a{"x", "y", "z", "y"};
  // Both "y" entries go, and the rest keeps its order.
  EXPECT_EQ(service::diffIDs(a, {"y"}), (std::vector<std::string>{"x", "z"}));
  std::vector<std::string> l{"x"};
  // "x" is there already, so the list stays as it is; "w" is new and goes to the end.
  service::addID(l, "x");
  service::addID(l, "w");
  EXPECT_EQ(l, (std::vector<std::string>{"x", "w"}));
  std::vector<std::string> d = a;
  // As with diffIDs, every occurrence is removed, here in place.
  service::delID(d, "y");
  EXPECT_EQ(d, (std::vector<std::string>{"x", "z"}));
}

TEST(MeshMap, AnEmptyIDMapsToNothingAndIsNotStored) {
  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, true);
  ASSERT_TRUE(s);
  const MeshEntry e = service::mappingOf(*s, "");
  EXPECT_TRUE(e.Down.empty() && e.Up.empty() && e.Addr.empty() && !e.IsFull);
  // This differs from an unknown but non-empty ID, whose empty mapping is stored.
  EXPECT_EQ(s->mesh.Size(), 0u);
}

// A lookup that read the chain while another task stored a mapping keeps the stored one:
// without that, a mapping set while a lookup ran was lost now and then.
TEST(MeshMap, AMappingReadFromTheChainDoesNotReplaceOneStoredMeanwhile) {
  // The race is replayed in a fixed order on a bare map: the other task's Store comes first, then
  // the StoreIfAbsent of a lookup that found nothing on the chain.
  service::MeshMap m;
  MeshEntry stored;
  stored.Down = {"x"};
  m.Store("a", stored);
  // The call returns the entry that is in the map afterwards, so the late lookup answers its
  // caller with the stored mapping and not with its own empty one.
  const MeshEntry kept = m.StoreIfAbsent("a", MeshEntry{});
  EXPECT_EQ(kept.Down, stored.Down);
  EXPECT_EQ(m.Find("a")->Down, stored.Down);
  MeshEntry fresh;
  fresh.Up = {"y"};
  // With no entry for "b" the given mapping goes in and comes back.
  EXPECT_EQ(m.StoreIfAbsent("b", fresh).Up, fresh.Up);
  EXPECT_EQ(m.Find("b")->Up, fresh.Up);
}

}  // namespace
