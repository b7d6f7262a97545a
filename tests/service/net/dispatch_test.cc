// The envelope dispatch over a node view the test sets: what is dropped before decoding,
// what is dead, what reaches which handler, the envelope counters and the bad input lines.
#include "service/net/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "brova/base/clock.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/net/message_layer.h"
#include "testing/log_capture.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using nettest::B;
using nettest::Did;
using nettest::FakeNode;
using nettest::Rows;
using nettest::S;

// Every handler call, in order, as "name detail".
class Calls {
 public:
  // The lock lets handlers record from any thread. take empties the list as it returns it, so each
  // expectation sees just the calls made since the previous take.
  void add(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::string Txt(ByteView b) { return S(b); }

// Builds handlers that write one line per call into c. They hold c by reference, so it has to
// outlive the layer that uses them. The take flag becomes the answer of handleFinalized, through
// which a test plays a round engine that accepts or rejects a SIGNED record.
EnvelopeHandlers Recording(Calls& c, bool take = true) {
  EnvelopeHandlers h;
  h.handleFinalized = [&c, take](const FinalizedPayload& fp, std::string_view signer) {
    c.add("handleFinalized " + std::string(signer) + (fp.Payload ? " payload" : " none"));
    return take;
  };
  h.orgReceive = [&c](const std::shared_ptr<blockchain::Payload>& p, std::string_view id) {
    c.add("orgReceive " + std::to_string(p->Height) + " " + std::string(id));
  };
  h.handleDDSig = [&c](const OrganizerSig& s, brova::Time) {
    c.add("handleDDSig " + std::to_string(s.Height) + " " + s.Signer);
  };
  h.handleDDHello = [&c](ByteView d) { c.add("handleDDHello " + Txt(d)); };
  h.handleCellBlock = [&c](ByteView, std::string_view ip, std::string_view, const UDPMessage&) {
    c.add("handleCellBlock " + std::string(ip));
  };
  h.handleTX = [&c](const UDPMessage& m) { c.add("handleTX " + std::string(m.Data.text())); };
  h.handleRegisterMsg = [&c](const UDPMessage&, std::string_view ip) {
    c.add("handleRegisterMsg " + std::string(ip));
  };
  h.handleRegisterStaged = [&c](const UDPMessage&, std::string_view ip) {
    c.add("handleRegisterStaged " + std::string(ip));
  };
  h.handleUpdateStaged = [&c](const UDPMessage&, std::string_view ip) {
    c.add("handleUpdateStaged " + std::string(ip));
  };
  h.passDownCB = [&c](const ClockBlockPtr& cb, std::string_view ip, std::string_view) {
    c.add("passDownCB " + std::to_string(cb->NewBlock->Head().Height) + " " + std::string(ip));
  };
  h.handleCB = [&c](const ClockBlockPtr& cb, bool repeat, std::string_view, std::string_view) {
    c.add(std::string("handleCB ") + (repeat ? "repeat" : "new"));
    // The call is recorded before the error is returned, so a test sees both the call and the log
    // line that the error leads to.
    if (cb->Header->NodeID == "failing") return brova::Error::New("no good");
    return brova::Error();
  };
  h.takeToFrame = [&c](ByteView d, const Endpoint&) { c.add("takeToFrame " + Txt(d)); };
  h.aubiFirst = [&c](const ClockBlockPtr&, std::string_view ip, std::string_view,
                     const common::Hash& k) {
    c.add("aubiFirst " + std::string(ip) + " " + brova::HexEncode(ByteView(k.data(), 32)));
  };
  h.aubiDup = [&c](std::string_view ip, std::string_view, const common::Hash&) {
    c.add("aubiDup " + std::string(ip));
  };
  h.takeOCCB = [&c](ByteView d, std::string_view, std::string_view id) {
    c.add("takeOCCB " + Txt(d) + " " + std::string(id));
  };
  h.takeOCHdr = [&c](ByteView d) { c.add("takeOCHdr " + Txt(d)); };
  h.handleRefused = [&c](ByteView d, std::string_view ip, std::string_view id) {
    c.add("handleRefused " + Txt(d) + " " + std::string(ip) + " " + std::string(id));
  };
  h.noteLowerWQ = [&c](const UDPMessage& m) { c.add("noteLowerWQ " + m.Type); };
  h.signedN = [&c](uint32_t h, std::string_view s, bool taken, const common::Hash&) {
    c.add("signedN " + std::to_string(h) + " " + std::string(s) + (taken ? " taken" : " not"));
  };
  h.committedN = [&c](uint32_t h, std::string_view o, bool taken, const common::Hash& k) {
    // Four bytes of the key, eight hex digits, are enough to recognise it in an expectation;
    // aubiFirst writes all 32.
    c.add("committedN " + std::to_string(h) + " " + std::string(o) + (taken ? " taken " : " not ") +
          brova::HexEncode(ByteView(k.data(), 4)));
  };
  h.lapOffer = [&c](ByteView raw, const common::Hash&, std::shared_ptr<const FinalizedPayload>,
                    std::string_view s, const UDPMessage&, std::string_view, std::string_view) {
    c.add("lapOffer " + std::string(s) + " " + Txt(raw));
  };
  h.lapOwn = [&c](ByteView raw, std::string_view self, const UDPMessage&) {
    c.add("lapOwn " + std::string(self).substr(0, 4) + " " + Txt(raw));
  };
  return h;
}

std::string Env(std::string_view type, std::string_view data, uint32_t h) {
  return S(makeEnvelope(type, data, h));
}

// A clock block carrying a block of height h by author.
std::string CBEnvelope(uint32_t h, const std::string& author, bool withBlock = true) {
  // The author is written into both the clock block's header and the block's own, and the height
  // goes there and into the envelope. Without the block, the data still decodes as a clock block
  // but lacks the part that dispatch insists on.
  blockchain::ClockBlock cb;
  cb.Header->NodeID = author;
  cb.Header->Height = h;
  cb.Header->Timestamp = 1;
  if (withBlock) {
    cb.NewBlock = std::make_shared<blockchain::Block>();
    cb.NewBlock->Header->Height = h;
    cb.NewBlock->Header->NodeID = author;
  }
  return Env("CLOCKBLOCK", brova::json::Encode(cb), h);
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // The tip of 50 is the round that reception records carry. Queue rows count from 0, and this
    // node stands in row 2, so by default it accepts staged items from unknown senders; tests of
    // foreign senders replace the queue.
    node_.setTip(50);
    self_ = node_.selfID();
    node_.setQueue(Rows({{Did('a', 1), Did('a', 2)}, {Did('b', 1)}, {Did('c', 1), self_}}));
  }
  void open(const std::string& raw, std::string_view ip = "10.9.9.9", std::string_view id = "") {
    // The defaults stand for a sender without a connection id, at an address that the fixture
    // gives to no node.
    layer_.dispatch().openEnvelope(B(raw), ip, id);
  }
  EnvCounters::Row counts(const std::string& type) {
    auto all = layer_.env().snapshot();
    auto it = all.find(type);
    // A type never counted reads as a row of zeros, which looks the same as one whose counters are
    // zero. A test that needs the difference has to look at the snapshot itself.
    return it == all.end() ? EnvCounters::Row{} : it->second;
  }
  // Unlike the recorded calls, reading the log lines does not empty them, so they add up over a
  // test and callers compare sizes or look at the last line.
  std::vector<std::string> lines() { return log_.At(); }

  testutil::Capture log_{5};
  brova::TestClock clock_;
  FakeNode node_;
  std::string self_;
  Calls calls_;
  // Declared last because its initializer uses the clock, the node and the recorder. Members are
  // built in order of declaration and destroyed in reverse, so all three are there for as long as
  // the layer is.
  MessageLayer layer_{clock_, node_, Recording(calls_)};
};

TEST_F(DispatchTest, ACopyIsDroppedBeforeDecodingAndCounted) {
  const std::string raw = Env("DDHELLO", R"({"signer":"s"})", 51);
  open(raw);
  open(raw);
  // Two identical envelopes lead to one pair of calls. noteLowerWQ comes first and then the
  // handler; the second arrival is recognised by its bytes, so it adds its full size to the
  // unopened bytes instead of being decoded.
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"noteLowerWQ DDHELLO",
                                                     R"(handleDDHello {"signer":"s"})"}));
  const EnvCounters::Row r = counts("DDHELLO");
  EXPECT_EQ(r[kEnvIn], 2);
  EXPECT_EQ(r[kEnvFirst], 1);
  EXPECT_EQ(r[kEnvDup], 1);
  EXPECT_EQ(r[kEnvUnopened], 1);
  EXPECT_EQ(r[kEnvOpened], 1);
  EXPECT_EQ(r[kEnvUnopenedBytes], static_cast<int64_t>(raw.size()));
  // The copy raised the reception record of the first arrival.
  auto e = layer_.rx().entry(envelopeID(B(raw)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->copies, 2);
  EXPECT_EQ(e->author, "s");
  layer_.env().envSummary(50);
  EXPECT_EQ(lines().back(),
            "_ENV_ H:50 | ALL in 2 unopened 1 (0KB) opened 1 (0KB 0.0ms) saved~0.0ms | DDHELLO in "
            "2 first 1 dup 1 foreign 0 dead 0 unopened 1");
  // The same round is summed up again with no envelope in between, so the single line still
  // present is the one from the first call.
  layer_.env().envSummary(50);
  EXPECT_EQ(lines().size(), 1u) << "an empty round logs nothing";
}

TEST_F(DispatchTest, StagedItemsFromForeignSendersAreNeverDecoded) {
  // Not decodable past its type: decoding it would log an error.
  const std::string raw = R"({"type":"TX","data":{"From":)";
  node_.setQueue(Rows({{Did('a', 1)}, {Did('b', 1)}, {Did('c', 1)}, }));
  open(raw);
  EXPECT_TRUE(calls_.take().empty());
  EXPECT_TRUE(lines().empty());
  const EnvCounters::Row r = counts("TX");
  EXPECT_EQ(r[kEnvForeign], 1);
  EXPECT_EQ(r[kEnvUnopened], 1);
  // Foreign and unopened rise together while opened stays 0: the sender is judged before the cost
  // of decoding is paid.
  EXPECT_EQ(r[kEnvOpened], 0);

  // A member of row 2 takes them from anybody.
  node_.setQueue(Rows({{Did('a', 1)}, {Did('b', 1)}, {Did('c', 1), self_}}));
  const std::string tx = Env("TX", R"({"From":"alice"})", 0);
  open(tx);
  EXPECT_EQ(calls_.take(),
            (std::vector<std::string>{"noteLowerWQ TX", R"(handleTX {"From":"alice"})"}));
}

TEST_F(DispatchTest, AnIntercomersItemOutsideTheQueueIsRecordedButNotHandled) {
  blockchain::Node member;
  member.ID = Did('a', 1);
  member.IsFull = true;
  member.Address = "10.1.1.1:17939";
  node_.setRow(member);
  node_.setQueue(Rows({{Did('a', 1)}, {Did('b', 1)}, {Did('c', 1)}}));
  const std::string tx = Env("TX", R"({"From":"alice"})", 0);
  open(tx, "10.1.1.1");
  // noteLowerWQ still runs for an item that is not handled, since it is called before the decision
  // about the queue.
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"noteLowerWQ TX"});
  EXPECT_EQ(counts("TX")[kEnvFirst], 1);
  auto e = layer_.rx().entry(envelopeID(B(tx)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->author, "alice");
  EXPECT_EQ(e->copies, 1);
  EXPECT_EQ(e->round, 50u);
  // The same staged kinds alike; consensus messages are handled on every node.
  open(Env("REGISTER_STAGED", R"({"Node":{"id":"n"}})", 0), "10.1.1.1");
  const std::string sig = Env("SIGNED", R"({"signer_node_id":"s"})", 51);
  // The SIGNED record has no payload, hence no height to report, so signedN is missing between
  // handleFinalized and lapOffer. The record is still judged and offered.
  open(sig, "10.1.1.1");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"noteLowerWQ REGISTER_STAGED",
                                                     "noteLowerWQ SIGNED",
                                                     "handleFinalized s none", "lapOffer s " + sig}));
}

TEST_F(DispatchTest, DeathSparesOnlyDDSIG) {
  // With 10 as the cleaned height, envelopes for heights 8 and 9 are both past. The DDSIG at 8
  // reaches its handler all the same, while the SIGNED at 9 ends after noteLowerWQ.
  layer_.life().setCleanedAt(10);
  const std::string sig = Env("DDSIG", R"({"height":8,"signer":"o"})", 8);
  open(sig);
  EXPECT_EQ(calls_.take(),
            (std::vector<std::string>{"noteLowerWQ DDSIG", "handleDDSig 8 o"}));
  const std::string dead = Env("SIGNED", R"({"signer_node_id":"s"})", 9);
  open(dead);
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"noteLowerWQ SIGNED"});
  open(dead);
  EXPECT_TRUE(calls_.take().empty());
  // The first arrival is decoded and counted as dead instead of first. It is remembered
  // nevertheless, so the second is an unopened duplicate and dead stays at 1.
  const EnvCounters::Row r = counts("SIGNED");
  EXPECT_EQ(r[kEnvDead], 1);
  EXPECT_EQ(r[kEnvFirst], 0);
  EXPECT_EQ(r[kEnvDup], 1);
  EXPECT_EQ(r[kEnvUnopened], 1);
}

TEST_F(DispatchTest, AnotherKeyBeforeTypeIsDecodedFirstUnderTheSameRules) {
  // With height in front, the type cannot be read from the first bytes, so the copy has to be
  // decoded as well: opened is 2, yet dup is 1 and the handler runs once. The order of keys costs
  // time but does not change the outcome.
  const std::string raw = R"({"height":51,"type":"DDHELLO","data":{"signer":"s"}})";
  open(raw);
  open(raw);
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"noteLowerWQ DDHELLO",
                                                     R"(handleDDHello {"signer":"s"})"}));
  const EnvCounters::Row r = counts("DDHELLO");
  EXPECT_EQ(r[kEnvOpened], 2);
  EXPECT_EQ(r[kEnvIn], 2);
  EXPECT_EQ(r[kEnvDup], 1);
  // A foreign TX that way is decoded and then dropped as foreign.
  node_.setQueue(Rows({{Did('a', 1)}, {Did('b', 1)}, {Did('c', 1)}}));
  open(R"({"height":0,"type":"TX","data":{"From":"x"}})");
  EXPECT_TRUE(calls_.take().empty());
  EXPECT_EQ(counts("TX")[kEnvForeign], 1);
  EXPECT_EQ(counts("TX")[kEnvOpened], 1);
}

TEST_F(DispatchTest, ClockBlocks) {
  // Without its block: logged and dropped.
  open(CBEnvelope(51, "author", false));
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
  EXPECT_EQ(lines().back(), "handleUDPMessage: CLOCKBLOCK decoded with nil header/block — dropping");

  // A full server passes a new one down, then gives it to the round engine.
  const std::string cb = CBEnvelope(51, "author");
  const std::string key = brova::HexEncode(envelopeID(B(cb)));
  open(cb, "10.2.2.2");
  // The order matters: the block is passed down before the round engine sees it, so nodes below do
  // not wait for that work. Clock blocks also go without the noteLowerWQ call that other types
  // get.
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"aubiFirst 10.2.2.2 " + key,
                                                     "passDownCB 51 10.2.2.2", "handleCB new"}));
  EXPECT_EQ(layer_.admission().seenCBHeight(envelopeID(B(cb))), 51u);
  ASSERT_EQ(layer_.arrivals().cbArrivals().size(), 1u);
  EXPECT_EQ(layer_.arrivals().cbArrivals()[0].author, "author");
  // A copy is a first-seen duplicate, never decoded.
  open(cb, "10.2.2.3");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"aubiDup 10.2.2.3"});
  const EnvCounters::Row r = counts("CLOCKBLOCK");
  EXPECT_EQ(r[kEnvFirst], 2) << "clock blocks count as first before they are decoded";
  EXPECT_EQ(r[kEnvDup], 1);
  EXPECT_EQ(r[kEnvUnopened], 1);
  auto rings = layer_.lat().take();
  EXPECT_EQ(rings.cb.copies, 2);

  // A client records and passes it down, and stops there.
  node_.setFull(false);
  open(CBEnvelope(52, "author"), "10.2.2.2");
  auto c = calls_.take();
  // The two calls are aubiFirst and passDownCB. A third would be handleCB, which a node that is
  // not full must not reach.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], "passDownCB 52 10.2.2.2");

  // The round engine's error is logged.
  node_.setFull(true);
  open(CBEnvelope(53, "failing"));
  EXPECT_EQ(calls_.take().back(), "handleCB new");
  EXPECT_EQ(lines().back(), "handleUDPMessage: CLOCKBLOCK handleClockBlockMessage error: no good");
}

TEST_F(DispatchTest, EnvelopesAreHandedOnInTheBytesTheyCameIn) {
  testutil::TempDir dir("vimo-disp");
  // The odd spacing, the line break and the escaped character would not survive decoding and
  // encoding again. If any step handed on rebuilt bytes, the comparison with raw or the hash would
  // fail.
  const std::string raw =
      "{\"type\":\"CLOCKBLOCK\",\"data\": { \"node_id\" : \"a\\u003cb\" ,\n \"new_block\": "
      "{\"height\": 51}} ,\"height\":51}";
  std::ofstream(dir.path() + "/cb.json", std::ios::binary) << raw;
  testutil::CommandResult sum = testutil::RunCommand("sha256sum " + dir.path() + "/cb.json");
  ASSERT_EQ(sum.status, 0) << "sha256sum did not run";
  ClockBlockPtr seen;
  // Just three handlers are set in this test. The clock block and the SIGNED record pass through
  // steps that would call others too, so dispatch has to manage with those left at their defaults.
  EnvelopeHandlers h;
  common::Hash key{};
  h.aubiFirst = [&](const ClockBlockPtr& cb, std::string_view, std::string_view,
                    const common::Hash& k) {
    seen = cb;
    key = k;
  };
  std::string offered;
  common::Hash offeredKey{};
  const FinalizedPayload* judged = nullptr;
  std::shared_ptr<const FinalizedPayload> offeredRecord;
  h.handleFinalized = [&](const FinalizedPayload& fp, std::string_view) {
    judged = &fp;
    return true;
  };
  h.lapOffer = [&](ByteView r, const common::Hash& k, std::shared_ptr<const FinalizedPayload> fp,
                   std::string_view, const UDPMessage&, std::string_view, std::string_view) {
    offered = S(r);
    offeredKey = k;
    offeredRecord = std::move(fp);
  };
  MessageLayer layer(clock_, node_, h);
  layer.dispatch().openEnvelope(B(raw), "10.0.0.1", "");
  ASSERT_TRUE(seen);
  // The key given to the handler is checked against sha256sum, whose output starts with 64 hex
  // digits. An outside tool is used so that the hash function is not compared with itself.
  EXPECT_EQ(brova::HexEncode(ByteView(key.data(), 32)), sum.out.substr(0, 64));
  EXPECT_EQ(S(seen->Raw), raw);
  EXPECT_EQ(seen->Header->NodeID, "a<b");
  EXPECT_EQ(S(cbRaw(*seen)), raw) << "forwarded as it came";

  const std::string signedRaw =
      "{\"type\":\"SIGNED\",\"data\":{\"signer_node_id\" :\"\\u003e\", \"payload\": null} ,"
      "\"height\":51}";
  layer.dispatch().openEnvelope(B(signedRaw), "10.0.0.1", "");
  EXPECT_EQ(offered, signedRaw);
  EXPECT_EQ(offeredKey, envelopeID(B(signedRaw)));
  // The lap relay gets the record the round engine judged, not a second decoding of it.
  ASSERT_TRUE(offeredRecord);
  // Comparing addresses and not contents shows that there is one record. The shared pointer kept
  // by lapOffer holds it alive, so the address noted in handleFinalized still belongs to it here.
  EXPECT_EQ(offeredRecord.get(), judged);
  EXPECT_EQ(offeredRecord->FinalizerNodeID, ">");
}

TEST_F(DispatchTest, TheTableOfHandlers) {
  struct Case {
    std::string raw;
    std::vector<std::string> calls;
  };
  const std::string org = Env("ORGANIZED", R"({"height":52,"organizer":"o1"})", 52);
  // The temporary hash lives until the end of this statement, so the view of its first four bytes
  // is encoded here and only the resulting string is kept.
  const std::string orgKey = brova::HexEncode(ByteView(envelopeID(B(org)).data(), 4));
  // Every envelope is different, so none is dropped as a copy although one layer handles them all.
  // Where two or three calls are listed, their order is part of the check: committedN comes before
  // orgReceive, and signedN stands between the judgement and the offer.
  const Case cases[] = {
      {Env("OCCB", R"({"oc":"c"})", 0), {"takeOCCB {\"oc\":\"c\"} conn"}},
      {Env("OCHDR", R"({"oc":"c"})", 0), {"takeOCHdr {\"oc\":\"c\"}"}},
      {Env("REFUSED", R"({"reporter":"r"})", 51), {"handleRefused {\"reporter\":\"r\"} 10.3.3.3 conn"}},
      {Env("REGISTER", R"({"Node":{"id":"n"}})", 0), {"handleRegisterMsg 10.3.3.3"}},
      {Env("CELLBLOCK", R"({"author":"x"})", 51), {"handleCellBlock 10.3.3.3"}},
      {Env("REGISTER_STAGED", R"({"Node":{"id":"n"}})", 0), {"handleRegisterStaged 10.3.3.3"}},
      {Env("UPDATE_STAGED", R"({"Node":{"id":"n"}})", 0), {"handleUpdateStaged 10.3.3.3"}},
      {org, {"committedN 52 o1 taken " + orgKey, "orgReceive 52 conn"}},
      {Env("SIGNED", R"({"signer_node_id":"s","payload":{"height":51}})", 51),
       {"handleFinalized s payload", "signedN 51 s taken", "lapOffer s " +
            Env("SIGNED", R"({"signer_node_id":"s","payload":{"height":51}})", 51)}},
      {Env("DDSIG", R"({"height":51,"signer":"o"})", 51), {"handleDDSig 51 o"}},
  };
  for (const Case& c : cases) {
    open(c.raw, "10.3.3.3", "conn");
    std::vector<std::string> got = calls_.take();
    // The note is removed where it is present, as the table is about the handlers that follow it.
    if (!got.empty() && got[0].starts_with("noteLowerWQ")) got.erase(got.begin());
    EXPECT_EQ(got, c.calls) << c.raw;
  }
  // A SIGNED the round engine does not take is counted, and not offered to the lap relay.
  MessageLayer refusing(clock_, node_, Recording(calls_, false));
  refusing.dispatch().openEnvelope(
      B(Env("SIGNED", R"({"signer_node_id":"t","payload":{"height":51}})", 51)), "", "");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"noteLowerWQ SIGNED",
                                                     "handleFinalized t payload",
                                                     "signedN 51 t not"}));
  // A relay frame is no envelope.
  layer_.dispatch().handleUDPMessage(B(R"({"type":"TO","to":"x"})"),
                                     nettest::Loopback(9));
  EXPECT_EQ(calls_.take(), std::vector<std::string>{R"(takeToFrame {"type":"TO","to":"x"})"});
}

TEST_F(DispatchTest, BadInputIsLoggedAndDropped) {
  struct Case {
    std::string raw;
    std::string line;  // its beginning
  };
  // The first three fail while the envelope itself is decoded, the others only once the type is
  // known and its data is read. Either way the input leaves exactly one line and dispatch returns
  // normally.
  const Case cases[] = {
      {R"({"type":"DDHELLO","data":)", "openEnvelope: Unmarshal error: "},
      {"not json", "openEnvelope: Unmarshal error: "},
      {R"({"type":7})", "openEnvelope: Unmarshal error: "},
      {Env("FOO", "{}", 1), R"(handleUDPMessage: Unknown message type: "FOO")"},
      {Env("SIGNED", "[1]", 51), "handleUDPMessage: Unmarshal FinalizedPayload error: "},
      {Env("ORGANIZED", R"({"height":"x"})", 51), "handleUDPMessage: Unmarshal Payload error: "},
      {Env("DDSIG", R"({"hc":[1]})", 51), "handleUDPMessage: DDSIG unmarshal error: "},
      {Env("CLOCKBLOCK", R"("x")", 51), "handleUDPMessage: CLOCKBLOCK unmarshal error: "},
  };
  for (const Case& c : cases) {
    const size_t before = lines().size();
    open(c.raw);
    const auto now = lines();
    ASSERT_EQ(now.size(), before + 1) << c.raw;
    EXPECT_TRUE(now.back().starts_with(c.line)) << now.back();
    // A prefix ending in a colon and a space must be followed by the decoder's own message. The
    // line for an unknown type is complete as it stands, so it is exempt.
    if (c.line.ends_with(": ")) {
      EXPECT_GT(now.back().size(), c.line.size()) << "names the cause";
    }
  }
  // noteLowerWQ runs before the data is decoded for its type, so it may appear even for bad input.
  // No other handler may.
  for (const std::string& call : calls_.take()) EXPECT_TRUE(call.starts_with("noteLowerWQ")) << call;
}

TEST_F(DispatchTest, AThirtyThirdTypeIsDispatchedButNotCounted) {
  // T0 to T31 fill the 32 places of the counter table. This bounds its memory, since the type text
  // is chosen by the sender; a known type that comes later loses its counters but not its
  // handling.
  for (int i = 0; i < 32; ++i) open(Env("T" + std::to_string(i), "{}", 1));
  open(Env("DDHELLO", R"({"signer":"s"})", 51));
  EXPECT_EQ(calls_.take().back(), R"(handleDDHello {"signer":"s"})");
  const auto all = layer_.env().snapshot();
  EXPECT_EQ(all.size(), 32u);
  EXPECT_FALSE(all.contains("DDHELLO"));
}

TEST_F(DispatchTest, SendToVerifiersWrapsRecordsAndHandsThemToTheLapRelay) {
  FinalizedPayload fp;
  fp.FinalizerNodeID = self_;
  fp.Payload = std::make_shared<blockchain::Payload>();
  fp.Payload->Height = 41;
  layer_.dispatch().sendToVerifiers(fp);
  auto c = calls_.take();
  ASSERT_EQ(c.size(), 1u);
  // The recorded text is lapOwn, four characters of the node id, then the envelope. Searching from
  // position 7 skips the first space and finds the one after the id at 11, so the envelope starts
  // at 12.
  const std::string raw = c[0].substr(c[0].find(' ', 7) + 1);
  EXPECT_TRUE(c[0].starts_with("lapOwn eeee {\"type\":\"SIGNED\",\"data\":{\"payload\":"));
  auto m = decodeEnvelope(B(raw));
  ASSERT_TRUE(m);
  // The envelope takes its height from the payload, 41, while the reception record below notes the
  // tip, 50, as its round.
  EXPECT_EQ(m->Height, 41u);
  EXPECT_EQ(m->Data.text(), brova::json::Encode(fp));
  auto e = layer_.rx().entry(envelopeID(B(raw)));
  ASSERT_TRUE(e);
  // An own message is recorded with zero copies because nothing has arrived from the network yet.
  // This tells it apart from a received one, which starts at 1.
  EXPECT_EQ(e->copies, 0);
  EXPECT_EQ(e->author, self_);
  EXPECT_EQ(e->round, 50u);
  // A copy coming back leaves the own entry at 0; its first arrival replaces it.
  layer_.rx().rxDup(envelopeID(B(raw)));
  EXPECT_EQ(layer_.rx().entry(envelopeID(B(raw)))->copies, 0);

  // Without a payload there is no height to take, so the envelope gets 0 and is sent nevertheless.
  // The two sends after it run without a tip: they still reach the lap relay, but there is no
  // round under which to record them.
  FinalizedPayload empty;
  layer_.dispatch().sendToVerifiers(empty);
  OrganizerSig sig;
  sig.Height = 49;
  node_.setTip(std::nullopt);
  layer_.dispatch().sendToVerifiers(sig);
  blockchain::Payload p;
  p.Height = 48;
  layer_.dispatch().sendToVerifiers(p);
  c = calls_.take();
  ASSERT_EQ(c.size(), 3u);
  const auto env = [](const std::string& call) {
    return *decodeEnvelope(B(call.substr(call.find(' ', 7) + 1)));
  };
  EXPECT_EQ(env(c[0]).Type, "SIGNED");
  EXPECT_EQ(env(c[0]).Height, 0u);
  EXPECT_EQ(env(c[1]).Type, "DDSIG");
  EXPECT_EQ(env(c[1]).Height, 49u);
  EXPECT_EQ(env(c[2]).Type, "ORGANIZED");
  EXPECT_EQ(env(c[2]).Height, 48u);
  EXPECT_FALSE(layer_.rx().entry(envelopeID(B(c[1].substr(c[1].find(' ', 7) + 1)))))
      << "not recorded without a tip";
}

TEST(ClockBlockEnvelope, BuiltOnceAndKept) {
  blockchain::ClockBlock cb;
  // Without a block there is no envelope to build, and both functions say so by returning nothing.
  // That empty result is not kept: once the block is set, the next cbRaw builds the real bytes.
  EXPECT_FALSE(cbBytes(cb));
  EXPECT_TRUE(cbRaw(cb).empty());
  cb.NewBlock = std::make_shared<blockchain::Block>();
  cb.NewBlock->Header->Height = 9;
  const Bytes first = cbRaw(cb);
  auto m = decodeEnvelope(first);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "CLOCKBLOCK");
  // The height comes from the block, the one place where 9 was set.
  EXPECT_EQ(m->Height, 9u);
  EXPECT_EQ(m->Data.text(), brova::json::Encode(cb));
  // Changing a field after the first cbRaw no longer affects what is sent. A caller therefore has
  // to finish the clock block before asking for its bytes.
  cb.Header->NodeID = "changed later";
  EXPECT_EQ(cbRaw(cb), first);
}

}  // namespace
