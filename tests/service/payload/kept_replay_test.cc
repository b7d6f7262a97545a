// The replay of kept popped records into a payload, on a real service whose chain registers
// four payers, with the ledger's own replay filter: the limits of a combination, the records
// judged out (on the chain, placed, twice, refused by the bank) and what they leave in the
// evidence file and the log, the references and hist of the payload; and a client node, which
// keeps nothing and touches no file.
#include "service/payload/kept_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/payload/packing.h"
#include "service/service_test_util.h"
#include "service/sync/node_fork_judgement.h"
#include "testing/log_capture.h"

namespace {

using blockchain::Attr;
using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Node;
using blockchain::Payload;
using blockchain::ReplayPos;
using blockchain::ReplayRef;
using blockchain::TX;
using blockchain::handletest::DID;
using service::KeptStore;

// Gives a hash whose bytes all equal b, so hashes made from different values of b differ, and a
// mix-up shows at once in a failure message.
common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// Two calls with the same arguments give equal records and therefore equal hashes. The cases rely
// on this: Pay(3, DID(4), 9) is built once for the popped block and again for the accepted one,
// and expected payloads are built the same way.
TX Pay(int from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = DID(from);
  tx.To = to;
  tx.Balance = amount;
  return tx;
}

// A name record is a TX with Name set and To left empty; it carries exactly kNameFee as its
// amount.
TX Name(int from, const std::string& name) {
  TX tx;
  tx.From = DID(from);
  tx.Name = name;
  tx.Balance = blockchain::kNameFee;
  return tx;
}

// A popped block at h with these records.
BlockPtr Popped(uint32_t h, std::vector<Node> rows, std::vector<TX> txs, std::vector<TX> names = {},
                std::vector<ReplayRef> replay = {}) {
  // Each header field is fixed or comes from h, so the same call builds the same block again. All
  // these blocks share one PrevHash and do not link to each other, which is enough here because no
  // case anchors the store.
  auto b = std::make_shared<Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  // The height is widened before multiplying: in 32 bits the product would wrap from height 542363
  // on.
  b->Header->Timestamp = int64_t{h} * 7919;
  b->Header->PrevHash = Filled(0xEE);
  b->Payload = std::make_shared<Payload>();
  b->Payload->Height = h - 1;
  // Nodes and Attrs run in parallel, so each row pushed needs its attribute pushed with it.
  for (Node& n : rows) {
    b->Payload->Nodes.push_back(std::move(n));
    b->Payload->Attrs.push_back(Attr::REGISTRATION);
  }
  b->Payload->TXs = std::move(txs);
  b->Payload->Names = std::move(names);
  b->Payload->Replay = std::move(replay);
  return b;
}

// n transfers in the order a landed block holds them: by payer, then by hash.
std::vector<TX> Many(int n, int salt) {
  // Payers cycle through the four registered nodes and each pays the next one: i = 0 is 1 to 2, i
  // = 3 is 4 to 1, so nobody pays itself. The salt keeps the amounts of two batches apart: 3000
  // records with salt 1 carry 10001 to 13000, with salt 2 they carry 20001 to 23000, so no two
  // records are equal.
  std::vector<TX> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Pay(1 + i % 4, DID(1 + (i + 1) % 4), 1 + i + salt * 10000));
  }
  // The replay references count positions in this order. The hash breaks ties within one payer,
  // which makes the order independent of how the records were generated.
  std::sort(out.begin(), out.end(), [](const TX& a, const TX& b) {
    if (a.From != b.From) return a.From < b.From;
    return blockchain::BlockHash(a) < blockchain::BlockHash(b);
  });
  return out;
}

// Records are compared through their JSON text, which covers the encoded fields in one comparison
// and prints readably when a check fails.
template <class T>
std::string J(const T& v) {
  return brova::json::Encode(v);
}

// Keeps the order of the log, so back() is the newest tagged line, whatever other parts of the
// service logged after it.
std::vector<std::string> Tagged(testutil::Capture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.At()) {
    if (l.starts_with("_KEPT_")) out.push_back(l);
  }
  return out;
}

// A file that does not exist gives an empty list, so callers check the size or use at() before
// reading a line.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A real service with a short chain, shared by all the cases. Members are destroyed in reverse
// order, so the service goes before the keys and the home directory it was built on.
class Replay : public testing::Test {
 public:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, true);
    ASSERT_TRUE(s_);
    std::vector<std::pair<Node, Attr>> rows;
    // Nodes 1 to 4 become known to the ledger here. A payer outside that range, such as DID(42)
    // further down, is refused by the bank.
    for (int i = 1; i <= 4; ++i) rows.emplace_back(blockchain::handletest::Row(DID(i), 1), Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    // This transfer really lands on the chain. It is remembered so that a case can pop the same
    // record again and see it judged out by its hash.
    landed_ = Pay(1, DID(2), 77);
    BlockPtr b = blockchain::handletest::MakeBlock(*s_->Latest(), {});
    b->Payload->TXs.push_back(landed_);
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b));
    // One more block on top leaves the landed transfer below the tip, not in the latest block.
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    auto fork = std::dynamic_pointer_cast<service::NodeForkJudgement>(s_->fork);
    ASSERT_TRUE(fork);
    // The pointer leads into the fork object that s_ holds, so it is good as long as s_ keeps that
    // object.
    kept_ = &fork->kept();
  }

  uint32_t Tip() const { return s_->GetLatestBlockHeight(); }
  // What every node checks first of a payload with replay references: its sections in their
  // order per replay group, and the references against its hist ("" when both pass).
  std::string Checks(const Payload& p) const {
    // Returns the first error text found, so a failed comparison with "" prints the reason itself.
    // The sections are judged before the references.
    if (brova::Error err = blockchain::Sections(&p, blockchain::Requester(*s_->chain))) {
      return err.Message();
    }
    return blockchain::ReplayCheck(&p).Message();
  }
  std::optional<Payload> Run() { return s_->fork->replayChunkPayload(s_->Latest()); }
  // Builds the expected log line from the current tip: with the tip at 10 it names block H_13. No
  // case appends a block, so the tip is the same before and after Run().
  std::string WriteLine(const std::string& chunks, int rows, int txs, int names, int after) {
    return brova::Sprintf(
        "_KEPT_ H:%d writing %s (%d rows, %d TXs, %d names) into block H_%d — "
        "sequence-preserving combination (%d chunks after)",
        Tip(), chunks, rows, txs, names, Tip() + 3, after);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<service::Service> s_;
  KeptStore* kept_ = nullptr;
  TX landed_;
};

// The store is passed on its own because kept_ points to the one inside the fixture's service;
// both arguments act on the same state.
struct Case {
  std::string what;
  std::function<void(Replay&, KeptStore&, testutil::Capture&)> run;
};

// The cases run one after another on one chain: each starts from an empty store.
TEST_F(Replay, Cases) {
  const std::vector<Case> cases = {
      {"an empty store gives none, logs nothing and deletes both files",
       [](Replay& t, KeptStore&, testutil::Capture& log) {
         // Both files get some content first, so that their absence afterwards shows a deletion
         // and not merely that nothing was written.
         std::ofstream(KeptStore::keptPath()) << "{}";
         std::ofstream(KeptStore::keptJournalPath()) << "{}\n";
         EXPECT_FALSE(t.Run());
         EXPECT_TRUE(Tagged(log).empty());
         EXPECT_FALSE(std::filesystem::exists(KeptStore::keptPath()));
         EXPECT_FALSE(std::filesystem::exists(KeptStore::keptJournalPath()));
       }},
      {"a single chunk of 5000 records is taken whole",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // The size of one chunk does not stop it from being written: 5000 records go out together
         // here, while in the next case 3000 and 3000 are not joined.
         k.notePopped(Popped(50, {}, Many(5000, 1)));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(p->TXs.size(), 5000u);
         ASSERT_EQ(p->Replay.size(), 5000u);
         // Index counts within the payload's section and Ord within the popped block. With one
         // chunk that holds transfers only, the two run alike from 0 to 4999.
         EXPECT_EQ(p->Replay[4999].Index, 4999u);
         EXPECT_EQ(p->Replay[4999].Pos.Ord, 4999u);
         EXPECT_EQ(t.Checks(*p), "");
         EXPECT_EQ(Tagged(log).back(), t.WriteLine("1 popped chunk(s) H_50", 0, 5000, 0, 0));
         // Written, not dropped: it goes once a block places what was written.
         EXPECT_EQ(k.view().chunks.at(0).Want.size(), 5000u);
       }},
      {"of two chunks of 3000 records the second waits",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // Different salts make the two batches differ in every record, so the second chunk waits
         // because of the size and not because of duplicates.
         k.notePopped(Popped(50, {}, Many(3000, 1)));
         k.notePopped(Popped(51, {}, Many(3000, 2)));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(p->TXs.size(), 3000u);
         EXPECT_EQ(J(p->TXs.front()), J(Many(3000, 1).front()));
         EXPECT_EQ(Tagged(log).back(), t.WriteLine("1 popped chunk(s) H_50", 0, 3000, 0, 1));
         // The organizer's packing is the same payload: the first chunk again, whole.
         std::optional<Payload> packed = service::packOrganize(*t.s_, t.s_->Latest());
         ASSERT_TRUE(packed);
         EXPECT_EQ(J(*packed), J(*p));
       }},
      {"two chunks with a row of one node: the first only",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // Both chunks carry a row of DID(9), and one payload takes just one of them. The second
         // chunk waits as a whole, so its transfer of 6 stays behind too, although nothing is
         // wrong with that record itself.
         k.notePopped(Popped(50, {blockchain::handletest::Row(DID(9), 49)}, {Pay(1, DID(3), 5)}));
         k.notePopped(Popped(51, {blockchain::handletest::Row(DID(9), 50)}, {Pay(2, DID(3), 6)}));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         ASSERT_EQ(p->Nodes.size(), 1u);
         // The registration height tells which of the two rows was taken: 49 is the one from the
         // lower chunk.
         EXPECT_EQ(p->Nodes[0].RegHeight, 49u);
         EXPECT_EQ(t.Checks(*p), "");
         EXPECT_EQ(p->Attrs, std::vector<Attr>{Attr::REGISTRATION});
         EXPECT_EQ(Tagged(log).back(), t.WriteLine("1 popped chunk(s) H_50", 1, 1, 0, 1));
       }},
      {"a chunk with a name ends the combination",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // Three chunks show both sides of the rule: 49 has no name and is joined with 50, then
         // the name in 50 closes the payload and 51 waits. That makes two transfers and one name,
         // with one chunk after.
         k.notePopped(Popped(49, {}, {Pay(4, DID(1), 8)}));
         k.notePopped(Popped(50, {}, {Pay(1, DID(3), 5)}, {Name(2, "zed")}));
         k.notePopped(Popped(51, {}, {Pay(2, DID(3), 6)}));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(p->TXs.size(), 2u);
         ASSERT_EQ(p->Names.size(), 1u);
         EXPECT_EQ(p->Replay.back().Kind, blockchain::kReplayName);
         EXPECT_EQ(t.Checks(*p), "");
         // Ord runs on across the sections of the popped block: the transfer of H_50 is 0 and the
         // name is 1. The hash is taken from the result, so only height and position are really
         // checked here.
         EXPECT_EQ(J(p->Replay.back().Pos), J(ReplayPos{50, 1, p->Replay.back().Pos.Hash}));
         EXPECT_EQ(Tagged(log).back(), t.WriteLine("2 popped chunk(s) H_49 H_50", 0, 2, 1, 1));
       }},
      {"records on the chain or placed are not written; their chunk is accounted for",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         const BlockPtr b = Popped(50, {}, {t.landed_, Pay(3, DID(4), 9)});
         k.notePopped(b);
         // The second record has no earlier origin, so its position is H_50#1.
         const ReplayPos placed = service::chunkRefs(k.view().chunks[0])[1].Pos;
         // Block 60 places one of the chunk's two records. That does not cover the chunk, so it
         // stays in the store and the replay has to judge both records.
         k.noteAccepted(Popped(60, {}, {Pay(3, DID(4), 9)}, {}, {ReplayRef{1, 0, placed}}));
         EXPECT_FALSE(t.Run());
         EXPECT_TRUE(k.view().chunks.empty());
         const std::vector<std::string> ev = Lines(KeptStore::keptOmitPath());
         // There is one evidence line for each record left out, in the order of the chunk.
         ASSERT_EQ(ev.size(), 2u);
         auto why = [&](size_t i) {
           // A line that does not decode becomes a default keptOmit, so the comparison below fails
           // and the test goes on.
           return brova::json::Decode<service::keptOmit>(ev[i]).value_or(service::keptOmit{}).Why;
         };
         EXPECT_EQ(why(0), "its hash already landed on the chain (hash(MSG) dedups)");
         EXPECT_EQ(why(1), "its origin H_50#1 is already on the chain");
         EXPECT_EQ(Tagged(log).back(),
                   brova::Sprintf("_KEPT_ H:%d chunk from H_50 fully accounted without a write: 2 "
                                  "record(s) refused/on chain",
                                  t.Tip()));
         // A placement is kept, so the store's files stay.
         EXPECT_TRUE(std::filesystem::exists(KeptStore::keptJournalPath()));
       }},
      {"a chunk whose every record the bank refuses is dropped and the next one written",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // DID(42) was not registered in SetUp, so the only record of this chunk cannot be paid
         // and the chunk has nothing left to write.
         k.notePopped(Popped(48, {}, {Pay(42, DID(1), 5)}));
         k.notePopped(Popped(49, {}, {Pay(1, DID(3), 5)}));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(J(p->TXs), J(std::vector<TX>{Pay(1, DID(3), 5)}));
         const std::vector<std::string> lines = Tagged(log);
         ASSERT_GE(lines.size(), 3u);
         // Lines are counted from the end because each notePopped above logged a line of its own
         // first.
         EXPECT_EQ(lines[lines.size() - 3],
                   brova::Sprintf("_KEPT_ H:%d chunk from H_48 fully accounted without a write: 1 "
                                  "record(s) refused/on chain",
                                  t.Tip()));
         // Only the beginning is compared; what follows is the bank's own wording. The payer
         // appears as the first eight characters of its ID.
         EXPECT_TRUE(lines[lines.size() - 2].starts_with(
             brova::Sprintf("_KEPT_ H:%d write-back from H_48: 1 record(s) not written: TX by "
                            "%.8s: the bank refuses it: ",
                            t.Tip(), DID(42))))
             << lines[lines.size() - 2];
         EXPECT_EQ(lines.back(), t.WriteLine("1 popped chunk(s) H_49", 0, 1, 0, 0));
         const auto ev = brova::json::Decode<service::keptOmit>(Lines(KeptStore::keptOmitPath()).at(0));
         ASSERT_TRUE(ev);
         EXPECT_TRUE(ev->Why.starts_with("the bank refuses it: ")) << ev->Why;
         EXPECT_EQ(ev->Kind, "tx");
       }},
      {"one origin in two chunks is written once and keeps its first origin",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // Both positions lie in block 30, as if the records had been popped and written back
         // before. The references below carry them into the chunks of 50 and 51.
         const ReplayPos origin{30, 0, Filled(0xA1)};
         const ReplayPos next{30, 1, Filled(0xA1)};
         k.notePopped(Popped(50, {}, {Pay(1, DID(3), 5)}, {}, {ReplayRef{1, 0, origin}}));
         k.notePopped(Popped(51, {}, {Pay(1, DID(3), 5), Pay(2, DID(4), 6)}, {},
                             {ReplayRef{1, 0, origin}, ReplayRef{1, 1, next}}));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(J(p->TXs), J(std::vector<TX>{Pay(1, DID(3), 5), Pay(2, DID(4), 6)}));
         // The two chunks hold three records, but one origin occurs twice, so two are written.
         ASSERT_EQ(p->Replay.size(), 2u);
         EXPECT_EQ(J(p->Replay[0].Pos), J(origin));
         EXPECT_EQ(J(p->Replay[1].Pos), J(next));
         // Both origins come from the same block, so one pinned hash for height 30 serves them
         // both.
         EXPECT_EQ(p->Hist, (std::map<uint32_t, common::Hash>{{30, Filled(0xA1)}}));
         EXPECT_EQ(t.Checks(*p), "");
         // The refusal is searched for in the whole log, since the line about the written payload
         // comes after it.
         const std::vector<std::string> lines = Tagged(log);
         EXPECT_NE(std::find(lines.begin(), lines.end(),
                             brova::Sprintf("_KEPT_ H:%d write-back from H_51: 1 record(s) not "
                                            "written: TX by %.8s: the same origin H_30#0 twice in "
                                            "the payload (evidence: %s)",
                                            t.Tip(), DID(1), KeptStore::keptOmitPath())),
                   lines.end());
         // H_51 still counts as written, because its second record went out even though its first
         // was a repeat.
         EXPECT_EQ(lines.back(), t.WriteLine("2 popped chunk(s) H_50 H_51", 0, 2, 0, 0));
       }},
      {"an origin height pinned to two block hashes: the second chunk waits",
       [](Replay& t, KeptStore& k, testutil::Capture& log) {
         // Hist holds one hash per height. These origins need 0xA1 and 0xB2 for height 30, so they
         // cannot share a payload; the second chunk is put off and not refused.
         k.notePopped(Popped(50, {}, {Pay(1, DID(3), 5)}, {}, {ReplayRef{1, 0, {30, 0, Filled(0xA1)}}}));
         k.notePopped(Popped(51, {}, {Pay(2, DID(4), 6)}, {}, {ReplayRef{1, 0, {30, 1, Filled(0xB2)}}}));
         std::optional<Payload> p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(J(p->TXs), J(std::vector<TX>{Pay(1, DID(3), 5)}));
         EXPECT_EQ(p->Hist, (std::map<uint32_t, common::Hash>{{30, Filled(0xA1)}}));
         EXPECT_EQ(t.Checks(*p), "");
         EXPECT_EQ(Tagged(log).back(), t.WriteLine("1 popped chunk(s) H_50", 0, 1, 0, 1));
         // Once the first has landed, the second goes.
         k.noteAccepted(Popped(70, {}, {Pay(1, DID(3), 5)}, {}, p->Replay));
         // Accepting the references of the first payload covered chunk 50, which leaves the store.
         // Height 30 can now be pinned to 0xB2.
         p = t.Run();
         ASSERT_TRUE(p);
         EXPECT_EQ(J(p->TXs), J(std::vector<TX>{Pay(2, DID(4), 6)}));
         EXPECT_EQ(p->Hist, (std::map<uint32_t, common::Hash>{{30, Filled(0xB2)}}));
       }},
  };
  // A failed ASSERT inside a case ends that lambda only, so the remaining cases still run, each
  // after its own reset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Each case starts from an empty store with no placement and no evidence.
      auto lock = kept_->lock();
      // The chunks are copied out first, because dropping one changes the set that is being
      // walked.
      for (const service::keptChunk& ch : [&] {
             std::vector<service::keptChunk> out;
             for (const auto& p : kept_->keptSortedLocked()) out.push_back(*p);
             return out;
           }()) {
        kept_->keptDropLocked(ch.key());
      }
      kept_->idsLockedMut().clear();
      // Saving under the same lock brings the files in line with the emptied store, so nothing of
      // the previous case stays on disk.
      kept_->keptSave();
    }
    std::filesystem::remove(KeptStore::keptOmitPath());
    // The capture starts after the reset, so a case sees only what it caused itself.
    testutil::Capture log(5);
    c.run(*this, *kept_, log);
  }
}

// A client keeps no chain database: nothing is kept, nothing replayed, no file touched.
TEST(KeptClient, KeepsNothingAndTouchesNoFile) {
  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<service::Service> s = servicetest::BuildQuiet(keys, false);
  ASSERT_TRUE(s);
  // The files are written after the service was built, so the checks below are about the three
  // calls and not about the start. The snapshot holds one placement, which a store that loaded and
  // saved it could change.
  const std::string snap = R"({"v":3,"seq":1,"items":null,"ids":{"1:0:00":4}})";
  std::ofstream(KeptStore::keptPath()) << snap;
  std::ofstream(KeptStore::keptJournalPath()) << "{}\n";
  const BlockPtr b = Popped(5, {}, {Pay(1, DID(2), 3)}, {}, {ReplayRef{1, 0, ReplayPos{2, 0, {}}}});
  s->fork->notePopped(b);
  s->fork->noteAccepted(b);
  EXPECT_FALSE(s->fork->replayChunkPayload(b));
  auto read = [](const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  // Whole contents are compared, so even a rewrite with the same meaning but other bytes would
  // show.
  EXPECT_EQ(read(KeptStore::keptPath()), snap);
  EXPECT_EQ(read(KeptStore::keptJournalPath()), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(KeptStore::keptOmitPath()));
}

}  // namespace
