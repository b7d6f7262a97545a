// The store of kept popped records over real files in a temporary home: what a popped and an
// accepted block change, the journal and its snapshot, the reload after a restart, the anchor
// at start, the bound on placements, and the files as jq and stat see them.
#include "service/payload/kept_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "testing/log_capture.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Node;
using blockchain::Payload;
using blockchain::ReplayPos;
using blockchain::ReplayRef;
using blockchain::TX;
using service::KeptStore;

// Blocks and origins get recognisable hashes this way: 0xEE is the default previous hash of a
// block, 0x11 the default hash of an origin.
common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// An active block at h carrying rows, transactions and names, with a replay list.
BlockPtr Blk(uint32_t h, int rows, int txs, int names, std::vector<ReplayRef> replay = {},
             common::Hash prev = Filled(0xEE), uint32_t salt = 0) {
  // The block depends on the arguments alone, so a second call with the same ones gives the same
  // hash. Cases use this to find a chunk again without keeping the block.
  auto b = std::make_shared<Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = int64_t{h} * 1000 + salt;
  b->Header->PrevHash = prev;
  b->Payload = std::make_shared<Payload>();
  b->Payload->Height = h - 1;
  for (int i = 0; i < rows; ++i) {
    Node n;
    // Height and index are part of each ID, recipient and name, so records of blocks at different
    // heights do not collide.
    n.ID = brova::Sprintf("row-%d-%d", h, i);
    b->Payload->Nodes.push_back(n);
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  for (int i = 0; i < txs; ++i) {
    TX tx;
    tx.From = "payer";
    tx.To = brova::Sprintf("to-%d-%d", h, i);
    tx.Balance = 100 + i;
    b->Payload->TXs.push_back(tx);
  }
  for (int i = 0; i < names; ++i) {
    TX tx;
    tx.From = "payer";
    tx.Name = brova::Sprintf("name-%d-%d", h, i);
    b->Payload->Names.push_back(tx);
  }
  b->Payload->Replay = std::move(replay);
  return b;
}

// This is the form in which the store keeps a block's hash, so it can be compared with Hash, Prev
// and the values of hist directly.
std::string HashOf(const BlockPtr& b) { return service::hashText(blockchain::BlockHash(b->Head())); }

// The first two numbers say where the record lies in the block that carries it, the next two where
// it was first popped from. Mixing up index and ord still compiles.
ReplayRef Ref(uint32_t kind, uint32_t index, uint32_t from, uint32_t ord, uint8_t hash = 0x11) {
  return ReplayRef{kind, index, ReplayPos{from, ord, Filled(hash)}};
}

// Reads the bytes as they are, so a comparison also notices changed white space. A missing file
// reads as empty.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Picks out the store's own lines in their order; a case that expects silence checks that this
// list is empty.
std::vector<std::string> Tagged(testutil::Capture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.At()) {
    if (l.starts_with("_KEPT_")) out.push_back(l);
  }
  return out;
}

// The store as text, for comparing a reloaded one with the one that wrote it.
std::string Text(const KeptStore::View& v) {
  // The sequence number is part of the text, so a reload that restored the chunks but lost the
  // numbering would fail the comparison too.
  std::string out = brova::Sprintf("seq %d\n", v.seq);
  for (const service::keptChunk& c : v.chunks) out += brova::json::Encode(c) + "\n";
  for (const auto& [h, hash] : v.hist) out += brova::Sprintf("hist %d %s\n", h, hash);
  for (const auto& [k, h] : v.ids) out += brova::Sprintf("id %s %d\n", k, h);
  return out;
}

// The order of the members matters: the temporary home must exist before the store uses its paths,
// and the clock before the store that is given it. On the way out the store goes before both.
struct World {
  blockchain::handletest::TempHome home;
  brova::TestClock clock;
  std::unique_ptr<KeptStore> store = std::make_unique<KeptStore>(clock);
  testutil::Capture log{5};

  std::string snap() const { return KeptStore::keptPath(); }
  std::string journal() const { return KeptStore::keptJournalPath(); }
  // A new process on the same files.
  void restart() {
    // Nothing but the files carries over from the old store to the new one. The log capture stays
    // the same, so messages from before and after the restart end up in one list.
    store = std::make_unique<KeptStore>(clock);
    store->keptLoad();
  }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }
};

struct Case {
  std::string what;
  std::function<void(World&)> run;
};

// Every case gets a World of its own, with an empty home and a clock at its start, so the cases do
// not depend on their order.
TEST(KeptStore, Cases) {
  const std::vector<Case> cases = {
      {"a popped block with only a replay list, or none, keeps nothing",
       [](World& w) {
         w.store->keptLoad();
         // A replay list only says where records came from. Without rows, transfers or names there
         // is nothing to write back, so no chunk is made.
         w.store->notePopped(Blk(5, 0, 0, 0, {Ref(1, 0, 2, 0)}));
         auto bare = Blk(6, 0, 0, 0);
         // A block without a payload and a null block must both pass through quietly, without even
         // creating the journal.
         bare->Payload.reset();
         w.store->notePopped(bare);
         w.store->notePopped(nullptr);
         EXPECT_TRUE(w.store->view().chunks.empty());
         EXPECT_FALSE(w.exists(w.journal()));
         EXPECT_TRUE(Tagged(w.log).empty());
       }},
      {"one block popped twice is one chunk, journaled and logged once",
       [](World& w) {
         w.store->keptLoad();
         const BlockPtr b = Blk(7, 2, 1, 0);
         w.store->notePopped(b);
         // A chunk is known by its height and block hash. The second call finds it already there,
         // so it neither takes a new number nor writes a line.
         w.store->notePopped(b);
         const KeptStore::View v = w.store->view();
         ASSERT_EQ(v.chunks.size(), 1u);
         EXPECT_EQ(v.chunks[0].Seq, 1u);
         EXPECT_EQ(v.chunks[0].Hash, HashOf(b));
         EXPECT_EQ(v.chunks[0].Prev, service::hashText(Filled(0xEE)));
         EXPECT_EQ(v.hist.at(7), HashOf(b));
         EXPECT_EQ(Lines(w.journal()).size(), 1u);
         EXPECT_EQ(Tagged(w.log), std::vector<std::string>{
             "_KEPT_ H:7 popped: chunk saved (2 rows, 1 TXs, 0 names; 1 chunks pending)"});
       }},
      {"a popped block that carried replayed records unplaces them at its height only",
       [](World& w) {
         w.store->keptLoad();
         const ReplayRef here = Ref(1, 0, 3, 4);
         const ReplayRef there = Ref(1, 1, 3, 5);
         // The two origins are placed at different heights, 9 and 10, so that popping block 10 can
         // be seen to undo just one of them.
         w.store->noteAccepted(Blk(9, 0, 0, 0, {there}));
         w.store->noteAccepted(Blk(10, 0, 2, 0, {here}));
         ASSERT_EQ(w.store->view().ids.size(), 2u);
         // The popped block lists both origins, but only the one placed at 10 is released; the
         // other still stands in block 9. The third transfer has no reference.
         w.store->notePopped(Blk(10, 0, 3, 0, {here, there}));
         const KeptStore::View v = w.store->view();
         EXPECT_FALSE(v.ids.contains(service::identKey(here.Pos)));
         EXPECT_EQ(v.ids.at(service::identKey(there.Pos)), 9u);
         const auto rec = brova::json::Decode<service::keptRec>(Lines(w.journal()).back());
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->Unplace, std::vector<std::string>{service::identKey(here.Pos)});
         ASSERT_EQ(rec->Items.size(), 1u);
         // The popped record keeps its first origin.
         EXPECT_EQ(service::chunkRefs(rec->Items[0])[0].Pos.FromH, 3u);
         // With two references for three transfers, the last one was new in block 10, so its
         // origin is its own place: height 10, position 2.
         EXPECT_EQ(service::chunkRefs(rec->Items[0])[2].Pos.FromH, 10u);
         EXPECT_EQ(service::chunkRefs(rec->Items[0])[2].Pos.Ord, 2u);
       }},
      {"an accepted block covering two chunks' wanted keys drops both",
       [](World& w) {
         w.store->keptLoad();
         // The view is ordered by height, so chunks[0] is the one from 20, with a row and a
         // transfer, and chunks[1] the one from 21, with two transfers.
         w.store->notePopped(Blk(20, 1, 1, 0));
         w.store->notePopped(Blk(21, 0, 2, 0));
         w.store->notePopped(Blk(22, 0, 1, 0));
         const KeptStore::View v = w.store->view();
         // 20 wants one of its records only (as a write-back left it); 21 has no Want and is
         // judged on all of its records.
         std::vector<ReplayRef> r20 = service::chunkRefs(v.chunks[0]);
         std::vector<ReplayRef> r21 = service::chunkRefs(v.chunks[1]);
         {
           // The Locked methods need this lock held. The braces give it back before noteAccepted
           // is called.
           auto lock = w.store->lock();
           w.store->keptFindLocked(v.chunks[0].key())->Want = {service::identKey(r20[1].Pos)};
         }
         // One record of 21 alone drops nothing.
         w.store->noteAccepted(Blk(30, 0, 0, 0, {ReplayRef{1, 0, r21[0].Pos}}));
         EXPECT_EQ(w.store->view().chunks.size(), 3u);
         // For chunk 20 the transfer alone is enough, since its row is not in Want. Chunk 21 needs
         // both of its transfers. One accepted block thus drops two chunks and places three
         // origins.
         w.store->noteAccepted(Blk(31, 0, 0, 0,
                                   {ReplayRef{1, 0, r20[1].Pos}, ReplayRef{1, 1, r21[0].Pos},
                                    ReplayRef{1, 2, r21[1].Pos}}));
         const KeptStore::View after = w.store->view();
         ASSERT_EQ(after.chunks.size(), 1u);
         EXPECT_EQ(after.chunks[0].FromH, 22u);
         EXPECT_EQ(Tagged(w.log).back(),
                   "_KEPT_ H:31 accepted: 2 chunk(s) written again and now on chain (1 left)");
         const auto rec = brova::json::Decode<service::keptRec>(Lines(w.journal()).back());
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->Drop.size(), 2u);
         EXPECT_EQ(rec->Place.size(), 3u);
         // The restart rebuilds the store from the journal. Want was changed in memory only, but
         // its chunk has been dropped by now, so the two texts still agree.
         w.restart();
         EXPECT_EQ(Text(w.store->view()), Text(after));
       }},
      {"the 4096th journal line writes the snapshot and empties the journal",
       [](World& w) {
         w.store->keptLoad();
         // One pop is one journal line, so this stops a single line short of the snapshot.
         for (uint32_t h = 1; h <= 4095; ++h) w.store->notePopped(Blk(h, 0, 1, 0));
         EXPECT_FALSE(w.exists(w.snap()));
         EXPECT_EQ(Lines(w.journal()).size(), 4095u);
         // An accepted block counts towards the same limit as a popped one. Its origin names
         // height 1 but another hash than the kept block's, so no chunk is dropped.
         w.store->noteAccepted(Blk(5000, 0, 0, 0, {Ref(1, 0, 1, 0, 0)}));
         ASSERT_TRUE(w.exists(w.snap()));
         EXPECT_EQ(std::filesystem::file_size(w.journal()), 0u);
         // Later lines go on into the emptied journal.
         w.store->notePopped(Blk(6000, 1, 0, 0));
         // One line shows that the store goes on writing to the journal after emptying it.
         EXPECT_EQ(Lines(w.journal()).size(), 1u);
         const KeptStore::View before = w.store->view();
         w.restart();
         EXPECT_EQ(Text(w.store->view()), Text(before));
         // That is 4095 chunks from the snapshot plus the one of block 6000 from the journal, so
         // both files were read.
         EXPECT_EQ(w.store->view().chunks.size(), 4096u);
       }},
      {"a snapshot of version 2 stands untouched and the journal is still replayed",
       [](World& w) {
         const std::string old = R"({"v":2,"seq":4,"items":null})";
         std::ofstream(w.snap()) << old;
         {
           // The first store lives in its own block and is gone before the restart reads what it
           // wrote.
           KeptStore first(w.clock);
           first.keptLoad();
           first.notePopped(Blk(12, 1, 0, 0));
         }
         w.restart();
         // The old file must be the same byte for byte: it is neither converted nor overwritten by
         // the load.
         EXPECT_EQ(Read(w.snap()), old);
         ASSERT_EQ(w.store->view().chunks.size(), 1u);
         const std::string line = brova::Sprintf(
             "_KEPT_ %s is a pre-r164 store — not reloaded (its file stands)", w.snap());
         // The first store logged this line as well, so front() is its message, while back()
         // belongs to the restarted one.
         EXPECT_EQ(Tagged(w.log).front(), line);
         EXPECT_EQ(Tagged(w.log).back(),
                   "_KEPT_ 1 popped chunks from earlier digs, to be written into the blocks going "
                   "up (" + std::to_string(service::payloadSize(*w.store->view().chunks[0].P)) +
                       " B)");
       }},
      {"a journal line over 1 MiB ends the replay; numbers go on above the journal's",
       [](World& w) {
         // A snapshot at seq 6 with chunk 3, then journal chunks 7 and 8, a line too long, and
         // a chunk after it that is never read.
         auto chunk = [](uint32_t h, uint64_t seq) {
           // Builds a chunk by hand, as the store would have for that block, but with a chosen
           // number.
           service::keptChunk c;
           c.FromH = h;
           c.Hash = HashOf(Blk(h, 0, 1, 0));
           c.Seq = seq;
           c.P = service::replayContent(*Blk(h, 0, 1, 0)->Payload);
           return c;
         };
         service::keptSnap snap;
         snap.V = 3;
         // The snapshot's number lies above that of its only chunk, as it does when later chunks
         // have already gone.
         snap.Seq = 6;
         snap.Items = std::vector<service::keptChunk>{chunk(3, 3)};
         std::ofstream(w.snap()) << brova::json::Encode(snap);
         std::ofstream j(w.journal());
         for (auto [h, seq] : {std::pair{40u, 7u}, {41u, 8u}}) {
           service::keptRec r;
           r.Items.push_back(chunk(h, seq));
           j << brova::json::Encode(r) << "\n";
         }
         j << "not json\n";
         // The filler alone is as long as the limit, so the line with its JSON around it is over
         // it.
         j << R"({"hist":{"1":")" << std::string(service::kKeptMaxLine, 'a') << "\"}}\n";
         service::keptRec late;
         // If this chunk were read, there would be four chunks and the next number would be 21.
         late.Items.push_back(chunk(50, 20));
         j << brova::json::Encode(late) << "\n";
         // Closing flushes the stream; otherwise the restart could read a journal that is cut
         // short.
         j.close();
         w.restart();
         KeptStore::View v = w.store->view();
         ASSERT_EQ(v.chunks.size(), 3u);
         EXPECT_EQ(v.chunks.back().FromH, 41u);
         // The line that was too long carried a hist entry, and none of it may reach the store.
         EXPECT_TRUE(v.hist.empty());
         w.store->notePopped(Blk(60, 1, 0, 0));
         v = w.store->view();
         // The snapshot says 6 and the journal goes up to 8, so the next chunk must get 9. Going
         // by the snapshot alone would hand out 7 a second time.
         EXPECT_EQ(v.chunks.back().Seq, 9u);
       }},
      {"chunks hanging on this chain or on each other are anchored",
       [](World& w) {
         w.store->keptLoad();
         const BlockPtr low = Blk(10, 1, 0, 0, {}, Filled(0x09));
         // The higher block names the lower one as its parent, and the lower one names the hash
         // that the chain has at height 9.
         const BlockPtr high = Blk(11, 1, 0, 0, {}, blockchain::BlockHash(low->Head()));
         w.store->notePopped(high);
         w.store->notePopped(low);
         w.restart();
         // The callback answers for height 9 only. Chunk 10 is matched against the chain and chunk
         // 11 against chunk 10, so both stay although the chain knows nothing of height 10.
         w.store->keptAnchor([](uint32_t h) {
           return h == 9 ? service::hashText(Filled(0x09)) : std::string();
         });
         EXPECT_EQ(w.store->view().chunks.size(), 2u);
         EXPECT_TRUE(w.exists(w.journal()));
       }},
      {"one chunk with an empty Prev sets the whole store aside",
       [](World& w) {
         w.store->keptLoad();
         w.store->notePopped(Blk(10, 1, 0, 0, {}, Filled(0x09)));
         // With the pop above this makes 4096 lines and so forces a snapshot. Placing the same
         // origin again still writes a line each time.
         for (int i = 0; i < 4095; ++i) w.store->noteAccepted(Blk(20, 0, 0, 0, {Ref(1, 0, 1, 0)}));
         ASSERT_TRUE(w.exists(w.snap()));
         // This pop goes into the emptied journal, so both files hold a chunk when the store is
         // set aside.
         w.store->notePopped(Blk(12, 1, 0, 0));
         {
           auto lock = w.store->lock();
           // Building block 12 again gives the same hash and therefore the key of the chunk just
           // kept.
           w.store->keptFindLocked(service::chunkKey(12, HashOf(Blk(12, 1, 0, 0))))->Prev.clear();
         }
         // Chunk 10 does hang on this chain, yet it goes too: one chunk that cannot be anchored is
         // enough to set everything aside.
         w.store->keptAnchor([](uint32_t h) {
           return h == 9 ? service::hashText(Filled(0x09)) : std::string();
         });
         const KeptStore::View v = w.store->view();
         EXPECT_TRUE(v.chunks.empty());
         EXPECT_TRUE(v.ids.empty());
         EXPECT_TRUE(v.hist.empty());
         EXPECT_FALSE(w.exists(w.snap()));
         EXPECT_FALSE(w.exists(w.journal()));
         const std::regex line(
             "_KEPT_ 1 of 2 popped chunks are not from this chain — the store is set aside "
             "\\(\\.other-chain-(\\d{14})\\), never written back");
         std::smatch m;
         // The text needs a variable of its own, because the match results point into it and are
         // read further down.
         const std::string last = Tagged(w.log).back();
         ASSERT_TRUE(std::regex_match(last, m, line)) << last;
         EXPECT_EQ(m[1].str(), "20250101000000");  // the test clock's start, in UTC
         // Both files carry the same time stamp, so the snapshot and the journal that belong
         // together can be found again.
         EXPECT_TRUE(w.exists(w.snap() + ".other-chain-" + m[1].str()));
         EXPECT_TRUE(w.exists(w.journal() + ".other-chain-" + m[1].str()));
       }},
      {"65,537 placements lose the lowest height, then the lowest key",
       [](World& w) {
         w.store->keptLoad();
         std::vector<ReplayRef> refs;
         // The positions start at 1, which leaves H_1#0 free for the single placement at height 8.
         for (uint32_t i = 0; i < service::kKeptMaxIds; ++i) refs.push_back(Ref(1, i, 1, i + 1));
         // One placement at height 8 and 65,536 at height 9 are one over the bound, so the one at
         // the lower height has to go.
         w.store->noteAccepted(Blk(8, 0, 0, 0, {Ref(1, 0, 1, 0)}));
         w.store->noteAccepted(Blk(9, 0, 0, 0, refs));
         KeptStore::View v = w.store->view();
         EXPECT_EQ(v.ids.size(), service::kKeptMaxIds);
         EXPECT_FALSE(v.ids.contains(service::identKey(Ref(1, 0, 1, 0).Pos)));
         // All at one height now: the lowest key goes (by bytes, "1:10000:…").
         const std::string lowest = v.ids.begin()->first;
         // The neighbour is remembered to show later that exactly one key was removed and not a
         // whole batch.
         const std::string next = std::next(v.ids.begin())->first;
         // Keys are compared as text, and a digit sorts before a colon. So "1:10000:" comes before
         // "1:1000:" and "1:1:", and position 10000 is the lowest although 1 is the smaller
         // number.
         EXPECT_EQ(lowest, service::identKey(Ref(1, 0, 1, 10000).Pos));
         // The new origin is placed at height 9 like all the others, so the height does not decide
         // and the lowest key makes room.
         w.store->noteAccepted(Blk(9, 0, 0, 0, {Ref(1, 0, 1, 0x7FFFFFFF)}));
         v = w.store->view();
         EXPECT_EQ(v.ids.size(), service::kKeptMaxIds);
         EXPECT_FALSE(v.ids.contains(lowest));
         EXPECT_TRUE(v.ids.contains(next));
         EXPECT_TRUE(v.ids.contains(service::identKey(Ref(1, 0, 1, 0x7FFFFFFF).Pos)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.run(w);
  }
}

// The files as jq and stat see them: hist keyed by decimal heights with hash texts, the
// evidence line's record in its own JSON, and mode 0600 on all three.
TEST(KeptStore, FilesAsJqAndStatSeeThem) {
         const testutil::Tool jq = testutil::FindTool("jq", "jq");
         VIMO_REQUIRE_TOOL(jq);
         World w;
         w.store->keptLoad();
         w.store->notePopped(Blk(1234, 1, 0, 0));
         w.store->notePopped(Blk(56, 0, 1, 0));
         // Two pops and 4094 accepted blocks make 4096 journal lines, which is what brings the
         // snapshot into being.
         for (int i = 0; i < 4094; ++i) w.store->noteAccepted(Blk(60, 0, 0, 0, {Ref(1, 0, 1, 0)}));
         // By height the chunk of 56 comes first and that of 1234 second. The second is the one
         // with a row, which the evidence line needs.
         const service::keptChunk c = w.store->view().chunks[1];
         w.store->keptOmitAppend(&c, "node", brova::json::Encode(c.P->Nodes.at(0)), "a reason");
         const std::string keys = jq.Output("-c '.hist | keys'", Read(w.snap()));
         // The keys are strings, and jq sorts them as such, so "1234" stands before "56".
         EXPECT_EQ(keys, "[\"1234\",\"56\"]\n");
         const std::string vals = jq.Output("-r '.hist[]'", Read(w.snap()));
         EXPECT_TRUE(std::regex_match(vals, std::regex("([0-9a-f]{64}\n){2}"))) << vals;
         // Reaching .rec.id works only if the record was put into the line as an object and not as
         // a quoted string.
         EXPECT_EQ(jq.Output("-r '.kind + \" \" + .rec.id + \" \" + .why'",
                             Read(KeptStore::keptOmitPath())),
                   "node row-1234-0 a reason\n");
         // The journal has been emptied by the snapshot but still exists, so its mode can be
         // checked along with the others.
         for (const std::string& p : {w.snap(), w.journal(), KeptStore::keptOmitPath()}) {
           struct stat st {};
           ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
           // The mask leaves the permission bits and drops the file type. Reading and writing for
           // the owner is all that may be set.
           EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
         }
       }

}  // namespace
