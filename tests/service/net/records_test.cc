// Message life, the reception records, the latency rings, the round arrival log, the round
// summary and the row line, over a node view the test sets and a driven clock.
#include <gtest/gtest.h>

#include <chrono>

#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/base/hex.h"
#include "service/net/lat_rings.h"
#include "service/net/message_layer.h"
#include "service/net/message_life.h"
#include "service/net/round_arrivals.h"
#include "service/net/row_log.h"
#include "service/net/rx_records.h"
#include "testing/log_capture.h"
#include "testing/run_command.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using nettest::Did;
using nettest::FakeNode;
using nettest::Rows;
using std::chrono::seconds;

// Sets just the two fields that the life, record and arrival rules under test are given; the rest
// keep their defaults.
UDPMessage Env(std::string type, uint32_t h) {
  UDPMessage m;
  m.Type = std::move(type);
  m.Height = h;
  return m;
}

// The remaining bytes stay zero, so the four-byte prefix that log lines print is easy to predict:
// Key(0xab, 0xcd) shows as abcd0000.
common::Hash Key(uint8_t a, uint8_t b = 0) {
  common::Hash k{};
  k[0] = a;
  k[1] = b;
  return k;
}

TEST(MessageLife, WithCleanedAt10) {
  MessageLife life;
  EXPECT_FALSE(life.msgDead(Env("SIGNED", 1))) << "nothing is dead before the first cleaning";
  life.setCleanedAt(10);
  struct Case {
    std::string type;
    uint32_t h;
    uint32_t t2Began;
    bool dead;
  };
  // A message is dead once the cleaned height reaches its end. SIGNED ends one above its height,
  // so 9 ends at 10 and is dead while 10 ends at 11 and lives. DDSIG ends two above and REFUSED
  // three above. ORGANIZED at 10 also dies when t2Began is 10, yet 11 lives with t2Began at 20.
  // Height 0 has no end.
  const Case cases[] = {
      {"SIGNED", 9, 0, true},      {"SIGNED", 10, 0, false},   {"DDSIG", 8, 0, true},
      {"DDSIG", 9, 0, false},      {"REFUSED", 7, 0, true},     {"REFUSED", 8, 0, false},
      {"CELLBLOCK", 7, 0, true},   {"DDHELLO", 9, 0, true},     {"CLOCKBLOCK", 9, 0, true},
      {"ORGANIZED", 9, 0, true},   {"ORGANIZED", 10, 9, false}, {"ORGANIZED", 10, 10, true},
      {"ORGANIZED", 11, 20, false}, {"ORGANIZED", 0, 20, false}, {"TX", 1, 0, false},
      {"SIGNED", 0, 0, false},     {"FOO", 0, 0, false},
  };
  for (const Case& c : cases) {
    // One MessageLife serves the whole table, so the value is set for each case, also back down to
    // 0 after a higher one.
    life.setT2Began(c.t2Began);
    EXPECT_EQ(life.msgDead(Env(c.type, c.h)), c.dead) << c.type << " " << c.h << " t2 " << c.t2Began;
  }
  // lifeEnd works from type and height alone, without the cleaned height; nullopt means the
  // message has no end.
  EXPECT_EQ(lifeEnd("TX", 5), std::nullopt);
  EXPECT_EQ(lifeEnd("SIGNED", 0), std::nullopt);
  EXPECT_EQ(lifeEnd("DDSIG", 5), 7u);
  EXPECT_EQ(lifeEnd("UPDATE_STAGED", 5), 8u);
}

TEST(MessageLife, SignalsEndWithTheCleaningOfTheirHeight) {
  MessageLife life;
  EXPECT_EQ(life.msgDone(Env("TX", 20)), nullptr) << "never cancelled";
  EXPECT_EQ(life.msgDone(Env("SIGNED", 0)), nullptr);
  life.setCleanedAt(25);
  // SIGNED at 20 ends at 21, which is already below 25. The caller gets a signal that is set, not
  // null, because null stands for a message that is not cancelled at all.
  LifeSignal past = life.msgDone(Env("SIGNED", 20));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->IsSet()) << "already closed";
  LifeSignal a = life.msgDone(Env("SIGNED", 30));    // end 31
  LifeSignal b = life.msgDone(Env("DDHELLO", 30));   // end 31
  LifeSignal c = life.msgDone(Env("REFUSED", 30));   // end 33
  EXPECT_EQ(a, b) << "one signal per end height";
  EXPECT_NE(a, c);
  EXPECT_FALSE(a->IsSet());
  // Ends 31 and 33 are open. The signal handed out for the past end 21 is not counted.
  EXPECT_EQ(life.openSignals(), 2u);
  life.setCleanedAt(32);
  // Closes the signals whose end is at most 32: end 31 fires and leaves the table, end 33 stays. A
  // later request for SIGNED at 31 ends at 32 and so comes back already set.
  life.cleanLifeSignals(32);
  EXPECT_TRUE(a->IsSet());
  EXPECT_FALSE(c->IsSet());
  EXPECT_EQ(life.openSignals(), 1u);
  EXPECT_TRUE(life.msgDone(Env("SIGNED", 31))->IsSet());
}

TEST(RxRecords, TheRoundLine) {
  testutil::Capture log(5);
  brova::TestClock clock;
  RxRecords rx(clock);
  rx.rxSummary(7, "0,2");
  EXPECT_EQ(log.At().back(), "_RX_ H:7 k=1/6 cont=true rows=0,2 n=0 |");

  const std::string alice = Did('a', 1), bob = Did('b', 2);
  // The second argument files the entry under a round, apart from the height inside the envelope.
  // The summary for 6 takes the entries filed under 5 and leaves those filed under 6.
  rx.rxFirst(bob, 5, Key(0xb0), Env("SIGNED", 6));
  rx.rxFirst(alice, 5, Key(0xa0), Env("SIGNED", 6));
  rx.rxFirst(alice, 5, Key(0xc0), Env("DDSIG", 5));
  rx.rxOwn("SIGNED", 6, alice, 5, Key(0xa0));  // known: stays as received
  rx.rxOwn("ORGANIZED", 6, bob, 5, Key(0xd0));
  rx.rxDup(Key(0xa0));
  rx.rxDup(Key(0xa0));
  rx.rxDup(Key(0xd0));  // an own message counts no copies
  common::Hash ph{};
  // The line prints the first four bytes, feed0102; the fifth is set to show that it is left out.
  // The second rxPayload for the same key must not change this.
  ph[0] = 0xfe, ph[1] = 0xed, ph[2] = 1, ph[3] = 2, ph[4] = 9;
  rx.rxPayload(Key(0xd0), ph);
  rx.rxPayload(Key(0xd0), Key(1));  // noted once
  clock.Advance(seconds(1));
  rx.rxFirst(alice, 6, Key(0xe0), Env("SIGNED", 7));  // of the next round: stays
  rx.rxSummary(6, "-");
  // The test clock's starting time in milliseconds. The printed entries were noted before the
  // one-second advance, so they all carry it.
  const std::string ms = std::to_string(1'735'689'600'000);
  // Entries are sorted by type, height and author, not by arrival: alice precedes bob although bob
  // came first. Each shows type, height, short author, key prefix, copies and time, then the
  // payload prefix if there is one. Alice's SIGNED counts 3, its first arrival and two repeats;
  // the own ORGANIZED stays at 0.
  EXPECT_EQ(log.At().back(),
            "_RX_ H:6 k=1/6 cont=true rows=- n=4 | DDSIG/5/aaaa_aaa1/c0000000/1/" + ms +
                " ORGANIZED/6/bbbb_bbb2/d0000000/0/" + ms + "/feed0102 SIGNED/6/aaaa_aaa1/a0000000/3/" +
                ms + " SIGNED/6/bbbb_bbb2/b0000000/1/" + ms);
  // The summary removed the four entries it printed, so just the one filed under round 6 is left.
  EXPECT_EQ(rx.size(), 1u);
  // A first arrival replaces this node's own entry.
  rx.rxOwn("SIGNED", 7, alice, 6, Key(0xf0));
  // The reverse of the earlier order, where rxOwn left a received entry alone. Here the received
  // message wins: the author changes from alice to bob and the count starts at 1.
  rx.rxFirst(bob, 6, Key(0xf0), Env("SIGNED", 7));
  EXPECT_EQ(rx.entry(Key(0xf0))->copies, 1);
  EXPECT_EQ(rx.entry(Key(0xf0))->author, bob);
}

TEST(RxRecords, TheTableStopsAt20000Entries) {
  brova::TestClock clock;
  RxRecords rx(clock);
  for (int i = 0; i < 20001; ++i) {
    common::Hash k{};
    // Two bytes of i are enough to keep 20001 keys distinct, since 20000 is 0x4e20.
    k[0] = static_cast<uint8_t>(i), k[1] = static_cast<uint8_t>(i >> 8), k[2] = 1;
    rx.rxFirst("a", 1, k, Env("TX", 0));
  }
  EXPECT_EQ(rx.size(), kRxMaxEntries);
  common::Hash last{};
  last[0] = static_cast<uint8_t>(20000), last[1] = static_cast<uint8_t>(20000 >> 8), last[2] = 1;
  // At the limit the newcomer is dropped; no older entry is evicted to make room for it.
  EXPECT_FALSE(rx.entry(last));
  common::Hash first{};
  first[2] = 1;
  rx.rxFirst("b", 1, first, Env("TX", 0));
  EXPECT_EQ(rx.entry(first)->author, "b") << "a known key is still replaced";
}

TEST(MyRows, TheRowsThatHoldANode) {
  // The position inside a row does not matter: me is second in row 0 and first in row 2, which
  // gives 0,2. A node in no row gives a dash.
  const auto q = Rows({{"x", "me"}, {"y"}, {"me", "z"}});
  EXPECT_EQ(myRows(q, "me"), "0,2");
  EXPECT_EQ(myRows(q, "y"), "1");
  EXPECT_EQ(myRows(q, "nobody"), "-");
  EXPECT_EQ(myRows({}, "me"), "-");
}

TEST(LatRings, SamplesWithinTheirWindow) {
  brova::TestClock clock;
  LatRings lat(clock);
  EXPECT_EQ(latLine({}), "0 0 -1 -1 -1");
  // Builds a clock block stamped agoMs before the driven clock's present; a negative value puts
  // the stamp in the future.
  const auto cb = [&](int64_t agoMs) {
    blockchain::ClockBlock c;
    c.Header->Timestamp = clock.UnixNano() - agoMs * 1'000'000;
    return c;
  };
  lat.latNote(cb(31'000), true);   // stamped 31 s ago: a copy, no sample
  // Both edges of the window are inclusive: 30 s old and 5 s ahead give samples, while 31 s and 6
  // s do not.
  lat.latNote(cb(30'000), true);
  lat.latNote(cb(-5'000), true);
  lat.latNote(cb(-6'000), true);
  lat.latNote(cb(1'000), false);   // a repeat gives no sample
  lat.latNoteDup();
  lat.t2Note(Env("SIGNED", 1));
  lat.t2Note(Env("TX", 1));
  lat.t2Note(Env("DDHELLO", 1));
  LatRings::Rings r = lat.take();
  // Five latNote calls and one latNoteDup make 6; the ones that gave no sample still count as
  // copies.
  EXPECT_EQ(r.cb.copies, 6);
  EXPECT_EQ(r.cb.samples, (std::vector<int64_t>{30'000, -5'000}));
  // SIGNED and DDHELLO count, TX does not.
  EXPECT_EQ(r.t2.copies, 2);
  EXPECT_TRUE(r.t2.samples.empty());
  EXPECT_EQ(latLine(r.t2), "0 2 -1 -1 -1");
  EXPECT_EQ(lat.take().cb.copies, 0) << "taken rings start again";

  LatStat s{3, {100, 10, 90, 20, 80, 30, 70, 40, 60, 50}};
  // The fields are sample count, copies, median, 90th percentile and maximum, taken after sorting:
  // of ten values the 5th is 50, the 9th is 90 and the last is 100. With no samples the last three
  // are -1.
  EXPECT_EQ(latLine(s), "10 3 50 90 100");
  EXPECT_EQ(latLine({1, {7}}), "1 1 7 7 7");
}

TEST(RoundArrivals, OneRoundOfArrivals) {
  RoundArrivals arr;
  arr.t2NoteArrival(Env("SIGNED", 5), "a");
  arr.t2NoteArrival(Env("SIGNED", 5), "a");
  arr.t2NoteArrival(Env("SIGNED", 6), "b");
  arr.t2NoteArrival(Env("ORGANIZED", 5), "a");
  arr.t2NoteArrival(Env("TX", 5), "c");
  // Authors are gathered by type without regard to height, so heights 5 and 6 share a set and the
  // repeat from a collapses.
  EXPECT_EQ(arr.t2Authors("SIGNED"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(arr.t2Authors("ORGANIZED"), (std::set<std::string>{"a"}));
  EXPECT_TRUE(arr.t2Authors("TX").empty());

  blockchain::ClockBlock bare;
  bare.Header->NodeID = "x";
  arr.cbNoteArrival(bare);
  blockchain::ClockBlock cb = bare;
  cb.NewBlock = std::make_shared<blockchain::Block>();
  cb.NewBlock->Header->PrevHash[0] = 7;
  arr.cbNoteArrival(cb);
  arr.cbNoteForward();
  arr.cbNotePushed(3);
  arr.cbNotePushed(2);
  ASSERT_EQ(arr.cbArrivals().size(), 1u) << "a clock block without its block is not listed";
  EXPECT_EQ(arr.cbArrivals()[0].author, "x");
  EXPECT_EQ(arr.cbArrivals()[0].prev[0], 7);
  EXPECT_EQ(arr.forwards(), 1);
  // The argument is a number of pushes to add, 3 + 2, while cbNoteForward adds one per call.
  EXPECT_EQ(arr.pushes(), 5);
  arr.t2Reset();
  arr.cbRoundReset();
  EXPECT_TRUE(arr.t2Authors("SIGNED").empty());
  EXPECT_TRUE(arr.cbArrivals().empty());
  EXPECT_EQ(arr.forwards(), 0);
  EXPECT_EQ(arr.pushes(), 0);
}

TEST(RoundArrivals, ClientNodes) {
  FakeNode node;
  // A queue member is judged by its dial address and another node by the IsFull of its row. A DID
  // found in neither place is not taken for a client.
  node.setQueue(Rows({{"m1", "m2"}, {}, {}}));
  node.setAddr("m1", "10.0.0.1:17939");
  blockchain::Node full, client;
  full.ID = "f", full.IsFull = true;
  client.ID = "c";
  node.setRow(full);
  node.setRow(client);
  EXPECT_FALSE(isClientPK(node, "m1"));
  EXPECT_TRUE(isClientPK(node, "m2")) << "a member without a dial address";
  EXPECT_FALSE(isClientPK(node, "f"));
  EXPECT_TRUE(isClientPK(node, "c"));
  EXPECT_FALSE(isClientPK(node, "unknown"));
}

TEST(LatSummary, TheRoundsLinesInTheirOrder) {
  testutil::Capture log(5);
  brova::TestClock clock;
  FakeNode node;
  RoundSummaries sums;
  // The hooks differ in kind: orgLine returns text for the layer to log, while the other three
  // write their own line.
  sums.lapSummary = [] { brova::log::Lvl5("LAP"); };
  sums.orgLine = [](uint32_t h) { return "ORG " + std::to_string(h); };
  sums.sciSummary = [](uint32_t h) { brova::log::Lvlf5("SCI %d", h); };
  sums.uniSummary = [] { brova::log::Lvl5("UNI"); };
  MessageLayer layer(clock, node, {}, sums);
  // No tip, nothing counted.
  layer.latSummary();
  // Without a tip the height prints as 0, and the lines that depend on a height or on counted
  // traffic are left out.
  EXPECT_EQ(log.At(), (std::vector<std::string>{"_RX_ H:0 k=1/6 cont=true rows=- n=0 |", "LAP",
                                                "UNI"}));
  node.setTip(12);
  node.setQueue(Rows({{node.selfID()}, {}, {}}));
  layer.dispatch().openEnvelope(makeEnvelope("DDHELLO", "{}", 13), "10.0.0.1", "");
  blockchain::ClockBlock cb;
  cb.Header->Timestamp = clock.UnixNano() - 250'000'000;
  layer.lat().latNote(cb, true);
  layer.latSummary();
  auto lines = log.At();
  // The capture keeps accumulating, so the three lines of the first summary are dropped before the
  // second is compared.
  lines.erase(lines.begin(), lines.begin() + 3);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("_ENV_ H:12 | ALL in 1 unopened 0")) << lines[0];
  EXPECT_EQ(lines[1], "_RX_ H:12 k=1/6 cont=true rows=0 n=0 |");
  EXPECT_EQ(lines[2], "LAP");
  EXPECT_EQ(lines[3], "ORG 12");
  EXPECT_EQ(lines[4], "SCI 12");
  EXPECT_EQ(lines[5], "UNI");
  // The block stamped 250 ms ago gives one sample and one copy, with 250 for all three figures.
  // The DDHELLO gives t2 one copy and no sample.
  EXPECT_EQ(lines[6], "_LAT_ H_12 ring WQ cb 1 1 250 250 250 t2 0 1 -1 -1 -1");
}

TEST(LogRows, TheRowLineOfABlock) {
  testutil::Capture log(5);
  FakeNode node;
  logRows(node, nullptr);
  EXPECT_TRUE(log.At().empty());
  blockchain::Block b;
  b.Header->Height = 42;
  b.Header->Type = 1;
  b.Header->NodeID = Did('d', 7);
  b.Header->PrevHash = Key(0xab, 0xcd);
  node.setOrganizerRow(std::vector<std::string>{"x", "y"});
  logRows(node, &b);
  // The digest covers the organizer IDs joined by commas and comes from an outside tool, so the
  // code is not checked against itself. printf adds no newline, which would change the digest.
  const testutil::CommandResult sum = testutil::RunCommand("printf 'x,y' | sha256sum");
  ASSERT_EQ(sum.status, 0) << "sha256sum did not run";
  const common::Hash hash = blockchain::BlockHash(*b.Header);
  EXPECT_EQ(log.At().back(), "_ROW_ H:42 dd 2 " + sum.out.substr(0, 8) + " blk " +
                                 brova::HexEncode(ByteView(hash.data(), 4)) +
                                 " prev abcd0000 type 1 by dddd_ddd7");
  // When the organizer row cannot be had, the line stops after a question mark and the error text,
  // without the block hashes.
  node.setOrganizerRow(brova::Fail(brova::Error::New("no draw at 42")));
  logRows(node, &b);
  EXPECT_EQ(log.At().back(), "_ROW_ H:42 dd ? no draw at 42");
}

}  // namespace
