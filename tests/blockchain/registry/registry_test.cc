// The node registry's leaves over real LMDB files in a temporary home: leaf coordinates
// against sha256sum, as-of reads, name events, cuts and removals down to the files, the
// whole-registry walks, bad stored input, and the DB-less forms through a stand-in connector.
#include "blockchain/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/base/json.h"
#include "kv/kv.h"
#include "utils/data_paths.h"
#include "registry_test_util.h"
#include "testing/outside_tool.h"

namespace blockchain {
namespace {

using regtest::DID;
using regtest::LogLines;
using regtest::Row;
using regtest::Sh;
using regtest::TempHome;
using brova::Result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Address(const Result<NodePtr>& r) {
  if (!r) return "error: " + r.error().Message();
  return *r == nullptr ? "<none>" : (*r)->Address;
}

// Writes into a DID's leaf directly, as a damaged or foreign store would hold it.
void PutRaw(const std::string& did, std::string_view bucket, const std::string& key,
            const std::string& value) {
  // The second argument lets the leaf be opened even when it has no file yet, which
  // UndecodableRowsStopTheWalksButNotTheLists needs for a DID that was never inserted. The value
  // goes in beneath the registry's writers, so nothing else of the DID's entries is added or
  // adjusted.
  auto db = openLeaf(pkIndex(did), true, 0);
  ASSERT_TRUE(db && *db);
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
    // The bucket may be absent in a leaf that has not used it, so it is created on demand; an
    // existing one is kept with its entries.
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return b->Put(key, value);
  }));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home and chain
// and with the generator in the same state. Members are constructed in the order they stand: the
// home is in place before the chain, and outlives it.
class RegistryTest : public ::testing::Test {
 protected:
  TempHome home_;
  chaintest::TestChain bc_;
  std::mt19937_64 rng_{20261216};
};

// d from the first 8 bytes of SHA-256 of the text, f from those of SHA-256 of that digest.
// The canonical text of every kind of DID text the registry meets.
TEST(RegistryDIDTest, CanonicalTextOfEachKindOfText) {
  const std::string lower(256, 'a');
  const std::string upper(256, 'A');
  const std::string mixed = std::string(128, 'F') + std::string(128, '9');
  struct Case {
    std::string in;
    std::string want;
  };
  // A text whose first 256 characters are hexadecimal is lowered and cut there, so the "|" at
  // position 256 does no harm, while a "g" at position 255 leaves the whole text as it was,
  // capitals included. The literal with \xa9 is split because a hex escape would otherwise swallow
  // the C and D that follow, and the one with a NUL is given its length of 5, since the NUL would
  // end it early.
  const Case cases[] = {
      {lower, lower},                                             // canonical already
      {upper, lower},                                             // capitals lowered
      {mixed, std::string(128, 'f') + std::string(128, '9')},
      {upper + "BEEF", lower},                                    // only the first 256 count
      {upper + "|7", lower},                                      // whatever follows them
      {"AbC0", "abc0"},                                           // shorter, all hexadecimal
      {"", ""},
      {std::string(255, 'A') + "g", std::string(255, 'A') + "g"},  // not hexadecimal: as it is
      {"AB\xc3\xa9" "CD", "AB\xc3\xa9" "CD"},                 // a byte above 0x7f
      {std::string("AB\0CD", 5), std::string("AB\0CD", 5)},
  };
  for (const Case& c : cases) {
    // The long texts would flood a failure message, so only their start is shown; substr from 0 is
    // valid for the empty text too.
    SCOPED_TRACE(c.in.substr(0, 12));
    EXPECT_EQ(RegistryDID(c.in), c.want);
  }
}

// Works out the expected coordinates with command-line tools instead of the project's own hashing,
// so that a mistake in that hashing cannot also slip into the expected value.
TEST_F(RegistryTest, LeafCoordinatesFollowSha256sum) {
  for (const char* name : {"sha256sum", "basenc"}) {
    const testutil::Tool tool = testutil::FindTool(name);
    VIMO_REQUIRE_TOOL(tool);
  }
  const std::string did = DID(rng_);
  std::string upper = did;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The text reaches the shell through an environment variable, quoted there, so the bar in
  // "alice|7" is not taken for a pipe. printf %s adds no newline, which would change the digest.
  for (const std::string& text : {std::string("abc"), std::string(), did, std::string("alice|7")}) {
    ::setenv("LEAF_DID", text.c_str(), 1);
    const std::string first = Sh("printf %s \"$LEAF_DID\" | sha256sum | cut -c1-16");
    // The second hash runs over the 32 raw bytes of the first digest, not over its 64 hex
    // characters; basenc turns the hex back into bytes, and tr supplies the capitals of the base16
    // alphabet.
    const std::string second =
        Sh("printf %s \"$LEAF_DID\" | sha256sum | cut -c1-64 | tr a-f A-F | basenc --base16 -d | sha256sum | cut -c1-16");
    // Sixteen hex digits are exactly 64 bits, so stoull cannot overflow. For "abc" the digest
    // starts with ba7816bf8f01cfea, and that number modulo 97 is 8, the d checked below. The
    // moduli bound d to 0..96 and f to 0..100.
    const LeafIndex want{static_cast<uint32_t>(std::stoull(first, nullptr, 16) % 97),
                         static_cast<uint32_t>(std::stoull(second, nullptr, 16) % 101)};
    EXPECT_EQ(pkIndex(text), want) << "DID text " << text;
  }
  ::unsetenv("LEAF_DID");
  // Literal coordinates pin the mapping itself. A change of modulus or byte order would send a DID
  // to another leaf than the one its stored rows are in.
  EXPECT_EQ(pkIndex("abc"), (LeafIndex{8, 4}));
  EXPECT_EQ(pkIndex(""), (LeafIndex{46, 3}));
  // A DID in capitals is the same DID.
  EXPECT_EQ(PK_Index(upper), pkIndex(did));
}

// A leaf's path is the data folder's "pk/<d>/<f>" under whatever home is set at the time,
// on every task, however the home is written and however often it changes.
TEST_F(RegistryTest, LeafPathsFollowTheHome) {
  // Copied into a string at once, because the setenv calls below may invalidate the pointer that
  // getenv returned.
  const std::string home = std::getenv("ZORVANE_HOME");
  // The two extreme corners of the coordinate ranges, and the leaf of "abc".
  const std::vector<LeafIndex> leaves = {{0, 0}, {96, 100}, {8, 4}};
  // A path prefix kept from an earlier round would show up as soon as the text changes. The list
  // ends with the original home, so the check after the loop, and whatever runs later, finds the
  // fixture's home set again.
  for (const std::string& text : {home, home + "/", home + "/./x/..", std::string("rel/home"), home}) {
    SCOPED_TRACE(text);
    ::setenv("ZORVANE_HOME", text.c_str(), 1);
    for (const LeafIndex leaf : leaves) {
      const std::string want = utils::GetFilePath("pk", std::to_string(leaf.d), std::to_string(leaf.f));
      EXPECT_EQ(leafPath(leaf), want);
      std::string other;
      // A new thread shares none of this thread's thread_local state, so a prefix remembered per
      // thread has to be worked out afresh there. The join comes before the comparison, so `other`
      // is read without a race.
      std::thread([&] { other = leafPath(leaf); }).join();
      EXPECT_EQ(other, want);
    }
  }
  EXPECT_EQ(leafPath({3, 7}), home_.data("pk/3/7"));
}

// Checks the stored bytes with outside tools, so the layout on disk is fixed independently of the
// code that reads it back. The height 77 is 0x4d, the byte to look for in each key and value
// below.
TEST_F(RegistryTest, InsertPlacesTheRowInItsLeafWithTheRegistrationHeightAsTag) {
  for (const char* name : {"mdb_dump", "jq"}) {
    const testutil::Tool tool = testutil::FindTool(name);
    VIMO_REQUIRE_TOOL(tool);
  }
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 77, true, "10.1.2.3:17939")));
  const LeafIndex at = pkIndex(did);
  const std::string folder = home_.data("pk/" + std::to_string(at.d));
  const std::string leaf = folder + "/" + std::to_string(at.f);
  ASSERT_TRUE(std::filesystem::exists(leaf));
  EXPECT_EQ(std::filesystem::status(leaf).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The folder's TAG holds the height of the row that created it (4 bytes, little-endian).
  std::ifstream tag(folder + "/TAG", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as the
  // declaration of a function.
  std::string tag_bytes((std::istreambuf_iterator<char>(tag)), std::istreambuf_iterator<char>());
  // Given with its length, since the text holds NUL bytes. The order here is little-endian, unlike
  // the big-endian heights inside the leaf.
  EXPECT_EQ(tag_bytes, std::string("\x4d\0\0\0", 4));

  // The leaf as mdb_dump reads it.
  const std::string key = did + std::string("\0\0\0\0\x4d", 5);
  // A row's key is the DID, a NUL and the height in 4 big-endian bytes. LMDB compares keys byte by
  // byte, so the versions of one DID stand together in rising order of height.
  const auto rows = regtest::MdbDump(leaf, "rowv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, key);
  ASSERT_GT(rows[0].second.size(), 4u);
  // The value opens with the registration height, again big-endian, and the JSON follows from byte
  // 4. The size check before it makes sure there is JSON to cut out.
  EXPECT_EQ(rows[0].second.substr(0, 4), std::string("\0\0\0\x4d", 4));
  ::setenv("ROW_JSON", rows[0].second.substr(4).c_str(), 1);
  // keys_unsorted keeps the fields in their stored order, so a reordering fails as well as a
  // missing field. Names are not among them: they are kept as events of their own and joined in on
  // reading.
  EXPECT_EQ(Sh("printf %s \"$ROW_JSON\" | jq -c 'keys_unsorted'"),
            "[\"id\",\"hash\",\"isfull\",\"address\",\"connectors\",\"height\",\"addr_height\","
            "\"connectors_height\",\"signature\"]\n");
  ::unsetenv("ROW_JSON");
  // Here the height comes before the DID, so the entries of a leaf are sorted by registration
  // height. The key says everything, and the value is empty.
  EXPECT_THAT(regtest::MdbDump(leaf, "tag"), ElementsAre(std::pair(std::string("\0\0\0\x4d", 4) + did, std::string())));
  // A full row has the same key in this bucket too; a row that is not full has none, as
  // InsertOfAKnownDIDChangesNothing shows.
  EXPECT_THAT(regtest::MdbDump(leaf, "full"), ElementsAre(std::pair(std::string("\0\0\0\x4d", 4) + did, std::string())));
  EXPECT_THAT(regtest::MdbDump(leaf, "meta"), ElementsAre(std::pair(std::string("tag"), std::string("\0\0\0\x4d", 4))));
}

TEST_F(RegistryTest, AsOfReadsGiveTheVersionValidAtTheHeight) {
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 100, true, "10.0.0.1:1")));
  Node second = Row(did, 7, true, "10.0.0.2:2");  // its RegHeight is not the registry's
  ASSERT_FALSE(pkUpdate(bc_, second, 250));

  // A read takes the newest version whose height is not above the one asked for. With versions at
  // 100 and 250, 249 still gives the first and 250 already the second, while 99 lies before the
  // registration and gives no row.
  const struct {
    uint32_t h;
    std::string address;
  } cases[] = {{0, "<none>"},          {99, "<none>"},          {100, "10.0.0.1:1"},
               {249, "10.0.0.1:1"},    {250, "10.0.0.2:2"},     {251, "10.0.0.2:2"},
               {100000, "10.0.0.2:2"}, {kLatestHeight, "10.0.0.2:2"}};
  for (const auto& c : cases) {
    const auto row = PKAsOf(bc_, did, c.h);
    EXPECT_EQ(Address(row), c.address) << "as of " << c.h;
    if (row && *row) {
      // Both versions report 100, though the second was written with a RegHeight of 7: an update
      // keeps the registration height set by the insert.
      EXPECT_EQ((*row)->RegHeight, 100u) << "as of " << c.h;
    }
  }
  EXPECT_EQ(Address(GetPKById(bc_, did)), "10.0.0.2:2");
  const auto reg = pkRegHeight(bc_, did);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->reg, 100u);
  EXPECT_TRUE(reg->found);

  // An unknown DID: no row and no error.
  const std::string stranger = DID(rng_);
  EXPECT_EQ(Address(GetPKById(bc_, stranger)), "<none>");
  const auto none = pkRegHeight(bc_, stranger);
  ASSERT_TRUE(none);
  // The flag is what marks an unknown DID, since a height alone could not tell it from a real
  // registration.
  EXPECT_FALSE(none->found);
}

// A second insert succeeds without writing, so inserting a DID again is harmless, but it cannot
// serve as an update either: the address, the height and the full flag of the first row stay.
TEST_F(RegistryTest, InsertOfAKnownDIDChangesNothing) {
  int changes = 0;
  bc_.events.row_changed = [&](const std::string&) { ++changes; };
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 10, false, "a:1")));
  ASSERT_FALSE(pkInsert(bc_, Row(did, 20, true, "b:2")));
  // The event fires for the insert that stored something and not for the one that was passed over.
  EXPECT_EQ(changes, 1);
  const auto row = GetPKById(bc_, did);
  EXPECT_EQ(Address(row), "a:1");
  EXPECT_EQ((*row)->RegHeight, 10u);
  const LeafIndex at = pkIndex(did);
  const std::string leaf = home_.data("pk/" + std::to_string(at.d) + "/" + std::to_string(at.f));
  EXPECT_EQ(regtest::MdbDump(leaf, "rowv").size(), 1u);
  // The refused row was full and the stored one is not, so an entry here would mean that the
  // second insert had got through in part.
  EXPECT_THAT(regtest::MdbDump(leaf, "full"), IsEmpty());
}

TEST_F(RegistryTest, DIDsInCapitalsAreStoredAndFoundCanonical) {
  const std::string did = DID(rng_);
  std::string upper = did;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(pkInsert(bc_, Row(upper, 5)));
  const auto row = GetPKById(bc_, did);
  ASSERT_TRUE(row && *row);
  // The row's own ID is rewritten as well as its key, so a row read back can be compared with
  // other canonical DIDs directly.
  EXPECT_EQ((*row)->ID, did);
  ASSERT_FALSE(pkNames(bc_, upper, "bob", 6, true));
  EXPECT_THAT((*GetPKById(bc_, upper))->Names, ElementsAre("bob|6"));
}

TEST_F(RegistryTest, NamesAsOfAHeight) {
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 5)));
  ASSERT_FALSE(pkNames(bc_, did, "alice", 10, true));
  ASSERT_FALSE(pkNames(bc_, did, "bob", 12, true));
  ASSERT_FALSE(pkNames(bc_, did, "alice", 20, false));
  ASSERT_FALSE(pkNames(bc_, did, "alice", 30, true));
  // Each entry carries the height at which the name was last taken. The height beside the list is
  // that of the newest name event, drops included: as of 25 only "bob|12" is left, but the names
  // height is 20, when alice was given up.
  const struct {
    uint32_t h;
    std::vector<std::string> names;
    uint32_t names_height;
  } cases[] = {
      {9, {}, 0},
      {10, {"alice|10"}, 10},
      {12, {"alice|10", "bob|12"}, 12},
      {25, {"bob|12"}, 20},
      // Dropped and taken again, alice keeps the place of her first addition.
      {30, {"alice|30", "bob|12"}, 30},
      {kLatestHeight, {"alice|30", "bob|12"}, 30},
  };
  for (const auto& c : cases) {
    const auto row = PKAsOf(bc_, did, c.h);
    ASSERT_TRUE(row && *row) << "as of " << c.h;
    EXPECT_EQ((*row)->Names, c.names) << "as of " << c.h;
    EXPECT_EQ((*row)->NamesHeight, c.names_height) << "as of " << c.h;
  }
  // alice alone: taken at 10, given up at 20, taken again at 30.
  const std::string solo = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(solo, 5)));
  ASSERT_FALSE(pkNames(bc_, solo, "alice", 10, true));
  ASSERT_FALSE(pkNames(bc_, solo, "alice", 20, false));
  ASSERT_FALSE(pkNames(bc_, solo, "alice", 30, true));
  EXPECT_THAT((*PKAsOf(bc_, solo, 25))->Names, IsEmpty());
  // An empty list still has a names height, which tells a DID that gave up its last name from one
  // that never had any.
  EXPECT_EQ((*PKAsOf(bc_, solo, 25))->NamesHeight, 20u);
  EXPECT_THAT((*PKAsOf(bc_, solo, 30))->Names, ElementsAre("alice|30"));

  // A stored row never carries names, whatever the written row held.
  Node named = Row(did, 5);
  named.Names = {"mallory|1"};
  // The update adds a row version at 40 but no name event, so mallory does not appear and the
  // names stay as the events left them.
  ASSERT_FALSE(pkUpdate(bc_, named, 40));
  EXPECT_THAT((*GetPKById(bc_, did))->Names, ElementsAre("alice|30", "bob|12"));
}

TEST_F(RegistryTest, WritersOfAnUnknownDIDFail) {
  LogLines log;
  const std::string did = DID(rng_);
  EXPECT_TRUE(pkUpdate(bc_, Row(did, 1), 2).Is(errLeafNotFound()));
  EXPECT_TRUE(pkNames(bc_, did, "x", 2, true).Is(errLeafNotFound()));
  EXPECT_TRUE(pkRemove(bc_, did).Is(errLeafNotFound()));
  // Cutting is a no-op for an unknown DID, whereas the three writers above it return an error.
  EXPECT_FALSE(pkCutRange(bc_, did, 0, kLatestHeight));  // nothing to cut is no failure
  EXPECT_EQ(errLeafNotFound().Message(), "pkleaf: PK not present");

  const brova::Error err = updateNode(bc_, Row(did, 1), 2);
  // The message shortens the 256-character DID to its first and last four characters, hence the
  // offset 252.
  const std::string want = "updateNode: " + did.substr(0, 4) + "_" + did.substr(252) + " not in PKDB";
  EXPECT_EQ(err.Message(), want);
  EXPECT_TRUE(err.Is(errLeafNotFound()));
  EXPECT_THAT(log.With("not in PKDB"), ElementsAre(want));
  EXPECT_THAT(log.LevelsOf("not in PKDB"), ElementsAre(5));
  // None of the failed writers may create a folder or a leaf on its way to finding out that the
  // DID is unknown.
  EXPECT_FALSE(std::filesystem::exists(home_.data("pk")));
}

// The latest version's height and registration bytes, read without the value: for DIDs
// below, between and above others' keys in a leaf, and for a value too short to hold a
// registration height; each agrees with the full read of the latest version.
TEST_F(RegistryTest, LatestVersionWithoutItsValue) {
  std::string ids[5];
  // The leading digits 1 to 5 fix the order of the five DIDs among the keys, whatever the random
  // rest is.
  for (int i = 0; i < 5; ++i) ids[i] = DID(rng_, std::string(1, static_cast<char>('1' + i)));
  ASSERT_FALSE(pkInsert(bc_, Row(ids[2], 100, true, "10.0.0.1:1")));
  ASSERT_FALSE(pkUpdate(bc_, Row(ids[2], 7, true, "10.0.0.2:2"), 250));
  auto db = openLeaf(pkIndex(ids[2]), false, 0);
  ASSERT_TRUE(db && *db);
  // The other DIDs are put straight into the leaf of ids[2], although their own coordinates may
  // name another one. That works because the two functions under test are given a transaction and
  // look no further than its store.
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> brova::Error {
    auto rows = tx.Bucket(leafb::kRowV);
    // A version at the very height that the read asks for, to show that the upper end of the
    // search is included.
    if (brova::Error e = rows->Put(VersionKey(ids[0], kLatestHeight), BE32(3) + "{}")) return e;
    if (brova::Error e = rows->Put(VersionKey(ids[3], 9), "ab")) return e;
    return rows->Put(VersionKey(ids[4], 5), BE32(1) + "{}");
  }));
  const struct {
    // A reference to the element of `ids`, which outlives the table. ids[1] has no rows but lies
    // between two DIDs that do, so a search landing on a neighbour's key must notice that the DID
    // differs. ids[2] gives height 250 with registration 100, the 7 of the update being ignored.
    const std::string& id;
    bool found;
    uint32_t height;
    std::string reg;
  } cases[] = {{ids[0], true, kLatestHeight, BE32(3)},
               {ids[1], false, 0, ""},
               {ids[2], true, 250, BE32(100)},
               {ids[3], true, 9, "ab"},
               {ids[4], true, 5, BE32(1)}};
  ASSERT_FALSE((*db)->View([&](kv::Tx& tx) -> brova::Error {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id.substr(0, 1));
      auto top = latestIn(tx, c.id);
      auto full = rowAt(tx, c.id, kLatestHeight);
      // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a lambda that
      // returns a value; the `continue` after it guards the dereferences.
      EXPECT_TRUE(top && full);
      if (!top || !full) continue;
      EXPECT_EQ(top->has_value(), c.found);
      EXPECT_EQ(full->has_value(), c.found);
      if (!*top || !*full) continue;
      EXPECT_EQ((*top)->height, c.height);
      EXPECT_EQ((*top)->reg, c.reg);
      // For the two-byte value substr yields just "ab", so a short value has to come back from
      // latestIn as it is, neither padded nor dropped.
      EXPECT_EQ((*full)->value.substr(0, 4), c.reg);
    }
    return {};
  }));
}

TEST_F(RegistryTest, MergeColsKeepsTheFirstEntryOfEachDIDButNeverTheOwner) {
  // The DID of an entry is the text before "@" or "|". In the first case both existing entries of
  // A stay, X goes as the owner, B|8 is new, A|9 is a repeat and X|9 is the owner again. A cap of
  // 0 means no limit. With a cap of 3, A|2 is a repeat and takes no room, C|2 fills the column and
  // D|2 is left out.
  const struct {
    std::string owner;
    std::vector<std::string> existing, incoming, want;
    size_t cap = 0;
  } cases[] = {
      {"X", {"A|5", "X|6", "A|7"}, {"B|8", "A|9", "X|9"}, {"A|5", "A|7", "B|8"}},
      {"X", {}, {"B@h:1|8", "B|9", "C|9"}, {"B@h:1|8", "C|9"}},
      {"X", {"X@h:1|3"}, {"X|4"}, {}},
      // DIDs compare in their canonical text.
      {"ABC", {"abc|1", "DEF|2"}, {"def@h:2|3", "Abc|4"}, {"DEF|2"}},
      // Two fills that each fit the cap stop growing the column at it.
      {"X", {"A|1", "B|1"}, {"A|2", "C|2", "D|2"}, {"A|1", "B|1", "C|2"}, 3},
      // A column already past its cap keeps every entry and takes no more.
      {"X", {"A|1", "B|1", "C|1"}, {"D|2"}, {"A|1", "B|1", "C|1"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeCols(c.owner, c.existing, c.incoming, c.cap), c.want)
        << "owner " << c.owner << " cap " << c.cap;
  }
}

TEST_F(RegistryTest, ClockBlockNotesAreWrittenOnlyWhenTheyChange) {
  const testutil::Tool mdb_stat = testutil::FindTool("mdb_stat");
  VIMO_REQUIRE_TOOL(mdb_stat);
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 5)));
  // A DID that falls into the same leaf but has no row, so the leaf's existence alone must not be
  // enough for a note to be stored.
  const std::string neighbour = regtest::DIDInLeafOf(rng_, did, true);
  const LeafIndex at = pkIndex(did);
  const std::string leaf = home_.data("pk/" + std::to_string(at.d) + "/" + std::to_string(at.f));
  // LMDB's last transaction id moves on with each committed change, so two equal ids mean that
  // nothing was written in between.
  const auto txnid = [&] { return regtest::LastTxnID(mdb_stat, leaf); };

  // A DID without a row in an existing leaf: nothing is stored.
  PKNoteCB(neighbour, 9);
  EXPECT_EQ(PKLastCB(bc_, neighbour), 0u);
  EXPECT_THAT(regtest::MdbDump(leaf, "lastcb"), IsEmpty());

  PKNoteCB(did, 500);
  EXPECT_EQ(PKLastCB(bc_, did), 500u);
  const std::string before = txnid();
  // If the tool gave nothing, both readings would be empty and the equality below would pass
  // without proving anything.
  ASSERT_FALSE(before.empty());
  PKNoteCB(did, 500);
  EXPECT_EQ(txnid(), before);
  PKNoteCB(did, 501);
  EXPECT_NE(txnid(), before);
  EXPECT_EQ(PKLastCB(bc_, did), 501u);
  // 501 is 0x01f5, stored as 4 big-endian bytes under the DID alone.
  EXPECT_THAT(regtest::MdbDump(leaf, "lastcb"), ElementsAre(std::pair(did, std::string("\0\0\x01\xf5", 4))));

  // A value that is not exactly 4 bytes reads as 0, here and in the range walk.
  for (const std::string& bad : {std::string("\x01\x02\x03", 3), std::string("\0\0\0\x01\x02", 5)}) {
    // The five-byte value would read as 1 if only its first four bytes were taken, so the expected
    // 0 shows that the length has to match exactly.
    PutRaw(did, leafb::kLastCB, did, bad);
    EXPECT_EQ(PKLastCB(bc_, did), 0u);
    // Starts at a value that no round expects, so the check also fails if the walk calls back for
    // no row.
    uint32_t seen = 99;
    ASSERT_FALSE(pkRangeLocal(0, kLatestHeight, [&](const Node&, uint32_t cb) {
      seen = cb;
      return brova::Error();
    }));
    EXPECT_EQ(seen, 0u);
  }
}

// Cutting a DID's only version removes the DID, and the files it leaves empty.
TEST_F(RegistryTest, CuttingTheLastVersionRemovesTheDIDAndWhatItLeavesEmpty) {
  enum Companion { kAlone, kSameLeaf, kSameFolder };
  // The rounds differ in what else is stored: nothing, a DID in the same leaf, or a DID in another
  // leaf of the same folder. That decides whether the cut takes the leaf and its folder, neither,
  // or the leaf alone.
  for (Companion companion : {kAlone, kSameLeaf, kSameFolder}) {
    // A home for each round, set over the fixture's, so no leaf or folder of the round before can
    // keep the folder alive or change the count.
    TempHome home;
    LogLines log;
    const std::string did = DID(rng_);
    const LeafIndex at = pkIndex(did);
    const std::string d = std::to_string(at.d), f = std::to_string(at.f);
    const std::string folder = home.data("pk/" + d);
    const std::string leaf = folder + "/" + f;
    std::string other;
    if (companion != kAlone) {
      other = regtest::DIDInLeafOf(rng_, did, companion == kSameLeaf);
      ASSERT_FALSE(pkInsert(bc_, Row(other, 3, true, "10.9.9.9:1")));
    }
    ASSERT_FALSE(pkInsert(bc_, Row(did, 100, true, "10.0.0.1:1")));
    ASSERT_FALSE(pkNames(bc_, did, "carol", 100, true));
    PKNoteCB(did, 120);
    // Two entries under the DID's prefix, so removing just the first would be noticed, and below
    // one of a stranger that has to survive in a shared leaf. That stranger's entry does not keep
    // a leaf alive by itself: in the kAlone round the file goes although the entry is still in it.
    PutRaw(did, leafb::kWalletH, did + std::string("\0w1", 3), "x");
    PutRaw(did, leafb::kWalletH, did + std::string("\0w2", 3), "y");
    PutRaw(did, leafb::kWalletH, "someone-else" + std::string("\0w", 2), "z");
    const std::vector<std::string> before =
        companion == kAlone ? std::vector<std::string>{"10.0.0.1"}
                            : std::vector<std::string>{"10.0.0.1", "10.9.9.9"};
    // Confirms that the index holds the claims before the cut; otherwise their absence afterwards
    // would show nothing.
    ASSERT_EQ(IPList(bc_), before);

    // The range covers the row and the name event at 100. The clock-block note of 120 lies outside
    // it but goes as well, since removing the last version removes the whole DID.
    ASSERT_FALSE(pkCutRange(bc_, did, 100, 100));
    EXPECT_EQ(Address(GetPKById(bc_, did)), "<none>");
    const std::vector<std::string> after =
        companion == kAlone ? std::vector<std::string>{} : std::vector<std::string>{"10.9.9.9"};
    EXPECT_EQ(IPList(bc_), after);
    const std::string prefix = "[PKDB] leaf pk/" + d + "/" + f + " emptied — removed";
    switch (companion) {
      case kAlone:
        EXPECT_FALSE(std::filesystem::exists(leaf));
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_THAT(log.With("[PKDB]"), ElementsAre(prefix + ", and its directory pk/" + d + " (only its TAG left)"));
        EXPECT_THAT(log.LevelsOf("[PKDB]"), ElementsAre(5));
        break;
      case kSameFolder:
        EXPECT_FALSE(std::filesystem::exists(leaf));
        // The folder and its TAG stay as long as another leaf is in it, and the log line then ends
        // without mentioning the directory.
        EXPECT_TRUE(std::filesystem::exists(folder + "/TAG"));
        EXPECT_THAT(log.With("[PKDB]"), ElementsAre(prefix));
        EXPECT_EQ(Address(GetPKById(bc_, other)), "10.9.9.9:1");
        break;
      case kSameLeaf: {
        // The leaf stays for its other DID; only the removed DID's entries are gone.
        EXPECT_THAT(log.With("[PKDB]"), IsEmpty());
        EXPECT_EQ(Address(GetPKById(bc_, other)), "10.9.9.9:1");
        const std::string tag_other = std::string("\0\0\0\x03", 4) + other;
        EXPECT_THAT(regtest::MdbDump(leaf, "tag"), ElementsAre(std::pair(tag_other, std::string())));
        EXPECT_THAT(regtest::MdbDump(leaf, "full"), ElementsAre(std::pair(tag_other, std::string())));
        EXPECT_THAT(regtest::MdbDump(leaf, "lastcb"), IsEmpty());
        EXPECT_THAT(regtest::MdbDump(leaf, "namev"), IsEmpty());
        EXPECT_THAT(regtest::MdbDump(leaf, "walleth"),
                    ElementsAre(std::pair("someone-else" + std::string("\0w", 2), std::string("z"))));
        break;
      }
    }
    EXPECT_EQ(*pkCount(), companion == kAlone ? 0u : 1u);
  }
}

TEST_F(RegistryTest, CuttingPartOfTheHistoryKeepsTheRest) {
  const std::string did = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(did, 100, false, "v100:1")));
  ASSERT_FALSE(pkUpdate(bc_, Row(did, 100, false, "v250:1"), 250));
  ASSERT_FALSE(pkUpdate(bc_, Row(did, 100, false, "v300:1"), 300));
  ASSERT_FALSE(pkNames(bc_, did, "dave", 260, true));
  // Written after dave's event but at a lower height. Reads list names by the height of their
  // events, so erin comes first below.
  ASSERT_FALSE(pkNames(bc_, did, "erin", 100, true));

  ASSERT_FALSE(pkCutRange(bc_, did, 250, 250));
  // With the version of 250 gone, a read at 260 falls back to the one of 100; the version of 300
  // is untouched.
  EXPECT_EQ(Address(PKAsOf(bc_, did, 260)), "v100:1");
  EXPECT_EQ(Address(PKAsOf(bc_, did, 300)), "v300:1");
  EXPECT_THAT((*PKAsOf(bc_, did, 300))->Names, ElementsAre("erin|100", "dave|260"));

  // Both ends of the range are cut.
  ASSERT_FALSE(pkCutRange(bc_, did, 260, 300));
  const auto latest = GetPKById(bc_, did);
  EXPECT_EQ(Address(latest), "v100:1");
  EXPECT_THAT((*latest)->Names, ElementsAre("erin|100"));
  EXPECT_EQ((*latest)->NamesHeight, 100u);
}

TEST_F(RegistryTest, WalksOverTheWholeRegistry) {
  const std::string a = DID(rng_), b = DID(rng_), c = DID(rng_), e = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(a, 5, true, "10.0.0.1:17939")));
  Node seeded = Row(b, 10, true, "10.0.0.2:1");
  // A row's domain stands in for its address in the seed list and is lowered there, so b shows up
  // as seed.example.org and not as 10.0.0.2.
  seeded.Domain = "Seed.Example.ORG";
  ASSERT_FALSE(pkInsert(bc_, seeded));
  ASSERT_FALSE(pkInsert(bc_, Row(c, 15, true, "host.example:17939")));
  ASSERT_FALSE(pkInsert(bc_, Row(e, 20, false, "10.0.0.4:1")));
  Node v6 = Row(DID(rng_), 25, true, "[2001:db8::1]:17939");
  ASSERT_FALSE(pkInsert(bc_, v6));

  std::set<std::string> all;
  ASSERT_FALSE(pkForEachLocal([&](const Node& row) {
    all.insert(row.ID);
    return brova::Error();
  }));
  EXPECT_EQ(all, (std::set<std::string>{a, b, c, e, v6.ID}));
  EXPECT_EQ(*pkCount(), 5u);

  // Collects the registration heights that a range visits. Both ends are included: 5 to 10 gives
  // both rows, 10 to 10 gives one, and 11 to 14 falls between two.
  const auto range = [](uint32_t from, uint32_t to) {
    std::set<uint32_t> regs;
    EXPECT_FALSE(pkRangeLocal(from, to, [&](const Node& row, uint32_t) {
      regs.insert(row.RegHeight);
      return brova::Error();
    }));
    return regs;
  };
  EXPECT_EQ(range(5, 10), (std::set<uint32_t>{5, 10}));
  EXPECT_EQ(range(10, 10), (std::set<uint32_t>{10}));
  EXPECT_EQ(range(11, 14), (std::set<uint32_t>{}));
  EXPECT_EQ(range(0, kLatestHeight), (std::set<uint32_t>{5, 10, 15, 20, 25}));

  // Rows whose stored form lacks the needle are passed over; an empty needle passes them all.
  const auto holding = [](std::string_view needle) {
    std::set<std::string> ids;
    EXPECT_FALSE(pkRangeHolding(0, kLatestHeight, needle, [&](const Node& row, uint32_t) {
      ids.insert(row.ID);
      return brova::Error();
    }));
    return ids;
  };
  EXPECT_EQ(holding("host.example"), (std::set<std::string>{c}));
  EXPECT_EQ(holding(""), all);
  EXPECT_EQ(holding("no row holds this"), (std::set<std::string>{}));

  // The public form walks the same rows, and refuses at once on a node without a database.
  int public_rows = 0;
  ASSERT_FALSE(PKRange(5, 10, [&](const Node&, uint32_t) {
    ++public_rows;
    return brova::Error();
  }));
  EXPECT_EQ(public_rows, 2);
  // The flag is global to the process, so it is put back before anything is checked; the local
  // reads further down need it off.
  NoDB.store(true);
  const brova::Error refused = PKRange(0, kLatestHeight, [](const Node&, uint32_t) { return brova::Error(); });
  NoDB.store(false);
  EXPECT_EQ(refused.Message(), "a DB-less client has no local PKDB");

  // An error of fn stops the walk and comes back.
  const brova::Error stop = brova::Error::New("stop");
  int calls = 0;
  // The walk has to hand back the very error of the callback after one call, though four more rows
  // are waiting.
  EXPECT_TRUE(pkForEachLocal([&](const Node&) {
                ++calls;
                return stop;
              }).Is(stop));
  EXPECT_EQ(calls, 1);

  // The row that is not full is missing, the port and the brackets of the IPv6 address are
  // stripped, and the list is sorted as text.
  EXPECT_THAT(FullSeeds(bc_), ElementsAre("10.0.0.1", "2001:db8::1", "host.example", "seed.example.org"));
  // The host name drops out here because it is no IP, and b counts by its address whatever its
  // domain is.
  EXPECT_THAT(FullIPs(), ElementsAre("10.0.0.1", "10.0.0.2", "2001:db8::1"));
  // The lists read the latest version: a row that stopped being full drops out.
  ASSERT_FALSE(pkUpdate(bc_, Row(a, 5, false, "10.0.0.1:17939"), 30));
  EXPECT_THAT(FullIPs(), ElementsAre("10.0.0.2", "2001:db8::1"));
  EXPECT_EQ(SeedOf(nullptr), "");
  Node portless = Row(a, 1, true, "just-a-host");
  EXPECT_EQ(SeedOf(&portless), "just-a-host");
}

TEST_F(RegistryTest, UndecodableRowsStopTheWalksButNotTheLists) {
  const std::string good = DID(rng_), bad = DID(rng_);
  ASSERT_FALSE(pkInsert(bc_, Row(good, 5, true, "10.0.0.1:1")));
  // The damaged row is entered under tag and full too, as an insert of a full row would do, so
  // that the walks and the lists come across it at all. Its JSON breaks off inside an array.
  PutRaw(bad, leafb::kTag, TagKey(7, bad), "");
  PutRaw(bad, leafb::kFull, TagKey(7, bad), "");
  PutRaw(bad, leafb::kRowV, VersionKey(bad, 7), BE32(7) + "{\"id\": [");

  // An Error that converts to true is a failure, so these walks must report the bad row and not
  // silently leave it out, while the two lists below skip it and still give the good one.
  EXPECT_TRUE(pkForEachLocal([](const Node&) { return brova::Error(); }));
  EXPECT_TRUE(pkRangeLocal(0, kLatestHeight, [](const Node&, uint32_t) { return brova::Error(); }));
  EXPECT_FALSE(GetPKById(bc_, bad));
  EXPECT_THAT(FullSeeds(bc_), ElementsAre("10.0.0.1"));
  EXPECT_THAT(FullIPs(), ElementsAre("10.0.0.1"));
}

TEST_F(RegistryTest, LeafListFollowsCreatedAndDroppedLeaves) {
  const std::string a = DID(rng_);
  const std::string b = regtest::DIDInLeafOf(rng_, a, false);
  EXPECT_THAT(leafFiles(), IsEmpty());
  ASSERT_FALSE(pkInsert(bc_, Row(a, 1)));
  // The generation is read between the two inserts, because it must grow when b's insert creates a
  // second leaf.
  const uint64_t gen = leafFilesGen();
  ASSERT_FALSE(pkInsert(bc_, Row(b, 2)));
  EXPECT_GT(leafFilesGen(), gen);
  std::vector<LeafIndex> both{pkIndex(a), pkIndex(b)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(leafFiles(), both);
  ASSERT_FALSE(pkRemove(bc_, a));
  EXPECT_THAT(leafFiles(), ElementsAre(pkIndex(b)));

  // Numeric names only, in numeric order.
  const std::string dir = home_.path() + "/numbers";
  std::filesystem::create_directories(dir);
  // "007" counts as 7, and 9 comes before 10, which text order would reverse. "x" and "-1" are not
  // plain digits, and 18446744073709551616 is 2 to the power of 64, one more than 64 bits can
  // hold.
  for (const char* name : {"10", "9", "x", "007", "-1", "18446744073709551616"}) {
    std::ofstream(dir + "/" + name) << "";
  }
  EXPECT_THAT(numericEntries(dir), ElementsAre(7u, 9u, 10u));
  EXPECT_THAT(numericEntries(dir + "/missing"), IsEmpty());
}

TEST_F(RegistryTest, OpeningALeafRaisesTheOpenFileLimit) {
  // Opening a leaf is what triggers the raise, so an insert has to come before the limit is read.
  ASSERT_FALSE(pkInsert(bc_, Row(DID(rng_), 1)));
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // As far as the process may lift it: to 65536, or at least to its hard limit.
  EXPECT_TRUE(lim.rlim_cur >= 65536 || lim.rlim_cur == lim.rlim_max) << lim.rlim_cur;
}

// Where the open-file limit cannot hold every leaf, idle leaves are closed and reopened.
TEST_F(RegistryTest, LeavesStayWithinTheOpenFileLimit) {
  const testutil::Tool mdb_stat = testutil::FindTool("mdb_stat");
  VIMO_REQUIRE_TOOL(mdb_stat);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // This has to run before the limit is lowered, or the raise would lift the 400 again and no leaf
  // would need closing.
  ASSERT_FALSE(pkInsert(bc_, Row(DID(rng_), 1)));  // the process's own raise has run
  struct rlimit low = saved;
  // Only the soft limit goes down; the hard one is kept, so the process can raise the soft limit
  // back at the end.
  low.rlim_cur = 400;  // a budget of 75 leaves
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Counts the process's descriptors through Linux's /proc, the one used for the listing included.
  const auto openFiles = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::vector<std::string> dids;
  std::set<LeafIndex> leaves;
  // Counts distinct leaves, not DIDs: two DIDs may share a leaf, so `dids` can grow beyond 200.
  // With 200 leaves and room for 75, many have to be closed along the way.
  while (leaves.size() < 200) {
    dids.push_back(DID(rng_));
    leaves.insert(pkIndex(dids.back()));
    const brova::Error err = pkInsert(bc_, Row(dids.back(), static_cast<uint32_t>(dids.size()), true, "10.0.0.1:1"));
    ASSERT_FALSE(err) << err.Message() << " after " << dids.size() << " open " << openLeafCount();
  }
  EXPECT_LE(openLeafCount(), 75u);
  EXPECT_LT(openFiles(), 400u);
  // The first leaf has long been closed; opening it again runs no second set-up write.
  const LeafIndex first = pkIndex(dids.front());
  const std::string leaf = home_.data("pk/" + std::to_string(first.d) + "/" + std::to_string(first.f));
  const auto txnid = [&] { return regtest::LastTxnID(mdb_stat, leaf); };
  const std::string before = txnid();
  EXPECT_EQ(Address(GetPKById(bc_, dids.front())), "10.0.0.1:1");
  // A read that reopens a closed leaf must leave its transaction id alone; a set-up write at each
  // reopening would turn reads into writes.
  EXPECT_EQ(txnid(), before);
  // Every row reads back.
  for (const std::string& did : dids) EXPECT_EQ(Address(GetPKById(bc_, did)), "10.0.0.1:1");
  // The extra one is the row inserted before the limit was lowered.
  EXPECT_EQ(*pkCount(), dids.size() + 1);
  EXPECT_LE(openLeafCount(), 75u);
  // The limit belongs to the whole process, so later tests would run under 400 if it were not
  // restored.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---- DB-less ----

TEST_F(RegistryTest, DBlessReadsAskAConnector) {
  const std::string did = DID(rng_);
  std::string upper = did;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Node row = Row(did, 100, true, "10.0.0.7:17939");
  const std::string row_json = brova::json::Encode(NodeToBytes(&row));
  const brova::Error boom = brova::Error::New("boom");
  // The connector's handler holds this map by reference, so replacing the answers further down
  // changes what later calls get. A function without an entry makes at() throw, which exposes an
  // unexpected call.
  std::map<std::string, Result<std::string>> answers = {
      {"GetPKById", row_json},
      {"PKAsOf", std::string("null")},
      {"PKRegHeight", std::string(R"({"reg":100,"ok":true})")},
      {"PKLastCB", std::string("42")},
      {"FullSeeds", std::string(R"(["a.example","b.example"])")},
  };
  regtest::FakeConnector oc(bc_, [&](std::string_view fn, std::string_view) {
    return answers.at(std::string(fn));
  });
  LogLines log;

  // Asked in capitals; the recorded call below shows that the DID is made canonical before it is
  // sent.
  const auto got = GetPKById(bc_, upper);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Address, "10.0.0.7:17939");
  EXPECT_EQ(Address(PKAsOf(bc_, did, 250)), "<none>");
  EXPECT_EQ(pkRegHeight(bc_, did)->reg, 100u);
  EXPECT_EQ(PKLastCB(bc_, did), 42u);
  EXPECT_THAT(FullSeeds(bc_), ElementsAre("a.example", "b.example"));
  // Takes no chain and so has no connector to ask: it gives an empty list, and no call of it
  // appears in the record.
  EXPECT_THAT(FullIPs(), IsEmpty());
  // Fixes the order and the arguments as JSON: a bare string for a lone DID, an object for a DID
  // with a height, and null where there is nothing to pass.
  EXPECT_THAT(oc.Calls(), ElementsAre(std::pair<std::string, std::string>("GetPKById", "\"" + did + "\""),
                                      std::pair<std::string, std::string>("PKAsOf", R"({"id":")" + did + R"(","h":250})"),
                                      std::pair<std::string, std::string>("PKRegHeight", "\"" + did + "\""),
                                      std::pair<std::string, std::string>("PKLastCB", "\"" + did + "\""),
                                      std::pair<std::string, std::string>("FullSeeds", "null")));

  // Failed calls: the row reads return the error, the others log it and give nothing.
  for (auto& [fn, answer] : answers) answer = brova::Fail(boom);
  EXPECT_TRUE(GetPKById(bc_, did).error().Is(boom));
  EXPECT_TRUE(PKAsOf(bc_, did, 3).error().Is(boom));
  EXPECT_TRUE(pkRegHeight(bc_, did).error().Is(boom));
  // Checked before the other two functions run, to show that the row reads hand their error to the
  // caller without logging it as well.
  EXPECT_THAT(log.With("_OC_"), IsEmpty());
  EXPECT_EQ(PKLastCB(bc_, did), 0u);
  EXPECT_THAT(FullSeeds(bc_), IsEmpty());
  EXPECT_THAT(log.With("_OC_"), ElementsAre("_OC_ PKLastCB: boom", "_OC_ FullSeeds: boom"));

  // No connector at all is a failed call too.
  bc_.connector.call = nullptr;
  EXPECT_EQ(GetPKById(bc_, did).error().Message(), "GetPKById: no OC to ask");
}

TEST_F(RegistryTest, DBlessWritersRefuse) {
  regtest::FakeConnector oc(bc_, [](std::string_view, std::string_view) { return Result<std::string>("null"); });
  const std::string did = DID(rng_);
  const Node row = Row(did, 1);
  EXPECT_EQ(pkInsert(bc_, row).Message(), "a DB-less client reads no local kernel file");
  // Each writer refuses before it looks for the DID, which was never stored: the error is the one
  // about local files and not errLeafNotFound.
  for (const brova::Error& err : {pkInsert(bc_, row), pkUpdate(bc_, row, 2), pkNames(bc_, did, "n", 2, true),
                                  pkCutRange(bc_, did, 0, 9), pkRemove(bc_, did)}) {
    EXPECT_TRUE(err.Is(errLocalKernel())) << err.Message();
  }
  // It returns nothing, so its refusal can be seen only in the checks at the end: no data folder
  // and no call.
  PKNoteCB(did, 4);
  EXPECT_TRUE(pkForEachLocal([](const Node&) { return brova::Error(); }).Is(errLocalKernel()));
  EXPECT_TRUE(pkCount().error().Is(errNoLocalPKDB()));
  EXPECT_EQ(errNoLocalPKDB().Message(), "a DB-less client has no local PKDB");
  // Asking for the leaf to be created makes no difference: the refusal comes first, and no file
  // appears.
  EXPECT_TRUE(openLeaf(pkIndex(did), true, 0).error().Is(errLocalKernel()));
  EXPECT_FALSE(std::filesystem::exists(home_.data() + "/"));
  // A write is not passed on to the connector either; it fails on this node.
  EXPECT_THAT(oc.Calls(), IsEmpty());
}

}  // namespace
}  // namespace blockchain
