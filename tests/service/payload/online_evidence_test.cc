// The connectors' co-signatures as evidence, on a real full server's own row and chain, with
// real signatures and a real evidence file: the tests and the window of noteOCSig, the
// settle's writes and cell line, a client's at-once filing, the new period after a restart,
// the reader, runSigs against the chain's own check, and the pruning.
#include "service/payload/online_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/store/block_read.h"
#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"
#include "service/payload/aubi_file.h"
#include "service/payload/cell_world.h"
#include "service/payload/evidence_file.h"
#include "service/payload/node_evidence.h"
#include "service/peers/row_cache.h"
#include "testing/temp_dir.h"
#include "utils/short_form.h"

namespace {

using celltest::BlockAt;
using celltest::CellWorld;
using celltest::HashOf;
using service::OnlineEvidence;

// A file that can't be read gives an empty vector, so a check for no lines also passes when the
// file was never created.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(brova::ReadAll(path).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// Builds one evidence line as the tests expect it: height, block hash, signer id and signature,
// parted by single spaces, with both byte fields in lower-case hex and no newline at the end.
std::string Line(uint32_t h, const common::Hash& hash, const std::string& oc,
                 const brova::Bytes& sig) {
  return std::to_string(h) + " " + brova::HexEncode(hash) + " " + oc + " " +
         brova::HexEncode(sig);
}

class OnlineEvidenceTest : public testing::Test {
 protected:
  // The dependencies hold w by reference, so the world must outlive the returned object; the tests
  // declare it first. Every object made here shares dir_, which lets a second one meet the file of
  // the first as after a restart.
  std::unique_ptr<OnlineEvidence> Make(CellWorld& w, bool full) {
    OnlineEvidence::Deps d;
    d.full = full;
    d.dir = dir_.path();
    d.me = [&w] { return w.me(); };
    d.sign = [&w] { return w.s->sign; };
    d.ownRow = [&w] { return service::ownRow(*w.s); };
    d.tip = [&w] { return w.s->Latest(); };
    d.blockAt = [&w](uint32_t h) { return blockchain::Read_Height(*w.s->chain, h); };
    d.keepFirstSeenFrom = [this](uint32_t from) { keptFrom_ = from; };
    return std::make_unique<OnlineEvidence>(std::move(d));
  }
  std::string File() const { return dir_.path() + "/evidence.txt"; }

  testutil::TempDir dir_{"evid"};
  uint32_t keptFrom_ = 0;
};

TEST_F(OnlineEvidenceTest, AFullServerFilesTheWonBlocksCoSignaturesOfItsWindow) {
  CellWorld w(4, 3);  // A, B, C in the column; X outside
  ASSERT_NE(w.s, nullptr);
  const rowtest::Key &A = w.oc[0], &B = w.oc[1], &C = w.oc[2], &X = w.oc[3];
  servicetest::LogLines log;
  auto ev = Make(w, true);
  // Nothing appended yet: the tip's height is the won height, its hash unknown.
  const common::Hash tip = w.s->tipHash();
  // Accepted is not the same as written: the call returns true, yet the file stays empty because
  // this hash has not been settled as won.
  EXPECT_TRUE(ev->noteOCSig(1, tip, A.id(), w.Sig(0, 1, tip)));
  EXPECT_TRUE(Lines(File()).empty());

  // Settling 100 moves the won height there. From then on heights 100 to 103 are accepted, while
  // 99 and 104 are refused even with a good signature.
  ev->settleEvidence(BlockAt(100));
  const common::Hash h100 = HashOf(BlockAt(100)), h101 = HashOf(BlockAt(101)),
                     lose = HashOf(BlockAt(101, 1));
  // The signature is made with key but handed in under the id of as. The two differ only in the
  // rows that expect a badoc refusal.
  struct Case {
    uint32_t h;
    common::Hash hash;
    const rowtest::Key* key;
    const rowtest::Key* as;
    bool want;
  };
  const std::vector<Case> cases = {
      {100, h100, &A, &A, true},  // written at once
      {100, lose, &B, &B, true},  // another block at the won height: dropped
      {101, h101, &A, &A, true},
      {101, h101, &A, &A, true},  // a repeat stays one candidate
      {101, h101, &B, &B, true},
      {101, lose, &C, &C, true},  // a loser's candidate
      {102, HashOf(BlockAt(102)), &A, &A, true},
      {103, HashOf(BlockAt(103)), &A, &A, true},
      {99, HashOf(BlockAt(99)), &A, &A, false},
      {104, HashOf(BlockAt(104)), &A, &A, false},
      {101, h101, &X, &X, false},                  // notcol, counted
      {104, HashOf(BlockAt(104)), &X, &X, false},  // notcol outside the window
      {101, h101, &C, &A, false},                  // badoc: A's DID, C's key
      {105, h101, &C, &A, false},                  // badoc outside the window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ev->noteOCSig(c.h, c.hash, c.as->id(), w.SigBy(*c.key, c.as->id(), c.h, c.hash)),
              c.want)
        << c.h;
  }
  // Of all the rows only A's at 100 is in the file. B's at 100 names a losing block, and the
  // candidates from 101 up wait for their height to be settled.
  EXPECT_EQ(Lines(File()), std::vector<std::string>{Line(100, h100, A.id(), w.Sig(0, 100, h100))});

  // This mark is what the settle of 101 reports as "signed for 1 centers".
  ev->noteSigned(101, "centre");
  ev->settleEvidence(BlockAt(101));
  // The settle writes the won block's candidates in any order.
  std::vector<std::string> lines = Lines(File());
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {Line(100, h100, A.id(), w.Sig(0, 100, h100)),
                                   Line(101, h101, A.id(), w.Sig(0, 101, h101)),
                                   Line(101, h101, B.id(), w.Sig(1, 101, h101))};
  std::sort(want.begin(), want.end());
  // Nothing from 102 or 103 appears, although those candidates were accepted: a settle writes only
  // its own height. A's repeated signature at 101 gives one line.
  EXPECT_EQ(lines, want);
  const std::string won = utils::Short(brova::HexEncode(h101));
  const std::string a = utils::Short(A.id()), b = utils::Short(B.id()), c = utils::Short(C.id());
  // A and B signed the won block, so 2 of the row's 3 OCs count and C is missing. C's signature
  // for the other block is the one loser. X and the false A at 101 make one refusal of each kind;
  // those at 104 and 105 are left out, being outside the window.
  EXPECT_TRUE(log.Has("_CELL_ H:101    center: 2/3 OCs signed won " + won + " (OCs " + a + " " +
                      b + "; missing " + c +
                      ") | losers 1 block(s), 1 sigs dropped | refused notcol 1 badoc 1 | as OC: "
                      "signed for 1 centers"))
      << log.All();
  // Settled heights keep nothing: a second settle of 101 finds no candidate, count or mark.
  ev->settleEvidence(BlockAt(101));
  // The row is still A, B and C, so the total stays 3 while all of them turn up as missing.
  EXPECT_TRUE(log.Has("_CELL_ H:101    center: 0/3 OCs signed won " + won + " (OCs none; missing " +
                      a + " " + b + " " + c +
                      ") | losers 0 block(s), 0 sigs dropped | refused notcol 0 badoc 0 | as OC: "
                      "signed for 0 centers"))
      << log.All();
  // The file must be readable and writable by its owner and closed to group and others; the
  // comparison is exact, so any further bit fails it.
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(OnlineEvidenceTest, ANodeWithoutARowRefusesUncounted) {
  CellWorld w(1, 0, /*withRow=*/false);
  ASSERT_NE(w.s, nullptr);
  servicetest::LogLines log;
  auto ev = Make(w, true);
  // Settling 7 first puts 8 inside the window, so the refusal below comes from the absent row and
  // not from the height.
  ev->settleEvidence(BlockAt(7));
  const common::Hash h8 = HashOf(BlockAt(8));
  EXPECT_FALSE(ev->noteOCSig(8, h8, w.oc[0].id(), w.Sig(0, 8, h8)));
  ev->noteSigned(8, "centre");
  ev->settleEvidence(BlockAt(8));
  // One signature was refused, yet notcol stays 0: without a row there is no column to be outside
  // of. The node's own mark from noteSigned is still counted.
  EXPECT_TRUE(log.Has("_CELL_ H:8      center: no column (not registered yet) | losers 0 "
                      "block(s), 0 sigs dropped | refused notcol 0 badoc 0 | as OC: signed for 1 "
                      "centers"))
      << log.All();
}

TEST_F(OnlineEvidenceTest, AClientFilesEveryGoodCoSignatureOncePerWonHeight) {
  CellWorld w(1, 1);
  ASSERT_NE(w.s, nullptr);
  auto ev = Make(w, false);
  const std::string a = w.oc[0].id();
  std::vector<std::string> want;
  // No settle is called here, so every expected line comes straight from noteOCSig. The call
  // returns true for a repeat as well, even when it writes nothing.
  for (uint32_t h : {50u, 49u, 50u, 51u, 50u}) {
    const common::Hash hash = HashOf(BlockAt(h));
    EXPECT_TRUE(ev->noteOCSig(h, hash, a, w.Sig(0, h, hash)));
  }
  // The second 50 is missing from the expected lines because 50 was still the highest height seen.
  // The last 50 is there again, since 51 came in between.
  for (uint32_t h : {50u, 49u, 51u, 50u}) {
    const common::Hash hash = HashOf(BlockAt(h));
    want.push_back(Line(h, hash, a, w.Sig(0, h, hash)));
  }
  EXPECT_EQ(Lines(File()), want);
  // Holds the writer to four fields with single spaces and lower-case hex; 64 digits are the 32
  // bytes of a hash.
  const std::regex shape("[0-9]+ [0-9a-f]{64} [0-9a-f]+ [0-9a-f]+");
  for (const std::string& l : Lines(File())) EXPECT_TRUE(std::regex_match(l, shape)) << l;

  // A new run deletes the last one's file before its first line.
  servicetest::LogLines log;
  // The new object starts with no memory of the heights above but finds their four lines in the
  // shared directory. The final check expects only the line for 60, so none of them may survive.
  auto next = Make(w, false);
  const common::Hash h60 = HashOf(BlockAt(60));
  EXPECT_TRUE(next->noteOCSig(60, h60, a, w.Sig(0, 60, h60)));
  EXPECT_TRUE(log.Has("_CELL_ started: evidence file of the last run deleted, a new period starts"));
  EXPECT_EQ(Lines(File()), std::vector<std::string>{Line(60, h60, a, w.Sig(0, 60, h60))});
}

TEST_F(OnlineEvidenceTest, TheReaderSkipsLinesOfAnotherShape) {
  const common::Hash h{1, 2, 3};
  const std::string hx = brova::HexEncode(h);
  std::string upper = hx;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string text = "5 " + hx + " oc1 0a0b\n" +      // kept
                           "5 " + hx + " oc1\n" +           // three fields
                           "5 " + hx.substr(2) + " oc2 0a\n" +  // a 31-byte hash
                           "5 " + hx + " oc3 0g\n" +        // bad hex
                           "5 " + hx + " oc4 0a0\n" +       // odd hex
                           "-5 " + hx + " oc5 0a\n" +       // not unsigned
                           "4294967296 " + hx + " oc6 0a\n" +  // above 32 bits
                           "6\t" + upper + "  oc7 FF\n" +   // either case, any white space
                           "4 " + hx + " oc8 0a\n" + "9 " + hx + " oc9 0a";  // outside 5..6
  // Both bounds belong to the range: 5 and 6 are kept, 4 and 9 are dropped.
  const blockchain::EvidenceByHeight got = service::parseEvidence(text, 5, 6);
  ASSERT_EQ(got.size(), 2u);
  // Three more lines at height 5 are malformed, and a size of one shows they were skipped whole,
  // not stored with damaged fields.
  ASSERT_EQ(got.at(5).size(), 1u);
  EXPECT_EQ(got.at(5)[0].OC, "oc1");
  EXPECT_EQ(got.at(5)[0].Hash, h);
  EXPECT_EQ(got.at(5)[0].Sig, (brova::Bytes{0x0a, 0x0b}));
  EXPECT_EQ(got.at(6)[0].OC, "oc7");
  EXPECT_EQ(got.at(6)[0].Sig, brova::Bytes{0xff});
  // A line past the limit ends the reading.
  const std::string longLine = "7 " + hx + " oc " + std::string(70000, 'a') + "\n";
  // The long signature is valid hex of even length, so only its length can stop it. Skipping just
  // that line would give two heights and accepting it three; one means that the line for 6 was
  // never reached.
  EXPECT_EQ(service::parseEvidence("5 " + hx + " a 0a\n" + longLine + "6 " + hx + " b 0a\n", 0, 9)
                .size(),
            1u);
}

TEST_F(OnlineEvidenceTest, RunSigsAggregatesTheChainsBlocksCoSignatures) {
  CellWorld w(2, 2);
  ASSERT_NE(w.s, nullptr);
  while (w.s->tipH() < 12) ASSERT_TRUE(w.s->writeBlockToDisk(servicetest::NextBlock(*w.s)));
  auto ev = Make(w, true);
  const std::string a = w.oc[0].id();
  // Hashes come from the blocks really on the chain, because runSigs compares the evidence with
  // them; BlockAt would give other blocks.
  const auto at = [&](uint32_t h) { return HashOf(blockchain::Read_Height(*w.s->chain, h)); };
  blockchain::EvidenceByHeight good, bad;
  for (uint32_t h = 10; h <= 12; ++h) {
    good[h].push_back({a, at(h), w.Sig(0, h, at(h))});
    // At 11 A correctly signs a different block. The signature itself is good, so the failure
    // below must come from the hash not matching the chain.
    const common::Hash other = h == 11 ? HashOf(BlockAt(11, 5)) : at(h);
    bad[h].push_back({a, other, w.Sig(0, h, other)});
  }
  // Both ends count: this run claims the three heights 10, 11 and 12 for A.
  const std::vector<blockchain::CellRun> runs = {{a, 10, 12}};
  auto agg = ev->runSigs(runs, good);
  ASSERT_TRUE(agg) << agg.error().Message();
  // The check returns an error when it has one, so a false result means that the chain accepts the
  // aggregate for exactly these runs.
  EXPECT_FALSE(blockchain::CellSigCheck(*w.s->chain, w.me(), runs, *agg));
  auto miss = ev->runSigs(runs, bad);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "no signature of " + a.substr(0, 8) + " at H_11");
  auto off = ev->runSigs({{a, 12, 13}}, good);
  ASSERT_FALSE(off);
  // There is no evidence for 13 either, but the error names the chain: the missing block is
  // reported ahead of the missing signature.
  EXPECT_EQ(off.error().Message(), "H_13 not on the chain");
  // No runs is a valid request and gives an empty signature, not an error.
  auto none = ev->runSigs({}, good);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The claim line reads the same chain: 10..12 co-signed, 13 not on it.
  servicetest::LogLines log;
  blockchain::ClaimWork work;
  work.Center = 3;
  // The cast to a reference throws if the service carries another kind of evidence object, so the
  // test can't go on with the wrong one.
  dynamic_cast<service::NodeEvidence&>(*w.s->evidence).logCellClaim(10, 13, &work, good);
  EXPECT_TRUE(log.Has("_CELL_ claim H_10..H_13: center online 3/4 → paid for 3 heights | OC " +
                      utils::Short(a) + " 3/3 not paid"))
      << log.All();
}

TEST_F(OnlineEvidenceTest, PruningKeepsTheValidLinesAboveThePaidHeight) {
  CellWorld w(1, 1);
  ASSERT_NE(w.s, nullptr);
  auto& node = dynamic_cast<service::NodeEvidence&>(*w.s->evidence);
  // This has to come before the files are filled by hand; otherwise pruneEvidence would be the
  // first use and the lines under test would be gone.
  node.noteSigned(1, "load");  // the run's first use, which clears the file
  const std::string dir = w.home.state();
  {
    // The inner scope ends the writer's life before the node prunes the same file.
    service::AubiFile f(dir + "/aubi.col", false);
    for (uint32_t h : {5u, 6u, 7u}) f.append({h, 1, {}});
  }
  const common::Hash hash{9};
  // The unnamed stream is flushed and closed at the end of this statement, so the lines are on
  // disk when pruning reads them.
  std::ofstream(dir + "/evidence.txt")
      << Line(7, hash, "c", {1}) << "\n" << "junk\n" << Line(5, hash, "a", {1}) << "\n"
      << Line(6, hash, "b", {1}) << "\n" << Line(7, hash, "d", {2}) << "\n";
  // The paid height itself goes too: with 6, the lines at 5 and 6 and the junk are dropped, and
  // both lines at 7 stay in their old order.
  node.pruneEvidence(6);
  EXPECT_EQ(Lines(dir + "/evidence.txt"),
            (std::vector<std::string>{Line(7, hash, "c", {1}), Line(7, hash, "d", {2})}));
  ASSERT_EQ(node.firstSeen().aubiRead().size(), 1u);
  EXPECT_EQ(node.firstSeen().aubiRead()[0].H, 7u);
  // With 7 paid nothing is left, and both files are removed instead of being left empty.
  node.pruneEvidence(7);
  EXPECT_FALSE(std::filesystem::exists(dir + "/evidence.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/aubi.col"));
}

}  // namespace
