// The first-seen records on their own, on real files in a temporary folder: the record layout,
// the parse of cut files, the bounds of the held copies, the settle's records and the trims
// (with PaycheckGap given by the test), and the mending of a torn tail.
#include "service/payload/aubi_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "brova/base/atomic_file.h"
#include "testing/temp_dir.h"

namespace {

using blockchain::ClockBlock;
using brova::Bytes;
using service::AUBIRecord;
using service::AubiStore;

// A failed read gives an empty string, the same as an empty file, so tests that must tell a
// missing file from an empty one ask Exists.
std::string Slurp(const std::string& path) { return brova::ReadAll(path).value_or(""); }
// Borrows the string's bytes. A view of a temporary is good only until the end of the full
// expression that made it.
brova::ByteView View(const std::string& s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Equal arguments give equal headers. A different salt changes the timestamp and so the hash,
// which makes rival blocks at one height: BlockAt(5) and BlockAt(5, 9).
blockchain::BlockPtr BlockAt(uint32_t h, int64_t salt = 0) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = h;
  b->Header->Timestamp = 1'700'000'000 + salt;
  return b;
}

// A clock block announcing b, sent by `sender`.
ClockBlock CBFor(const blockchain::BlockPtr& b, std::string sender = "sender") {
  ClockBlock cb;
  cb.NewBlock = b;
  cb.Header->NodeID = std::move(sender);
  cb.Header->Address = "127.0.0.5:17939";
  cb.Header->Height = b->Header->Height;
  // The settle matches copies to the won block, so the hash must be that of b itself. The other
  // header values are fixed, so a second call with the same arguments gives the same encoded body
  // to compare with.
  cb.Header->NewBlockHash = blockchain::BlockHash(*b->Header);
  cb.Header->Timestamp = -5;
  cb.Header->IsFull = true;
  cb.Header->Version = 7;
  cb.Signature = Bytes(64, 0xab);
  return cb;
}

// Writes n into the first four bytes, lowest byte first, so that different numbers give different
// envelope keys.
common::Hash Key(uint32_t n) {
  common::Hash k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  k[31] = 1;
  return k;
}

// Every store that one test makes works on the same folder, so a second Make sees the files the
// first one left, as a restarted node would. The stores' callbacks capture the fixture and must
// not outlive it.
class AubiStoreTest : public testing::Test {
 protected:
  std::unique_ptr<AubiStore> Make(uint32_t gap = 1440, bool holds = true) {
    AubiStore::Deps d;
    d.holds = [holds] { return holds; };
    d.dir = dir_.path();
    // A one-digit id is a position and gives its bit: "2" gives 4 and "5" gives 32. The cast to
    // eight bits turns "8" and "9" into 0, the same as an id that is no digit, so only positions 0
    // to 7 have a bit.
    d.ocBit = [this](std::string_view, const std::string& id) -> uint8_t {
      return id.size() == 1 && id[0] >= '0' && id[0] <= '9' ? uint8_t(1u << (id[0] - '0')) : 0;
    };
    d.paycheckGap = [gap](uint32_t) { return gap; };
    // Read at each call, so a test can move tip_ after the store is built.
    d.tipH = [this] { return tip_.load(); };
    return std::make_unique<AubiStore>(std::move(d));
  }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  // Records at these heights, appended to a file.
  void Fill(const char* name, const std::vector<uint32_t>& hs) {
    service::AubiFile f(Path(name), false);
    for (uint32_t h : hs) f.append(AUBIRecord{h, 1, Bytes{1, 2, 3}});
  }
  std::vector<uint32_t> Heights(const std::vector<AUBIRecord>& recs) {
    std::vector<uint32_t> out;
    for (const auto& r : recs) out.push_back(r.H);
    return out;
  }
  testutil::TempDir dir_{"aubi"};
  std::atomic<uint32_t> tip_{100};
};

TEST_F(AubiStoreTest, TheRecordLayoutIsBigEndianAsItsTableGives) {
  blockchain::ClockBlockHeader hdr;
  hdr.NodeID = "abc";
  hdr.Address = "h:1";
  hdr.Height = 0x01020304;
  for (int i = 0; i < 32; ++i) hdr.NewBlockHash[i] = static_cast<uint8_t>(i);
  hdr.Timestamp = -2;
  hdr.IsFull = true;
  hdr.Version = 0x0a0b0c0d;
  hdr.RelSum[0] = 0xee;
  const Bytes sig{0x51, 0x52};
  // Height 42 in four bytes, the bits 36 in one, then the body length in two. The body is 95
  // bytes: 87 for the fixed fields and the three length prefixes, 3 for the NodeID, 3 for the
  // address and 2 for the signature.
  Bytes want{0x00, 0x00, 0x00, 0x2a, 36, 0x00, 87 + 3 + 3 + 2};
  const auto add = [&](std::initializer_list<uint8_t> b) { want.insert(want.end(), b); };
  add({0, 3, 'a', 'b', 'c', 0, 3, 'h', ':', '1', 1, 2, 3, 4});
  for (int i = 0; i < 32; ++i) want.push_back(static_cast<uint8_t>(i));
  // The timestamp -2 as eight bytes of two's complement, then IsFull, the version and the first
  // byte of RelSum. The 31 zeros that follow are the rest of RelSum.
  add({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 1, 0x0a, 0x0b, 0x0c, 0x0d, 0xee});
  want.insert(want.end(), 31, 0);
  add({0, 2, 0x51, 0x52});
  Bytes got;
  service::aubiPut(got, AUBIRecord{42, 36, *service::aubiEncode(hdr, sig)});
  EXPECT_EQ(got, want);
  // Every cut of two records parses to the complete ones before it.
  Bytes two = got;
  two.insert(two.end(), got.begin(), got.end());
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    const auto recs = service::aubiParse(brova::ByteView(two.data(), cut));
    // One record is 7 + 95 = 102 bytes, so a cut at 101 gives none, 102 to 203 give one and 204
    // gives both.
    EXPECT_EQ(recs.size(), cut / got.size()) << cut;
  }
}

TEST_F(AubiStoreTest, CopiesAreHeldWithinTheirBoundsAndAllAreCounted) {
  auto s = Make();
  const auto b = BlockAt(90);
  ClockBlock noBlock = CBFor(b);
  noBlock.NewBlock = nullptr;
  s->aubiFirst(noBlock, "", "1", Key(1));
  ClockBlock noSig = CBFor(b);
  noSig.Signature.clear();
  s->aubiFirst(noSig, "", "1", Key(2));
  s->aubiFirst(CBFor(BlockAt(165)), "", "1", Key(3));  // tip 100 + 65
  // 64 above the tip is the highest height still held; the copy at 165 just before is refused.
  s->aubiFirst(CBFor(BlockAt(164)), "", "1", Key(4));
  EXPECT_EQ(s->held(), 1u);
  EXPECT_FALSE(s->aubiHeld(Key(3)));
  EXPECT_EQ(s->aubiHeld(Key(4))->h, 164u);
  // All four copies count as first, also the three that were not held.
  EXPECT_EQ(s->aubiLine(100),
            "_AUBI_ H:100 evidence 0 KB, won headers 0 KB | CB first 4 (no block 1, no sig 1) dup 0 "
            "(not an OC 0, unknown 0) | held 1 | settled 0 matched 0 recorded 0 won 0");
  const ClockBlock cb = CBFor(b);
  // Key(4) already takes one place, so of these kHeldMax copies the last finds the store full. It
  // is refused, and no earlier copy is pushed out for it.
  for (uint32_t n = 1; n < AubiStore::kHeldMax + 1; ++n) s->aubiFirst(cb, "", "", Key(100 + n));
  EXPECT_EQ(s->held(), AubiStore::kHeldMax);
  EXPECT_FALSE(s->aubiHeld(Key(100 + AubiStore::kHeldMax)));
  EXPECT_TRUE(s->aubiHeld(Key(100 + AubiStore::kHeldMax - 1)));
  // Settling 164 drops every copy at or below it, of whatever block.
  s->aubiSettle(BlockAt(164, 1));
  EXPECT_EQ(s->held(), 0u);

  // A node without a chain database, which never settles, holds nothing and counts all.
  auto dbless = Make(1440, /*holds=*/false);
  dbless->aubiFirst(CBFor(b), "", "1", Key(1));
  dbless->aubiDup("", "1", Key(1));
  EXPECT_EQ(dbless->held(), 0u);
  // The first copy was not kept, so its repeat finds no key and counts as unknown.
  EXPECT_NE(dbless->aubiLine(1).find("CB first 1 (no block 0, no sig 0) dup 1 (not an OC 0, unknown 1)"),
            std::string::npos);
}

TEST_F(AubiStoreTest, ASettleFoldsTheCopiesOfTheWonBlock) {
  auto s = Make();
  tip_ = 0;
  const auto b = BlockAt(5);
  // One envelope from positions 2 and 5; another from 0 names a loser.
  s->aubiFirst(CBFor(b, "x"), "", "2", Key(1));
  s->aubiDup("", "5", Key(1));
  s->aubiDup("", "", Key(1));
  // Same height but another hash. If this copy were folded in, its bit 1 would turn the expected
  // 36 into 37.
  s->aubiFirst(CBFor(BlockAt(5, 9)), "", "0", Key(2));
  s->aubiSettle(b);
  auto recs = s->aubiRead();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].H, 5u);
  // Position 2 gives 4 and position 5 gives 32. The repeat from an empty id adds no bit and is
  // counted under "not an OC".
  EXPECT_EQ(recs[0].Bits, 36);
  const ClockBlock cb = CBFor(b, "x");
  EXPECT_EQ(recs[0].Body, *service::aubiEncode(*cb.Header, cb.Signature));
  auto won = s->wonRead();
  ASSERT_EQ(won.size(), 1u);
  // The won header has the same body as the record but carries no positions.
  EXPECT_EQ(won[0].Bits, 0);
  EXPECT_EQ(won[0].Body, recs[0].Body);
  // The settle dropped the held copy, so this late repeat is counted as unknown and changes no
  // record.
  s->aubiDup("", "3", Key(1));
  EXPECT_EQ(s->aubiLine(5),
            "_AUBI_ H:5 evidence 0 KB, won headers 0 KB | CB first 2 (no block 0, no sig 0) dup 3 "
            "(not an OC 1, unknown 1) | held 0 | settled 1 matched 1 recorded 1 won 1");
  // Printing the line resets its counters, so a second call shows zeros, and the counts checked at
  // the end of this test start from here.
  EXPECT_EQ(s->aubiLine(5),
            "_AUBI_ H:5 evidence 0 KB, won headers 0 KB | CB first 0 (no block 0, no sig 0) dup 0 "
            "(not an OC 0, unknown 0) | held 0 | settled 0 matched 0 recorded 0 won 0");

  // A copy from no one of the first eight gives a won header and no record.
  const auto b6 = BlockAt(6);
  s->aubiFirst(CBFor(b6), "", "", Key(3));
  s->aubiSettle(b6);
  EXPECT_EQ(Heights(s->aubiRead()), std::vector<uint32_t>{5});
  EXPECT_EQ(Heights(s->wonRead()), (std::vector<uint32_t>{5, 6}));

  // A NodeID of 4097 bytes writes nothing; one of 4096 is written.
  for (size_t len : {size_t{4097}, size_t{4096}}) {
    const auto bb = BlockAt(static_cast<uint32_t>(len));
    // The tip moves along with the height, or the copy would be too far above it to be held.
    tip_ = static_cast<uint32_t>(len);
    s->aubiFirst(CBFor(bb, std::string(len, 'n')), "", "1", Key(static_cast<uint32_t>(len)));
    s->aubiSettle(bb);
  }
  EXPECT_EQ(Heights(s->aubiRead()), (std::vector<uint32_t>{5, 4096}));
  EXPECT_EQ(Heights(s->wonRead()), (std::vector<uint32_t>{5, 6, 4096}));
  // The 87 fixed bytes, the NodeID, the 15 characters of the address and the 64 bytes of the
  // signature.
  EXPECT_EQ(s->aubiRead().back().Body.size(), 87u + 4096 + 15 + 64);
  // Since the last line: height 6 gave a won header only, while 4097 and 4096 count under both
  // recorded and won. The counters therefore include 4097, which is in neither file.
  EXPECT_NE(s->aubiLine(0).find("settled 3 matched 3 recorded 2 won 3"), std::string::npos);
}

struct TrimCase {
  uint32_t gap;
  uint32_t h;
  std::vector<uint32_t> won;   // heights in wonhdr.col before
  std::vector<uint32_t> kept;  // after the settle at h
  std::vector<uint32_t> aubi;  // heights in aubi.col before
  std::vector<uint32_t> aubiKept;
};

// The cases share one folder, so both files are removed first. They are filled before the store is
// made, so it finds them as left by an earlier run.
TEST_F(AubiStoreTest, TheFirstSettleOfARunTrimsBothFilesToTheirWindows) {
  // In the first case wonhdr.col keeps 5760 heights, 94241 to 100000. In the second it keeps
  // 259200, from 40801, while aubi.col keeps 129600, from 170401. At height 100000 the window of
  // aubi.col reaches below 1, so nothing is dropped there.
  const std::vector<TrimCase> cases = {
      {1440, 100000, {94240, 94241, 99999}, {94241, 99999}, {1, 99999}, {1, 99999}},
      {259200, 300000, {40800, 40801}, {40801}, {1, 170400, 170401}, {170401}},
      // A gap whose keep wraps to 0 keeps the most.
      {2147482208u, 300000, {40800, 40801}, {40801}, {170400, 170401}, {170401}},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.gap);
    std::filesystem::remove(Path("wonhdr.col"));
    std::filesystem::remove(Path("aubi.col"));
    Fill("wonhdr.col", c.won);
    Fill("aubi.col", c.aubi);
    auto s = Make(c.gap);
    // No copy was offered for this block, so the settle writes no record and only the trim changes
    // the files.
    s->aubiSettle(BlockAt(c.h));
    EXPECT_EQ(Heights(s->wonRead()), c.kept);
    EXPECT_EQ(Heights(s->aubiRead()), c.aubiKept);
    // The next trim waits 1440 heights.
    Fill("wonhdr.col", {1});
    // Height 1 is far below the window, so its survival here shows that no trim ran; one height
    // later it is gone.
    s->aubiSettle(BlockAt(c.h + 1439));
    EXPECT_EQ(Heights(s->wonRead()).back(), 1u);
    s->aubiSettle(BlockAt(c.h + 1440));
    for (uint32_t h : Heights(s->wonRead())) EXPECT_NE(h, 1u);
  }
}

TEST_F(AubiStoreTest, TrimsKeepFilesThatLoseNothingAndEmptyOrDeleteThoseThatLoseAll) {
  Fill("aubi.col", {10, 11});
  Fill("wonhdr.col", {10, 11});
  // A cut tail, which a trim that drops nothing keeps.
  { std::ofstream(Path("aubi.col"), std::ios::app) << "\x00\x00"; }
  const std::string before = Slurp(Path("aubi.col"));
  struct stat st0 {};
  ASSERT_EQ(::stat(Path("aubi.col").c_str(), &st0), 0);
  auto s = Make();
  ::usleep(20000);
  s->aubiKeepFrom(10);
  struct stat st1 {};
  ASSERT_EQ(::stat(Path("aubi.col").c_str(), &st1), 0);
  EXPECT_EQ(Slurp(Path("aubi.col")), before);
  // A rewrite with equal bytes would pass the content check but move the modification time. The
  // pause before the call makes such a move visible.
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  // One that drops something rewrites without the tail.
  s->aubiKeepFrom(11);
  EXPECT_EQ(Heights(s->aubiRead()), std::vector<uint32_t>{11});
  // aubiComplete gives the length of the whole records, so equality means that the file ends on a
  // record boundary.
  EXPECT_EQ(service::aubiComplete(View(Slurp(Path("aubi.col")))), Slurp(Path("aubi.col")).size());
  EXPECT_EQ(std::filesystem::status(Path("aubi.col")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The bound is inclusive: 10 kept both records, 11 kept one and 12 keeps none. Losing everything
  // deletes aubi.col but leaves wonhdr.col in place with no bytes.
  s->aubiKeepFrom(12);
  EXPECT_FALSE(Exists(Path("aubi.col")));
  s->wonKeepFrom(12);
  ASSERT_TRUE(Exists(Path("wonhdr.col")));
  EXPECT_EQ(std::filesystem::file_size(Path("wonhdr.col")), 0u);
}

// The tail is a full head for height 11 that promises a body of 9 bytes, of which only 2 follow.
TEST_F(AubiStoreTest, ATornTailIsCutAtTheFirstAppendOfARun) {
  Fill("aubi.col", {10});
  { std::ofstream(Path("aubi.col"), std::ios::app) << std::string("\x00\x00\x00\x0b\x01\x00\x09zz", 9); }
  // A new run's first append.
  service::AubiFile f(Path("aubi.col"), false);
  // Were the tail left in place, a reader would take the first 7 bytes of this record as the rest
  // of the torn body and lose its place in the file.
  f.append(AUBIRecord{12, 4, Bytes{9}});
  // A record with an empty body is valid and reads back like the others.
  f.append(AUBIRecord{13, 4, Bytes{}});
  EXPECT_EQ(Heights(f.read()), (std::vector<uint32_t>{10, 12, 13}));
  EXPECT_EQ(f.read()[1].Body, Bytes{9});
}

}  // namespace
