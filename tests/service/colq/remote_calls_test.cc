// A client's remote calls judged over scripted connectors: a client-mode service (no chain
// database) whose tip the test sets, and a table of connectors that answer as each case
// says, so the agreement rules, the mutes, the statistics and the verdict memos are checked
// without a network.
#include "service/colq/remote_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/home_test_util.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/colq/call_whitelist.h"
#include "service/colq/colq_client.h"
#include "service/net/consensus_records.h"
#include "service/round/verification.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using service::ColqOutcome;
using service::ColqTarget;
using service::colqMsg;
using servicetest::LogLines;
using namespace std::chrono_literals;

// One connector's answer, as a case writes it.
struct Ans {
  // kTip carries the client's own tip hash, kLabel a height and a filler hash, and kBare leaves
  // both tip fields unset. kErr and kSilent both fail; kSilent is also flagged as a transport
  // failure, meaning the connector was not reached at all.
  enum Kind { kTip, kLabel, kBare, kErr, kSilent } kind = kTip;
  std::string out;   // kTip, kLabel, kBare: the output; kErr, kSilent: the error text
  uint32_t h = 0;    // kLabel: the tip height it names (another hash than the client's)
};
Ans Tip(std::string out) { return {Ans::kTip, std::move(out), 0}; }
Ans Label(uint32_t h, std::string out) { return {Ans::kLabel, std::move(out), h}; }
Ans Bare(std::string out) { return {Ans::kBare, std::move(out), 0}; }
Ans Err(std::string text) { return {Ans::kErr, std::move(text), 0}; }
Ans Silent() { return {Ans::kSilent, "dial: connection refused", 0}; }

std::string DID(unsigned n) { return blockchain::hometest::DidOf('c', n); }

// Connectors that answer from a script; each request is noted.
class ScriptedPeers : public service::CallPeers {
 public:
  // The ids run upward from firstID in script order, so script_[i] belongs to ids_[i]. The tip is
  // passed as a callback and read when a connector is asked, so the hash follows a later change of
  // the client's tip. The height in tipH does not follow and has to be set by hand.
  ScriptedPeers(unsigned firstID, std::vector<Ans> script, std::function<common::Hash()> tip)
      : script_(std::move(script)), tip_(std::move(tip)) {
    for (size_t i = 0; i < script_.size(); ++i) ids_.push_back(DID(firstID + unsigned(i)));
  }
  // Lists the whole script on each call, muted connectors included: leaving those out is the
  // caller's work. The shared address is a filler, since nothing here dials.
  std::vector<ColqTarget> targets() override {
    ++rounds;
    std::vector<ColqTarget> out;
    for (const std::string& id : ids_) out.push_back({id, "127.0.0.1:1"});
    return out;
  }
  ColqOutcome ask(const ColqTarget& t, const colqMsg& req) override {
    // The id must be one that targets() handed out; the search has no end check.
    size_t i = 0;
    while (ids_[i] != t.id) ++i;
    {
      // The lock covers just the two notes. script_ and ids_ are filled in the constructor and not
      // changed afterwards, so they are read without it.
      std::lock_guard lock(mu_);
      asked.push_back(t.id);
      inputs.emplace_back(req.in.text());
    }
    const Ans& a = script_[i];
    ColqOutcome out;
    // A failed outcome carries the script's text in err and no answer. The transport flag is the
    // sole difference between a refusal and a connector that cannot be reached.
    if (a.kind == Ans::kErr || a.kind == Ans::kSilent) {
      out.err = a.out;
      out.transport = a.kind == Ans::kSilent;
      return out;
    }
    service::ColqAnswer ans;
    ans.msg.type = "colq_resp";
    ans.msg.op = req.op;
    ans.msg.out = brova::json::RawJSON(a.out);
    // An answer of kind kBare passes both branches, so its tip height and hash stay as a new
    // message has them.
    if (a.kind == Ans::kTip) {
      const common::Hash h = tip_();
      ans.msg.tiph = tipH;
      ans.msg.tip.assign(h.begin(), h.end());
    } else if (a.kind == Ans::kLabel) {
      ans.msg.tiph = a.h;
      // The same 32 filler bytes serve for any labelled height, so such an answer does not match
      // the client's tip hash even when the heights are equal.
      ans.msg.tip.assign(32, 0xee);
    }
    out.ans = std::move(ans);
    return out;
  }
  const std::string& id(size_t i) const { return ids_[i]; }
  size_t askedCount() {
    std::lock_guard lock(mu_);
    return asked.size();
  }

  // Height put on kTip answers. Peers() copies it from the client's tip once, so a test that moves
  // the tip while keeping its table must store the new height here too.
  std::atomic<uint32_t> tipH{0};
  std::atomic<int> rounds{0};
  std::mutex mu_;
  std::vector<std::string> asked;   // guarded by mu_
  std::vector<std::string> inputs;  // guarded by mu_

 private:
  std::vector<Ans> script_;
  std::vector<std::string> ids_;
  std::function<common::Hash()> tip_;
};

class RemoteCallsTest : public ::testing::Test {
 protected:
  // Builds a client without a chain database and without rounds, on the test clock. The NoDB check
  // makes a wrong mode fail here and not in some later case.
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys, /*full=*/false, &clock);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    ASSERT_TRUE(blockchain::NoDB.load());
  }
  // Sets the client's tip to a block of height h.
  void SetTip(uint32_t h) {
    // The block is installed as the tip directly, without being appended to a chain, so a test can
    // jump to any height or go from a tip to none and back.
    auto b = std::make_shared<blockchain::Block>(
        blockchain::hometest::BlockAt(h, blockchain::Genesis_NodeID()));
    blockchain::UpdateLatest(*s_->chain, b);
  }
  // Needs a tip: Latest() is dereferenced without a check. Tests that clear the tip therefore
  // expect an error before any connector is asked.
  common::Hash TipHash() { return blockchain::BlockHash(s_->Latest()->Head()); }
  std::shared_ptr<ScriptedPeers> Peers(std::vector<Ans> script) {
    // Each table gets ten ids of its own, the first from 100, the next from 110. Mutes are held by
    // the service, which all cases of a test share, so reused ids would carry a mute from one case
    // into the next. A script longer than ten would overlap the following table.
    auto p = std::make_shared<ScriptedPeers>(next_, std::move(script), [this] { return TipHash(); });
    next_ += 10;
    // Call SetTip before Peers, or the table keeps the old height. Without a tip the height is 0.
    p->tipH = s_->Latest() ? s_->Latest()->Head().Height : 0;
    return p;
  }

  // The service is declared after the home, the keys and the clock it was built with, so it is
  // destroyed before them.
  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  std::shared_ptr<service::Service> s_;
  unsigned next_ = 100;
};

TEST_F(RemoteCallsTest, ExactCallsTakeThreeAlikeAtTheClientsTip) {
  SetTip(100);
  const std::string behind = service::errBehindOCs().Message();
  // Two different failures. Fewer than three connectors at the client's tip means the client is
  // behind, whatever they answer. With three or more there but no three equal outputs this text is
  // expected: two answers "1" and two answers "2" make four at the tip, yet no three alike.
  const std::string noThree = "GetPKById: no 3 of the OCs at this tip agree";
  struct Case {
    std::string name;
    std::vector<Ans> answers;
    std::string want;     // the output, or the error's text
    std::string logPart;  // a line that must be logged ("" for none)
    std::vector<size_t> muted;
  };
  for (const Case& c : std::vector<Case>{
           {"five alike", {Tip("1"), Tip("1"), Tip("1"), Tip("1"), Tip("1")}, "1", "", {}},
           {"three alike, two others", {Tip("2"), Tip("1"), Tip("1"), Tip("3"), Tip("1")}, "1", "", {}},
           {"two at the tip, three ahead",
            {Tip("1"), Label(101, "1"), Tip("1"), Label(101, "1"), Label(101, "1")}, behind,
            "_OC_ none of 5 OCs holds this client's tip H_100 (0 behind): GetPKById not taken", {}},
           {"three behind, two at the tip",
            {Label(99, "1"), Label(99, "1"), Tip("1"), Label(99, "1"), Tip("1")}, behind,
            "(3 behind)", {}},
           {"four at the tip in two pairs", {Tip("1"), Tip("2"), Tip("2"), Tip("1")}, noThree,
            "_OC_ 4 OCs at this client's tip H_100 answer GetPKById with no 3 alike (2 answers): "
            "not taken",
            {}},
           {"a refusal is muted, the chain's own error is not",
            {Err("call: bad input"), Tip("1"), Err("no connector for x at H_100: none left"),
             Tip("1"), Tip("1")},
            "1", "removed from servicing this client: call: bad input", {0}},
           {"a refusal fails the call", {Err("call: bad input"), Tip("1"), Tip("1"), Err("unknown op")},
            behind, "", {0, 3}},
           {"unlabelled answers never count at a tip",
            {Tip("1"), Bare("1"), Tip("1"), Bare("1"), Bare("1")}, behind, "", {}},
           {"a silent connector is muted", {Silent(), Tip("1"), Tip("1"), Tip("1")}, "1",
            "removed from servicing this client: dial: connection refused", {0}},
           {"an empty output is a value of its own", {Tip(""), Tip(""), Tip("1"), Tip("")}, "", "",
            {}},
       }) {
    // Two refusals among four connectors leave two answers, one short of three, so that case ends
    // as behind. In the case with the chain's own error three good answers remain and the call
    // succeeds.
    SCOPED_TRACE(c.name);
    LogLines log;
    auto peers = Peers(c.answers);
    service::RemoteCalls calls(*s_, peers);
    brova::Result<std::string> got = calls.callExact("GetPKById", "\"ab\"");
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    // Compares the error's identity as well as its text, because callers tell this failure apart
    // with Is().
    if (!got && c.want == behind) {
      EXPECT_TRUE(got.error().Is(service::errBehindOCs()));
    }
    if (!c.logPart.empty()) {
      EXPECT_TRUE(log.Has(c.logPart)) << log.All();
    }
    // Goes over all connectors of the case, so one muted without reason fails the test just as a
    // missing mute does.
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const bool want = std::find(c.muted.begin(), c.muted.end(), i) != c.muted.end();
      EXPECT_EQ(service::colqMuted(*s_, peers->id(i)), want) << i;
    }
  }
}

// A client that has taken no header holds only the genesis block it started from, and its
// connectors are ahead of it: their labels are not compared, three alike still decide.
TEST_F(RemoteCallsTest, AtTheStartBlockAgreementAloneDecides) {
  // The case depends on SetTip not having been called: the special rule holds at height 0 alone.
  ASSERT_EQ(s_->Latest()->Head().Height, 0u);
  const std::string behind = service::errBehindOCs().Message();
  struct Case {
    std::string name;
    std::vector<Ans> answers;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"three alike at tips of their own", {Label(57, "1"), Label(58, "1"), Label(57, "1")},
            "1"},
           {"three alike, one unlabelled", {Label(9, "1"), Bare("1"), Label(9, "2"), Tip("1")}, "1"},
           {"two alike", {Label(57, "1"), Label(57, "1"), Label(57, "2")},
            "GetPKById: no 3 of the OCs at this tip agree"},
           {"one connector", {Label(57, "1")}, behind},
           {"errors do not count", {Label(5, "1"), Err("no chain yet"), Label(5, "1")}, behind},
       }) {
    // In the second case the labelled, the unlabelled and the tip answer "1" add up to three, and
    // the "2" is outvoted. Two answers and an error stay below three, which is behind and not a
    // disagreement.
    SCOPED_TRACE(c.name);
    LogLines log;
    service::RemoteCalls calls(*s_, Peers(c.answers));
    brova::Result<std::string> got = calls.callExact("GetPKById", "\"ab\"");
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  // Once it holds a header, an answer at another tip fails again.
  SetTip(1);
  // Three outputs alike at H_57, which sufficed at the start block, now count for nothing because
  // the client stands at H_1.
  service::RemoteCalls later(*s_, Peers({Label(57, "1"), Label(57, "1"), Label(57, "1")}));
  brova::Result<std::string> got = later.callExact("GetPKById", "\"ab\"");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(service::errBehindOCs()));
}

TEST_F(RemoteCallsTest, AtMostFiveUnmutedConnectorsAreAsked) {
  SetTip(7);
  auto peers = Peers({Tip("1"), Tip("1"), Tip("1"), Tip("1"), Tip("1"), Tip("1"), Tip("1")});
  // Muting index 1 beforehand shows that muted connectors do not use up one of the five places:
  // indexes 0, 2, 3, 4 and 5 are asked, and 6 is left over.
  service::colqSetMute(*s_, peers->id(1), true);
  service::RemoteCalls calls(*s_, peers);
  ASSERT_TRUE(calls.callExact("NamesOf", "\"ab\""));
  std::vector<std::string> asked = peers->asked;
  // Sorted because the order in which connectors are asked is not part of what is checked.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{peers->id(0), peers->id(2), peers->id(3),
                                             peers->id(4), peers->id(5)}));
}

TEST_F(RemoteCallsTest, NoConnectorAtAllTopsUpAgainOnTheNextCall) {
  SetTip(40);
  LogLines log;
  service::RemoteCalls none(*s_, Peers({}));
  brova::Result<std::string> got = none.callExact("AddrOf", "\"ab\"");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(service::errBehindOCs()));
  EXPECT_TRUE(log.Has("_OC_ none of 0 OCs holds this client's tip H_40 (0 behind): AddrOf"));
  // The top-up height is set past the tip, so the next call at this tip tops up again.
  EXPECT_EQ(s_->topUpAt.load(), 41u);
  service::RemoteCalls three(*s_, Peers({Tip("1"), Tip("1"), Tip("1")}));
  EXPECT_TRUE(three.callExact("AddrOf", "\"ab\""));
  // A call that three connectors answered leaves the height at the tip itself, 40 and not 41.
  EXPECT_EQ(s_->topUpAt.load(), 40u);
}

// The bound T is the asked height less ten and not below 0: h 25 gives T 15, h 10 gives T 0. An
// answer at the client's tip wins at once. Otherwise two equal answers labelled T or higher
// decide, and a single one is accepted when nothing else usable came.
TEST_F(RemoteCallsTest, AsOfCallsTakeAnAnswerGivenAsOfTenHeightsBack) {
  SetTip(30);
  struct Case {
    std::string name;
    std::string in;
    std::vector<Ans> answers;
    std::string want;
    size_t asked;
    std::string logPart;
    int lone = -1;  // the connector a lone answer's line names
  };
  for (const Case& c : std::vector<Case>{
           {"at the tip at once", R"({"h":25,"u":0})", {Label(20, "7"), Tip("8"), Tip("9")}, "8", 2,
            ""},
           {"below T set aside, two alike at 15 and 20", R"({"h":25,"u":0})",
            {Label(14, "1"), Label(15, "2"), Label(14, "1"), Label(20, "2"), Label(21, "3")}, "2",
            4, ""},
           {"h 10 uses T 0", R"({"h":10,"u":1})", {Label(0, "5")}, "5", 1,
            "_RO_ ChooseNewNode H_10 usage 1: one OC answered as of T_0 (", 0},
           {"one lone answer", R"({"h":25,"u":0})", {Label(14, "1"), Label(16, "4"), Err("x")},
            "4", 3, "_RO_ ChooseNewNode H_25 usage 0: one OC answered as of T_15 (", 1},
           {"none agrees", R"({"h":25,"u":0})", {Label(16, "4"), Label(17, "5"), Bare("")},
            "no OC answered ChooseNewNode H_25 as of T_15", 3,
            "_RO_ ChooseNewNode H_25 usage 0: 2 OCs answered as of T_15, none agrees"},
           {"nothing", R"({"h":25,"u":0})", {Silent(), Err("call: bad input")},
            "no OC answered ChooseNewNode H_25 as of T_15", 2, ""},
       }) {
    SCOPED_TRACE(c.name);
    LogLines log;
    auto peers = Peers(c.answers);
    service::RemoteCalls calls(*s_, peers);
    brova::Result<std::string> got = calls.callAsOf("ChooseNewNode", c.in);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    // The count shows that asking goes one by one and stops at a decision. With labels 14, 15, 14,
    // 20 and 21 the two at 14 are set aside, 15 and 20 agree on "2" at the fourth request, and the
    // fifth connector is not asked.
    EXPECT_EQ(peers->askedCount(), c.asked);
    if (!c.logPart.empty()) {
      EXPECT_TRUE(log.Has(c.logPart)) << log.All();
    }
    if (c.lone >= 0) {
      // The expected line ends with the short id of the connector that gave the lone answer, so a
      // wrong name fails too.
      EXPECT_TRUE(log.Has(c.logPart + utils::Short(peers->id(size_t(c.lone))) + ")")) << log.All();
    }
  }
}

TEST_F(RemoteCallsTest, TheRoutingOfNamedCalls) {
  SetTip(30);
  // The draws take the first answer at the tip; PKLastCB the first answer at all; the rest
  // three alike.
  for (const char* fn : {"WQAt", "ROSet", "ChooseNewNode"}) {
    // Three different outputs tell the routes apart: the first-answer route returns "1", while a
    // route that needs three alike would fail.
    auto peers = Peers({Tip("1"), Tip("2"), Tip("3")});
    service::RemoteCalls calls(*s_, peers);
    EXPECT_EQ(*calls.callRemote(fn, R"({"h":3,"u":0})"), "1") << fn;
  }
  // The error is passed over and the unlabelled "12" is taken before "13" is reached, so this
  // route asks for no tip label.
  auto lastCB = Peers({Err("no chain yet"), Bare("12"), Tip("13")});
  service::RemoteCalls perOC(*s_, lastCB);
  EXPECT_EQ(*perOC.callRemote("PKLastCB", "\"ab\""), "12");
  // A connector that has no chain yet reports its chain's state and does not refuse the client, so
  // it stays in service.
  EXPECT_FALSE(service::colqMuted(*s_, lastCB->id(0)));
  auto exact = Peers({Tip("1"), Tip("2"), Tip("3")});
  service::RemoteCalls byThree(*s_, exact);
  EXPECT_FALSE(byThree.callRemote("GetPKById", "\"ab\""));
}

TEST_F(RemoteCallsTest, APerConnectorCallWithEveryConnectorDownGivesUpAfterAMinute) {
  auto peers = Peers({Silent(), Silent()});
  service::RemoteCalls calls(*s_, peers);
  LogLines log;
  const brova::MonoTime start = clock.Mono();
  std::atomic<bool> done{false};
  brova::Result<std::string> got = std::string();
  // Read when the call returns: the loop below may step the clock again before it sees done.
  brova::MonoTime ended{};
  // The call waits on the test clock, which moves when this thread steps it, so it needs a thread
  // of its own.
  std::thread call([&] {
    got = calls.callPerOC("PKLastCB", "\"ab\"");
    ended = clock.Mono();
    done = true;
  });
  // The bound of 10,000 steps keeps the loop finite. done is read again after settling, so that a
  // call that has just returned is less likely to be followed by another step.
  for (int i = 0; i < 10'000 && !done; ++i) {
    servicetest::Settle(clock);
    if (!done) clock.Step();
  }
  // got and ended are plain variables written by the other thread; they may be read after the
  // join.
  call.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no OC answered PKLastCB");
  const brova::Duration deadline = service::timing::Of(service::timing::kCallPerOCDeadline);
  const brova::Duration pause = service::timing::Of(service::timing::kCallPerOCPause);
  // The call may overrun the deadline by up to one pause. The rounds are one at the start and one
  // per pause: with a deadline of 60 s and a pause of 5 s that would be 60 / 5 + 1 = 13.
  EXPECT_GE(ended - start, deadline);
  EXPECT_LE(ended - start, deadline + pause);
  // A round a pause apart, each with a fresh list; the connectors are asked once, then muted.
  EXPECT_EQ(peers->rounds.load(), deadline / pause + 1);
  EXPECT_EQ(peers->askedCount(), 2u);
  EXPECT_EQ(log.With("removed from servicing this client: dial: ").size(), 2u) << log.All();
}

TEST_F(RemoteCallsTest, CallStatisticsSumUpEachTipHeight) {
  LogLines log;
  // Made while the tip is still the genesis block, so these answers are labelled H_0 at first.
  auto peers = Peers({Tip("1"), Tip("1"), Tip("1")});
  service::RemoteCalls calls(*s_, peers);
  // A per-connector call before any exact call fills a window of height 0.
  ASSERT_TRUE(calls.callPerOC("PKLastCB", "\"ab\""));
  SetTip(100);
  // Needed after SetTip: the hash follows the tip by itself, but without this line the answers
  // would pair the new hash with height 0.
  peers->tipH = 100;
  ASSERT_TRUE(calls.callExact("GetPKById", "\"aa\""));
  // The exact call at H_100 closes the window of height 0 and logs it. Its own window stays open,
  // hence one line so far.
  EXPECT_EQ(log.With("_CALLSTAT_").size(), 1u) << log.All();
  EXPECT_TRUE(log.Has("_CALLSTAT_ tip H_0 (tip H_0): calls 1 (failed 0), distinct 1, repeats 0, "
                      "waited 0.0 s | PKLastCB:1"))
      << log.All();
  // With the call above the window of H_100 holds "aa" three times and "bb" once: 4 calls, 2
  // distinct, 2 repeats. The line appears when the call at H_101 closes the window.
  ASSERT_TRUE(calls.callExact("GetPKById", "\"aa\""));
  ASSERT_TRUE(calls.callExact("GetPKById", "\"aa\""));
  ASSERT_TRUE(calls.callExact("GetPKById", "\"bb\""));
  SetTip(101);
  peers->tipH = 101;
  ASSERT_TRUE(calls.callExact("GetPKById", "\"aa\""));
  EXPECT_TRUE(log.Has("_CALLSTAT_ tip H_100 (tip H_100): calls 4 (failed 0), distinct 2, "
                      "repeats 2, waited 0.0 s | GetPKById:4"))
      << log.All();
  // A window without calls logs nothing.
  log.Clear();
  service::CallStats empty;
  // The first height opens a window and the second closes it with nothing counted.
  empty.height(5);
  empty.height(6);
  EXPECT_FALSE(log.Has("_CALLSTAT_"));
}

TEST_F(RemoteCallsTest, SignedPayloadVerdictsAreKeptPerTip) {
  SetTip(100);
  service::FinalizedPayload sp;
  sp.FinalizerNodeID = "ab";
  service::RemoteCalls nobody(*s_, Peers({Tip("true")}));
  // The missing payload is reported as such, although one connector at the tip would otherwise
  // give the behind error.
  EXPECT_EQ(nobody.verifyFinalizedAtOC(sp).Message(), "no signed payload");
  sp.Payload = std::make_shared<blockchain::Payload>();
  sp.Payload->Height = 99;

  // Behind: nothing kept.
  EXPECT_TRUE(nobody.verifyFinalizedAtOC(sp).Is(service::errBehindOCs()));
  EXPECT_EQ(nobody.finalizedMemo.size(), 0u);

  auto peers = Peers({Tip("true"), Tip("true"), Tip("true")});
  service::RemoteCalls calls(*s_, peers);
  EXPECT_FALSE(calls.verifyFinalizedAtOC(sp));
  EXPECT_FALSE(calls.verifyFinalizedAtOC(sp));
  // Two checks but three requests in all: the second verdict came from the memo. Without it there
  // would be six.
  EXPECT_EQ(peers->askedCount(), 3u);
  EXPECT_EQ(peers->inputs.at(0), brova::json::Encode(sp));
  // The connectors' refusals are failed answers, not three alike: no verdict to keep.
  auto refusing = Peers({Err("signature invalid: x"), Err("signature invalid: x"),
                         Err("signature invalid: x"), Tip("true"), Tip("true")});
  service::RemoteCalls no(*s_, refusing);
  // Two "true" answers remain beside three refusals. The equal error texts do not add up to a
  // verdict that the payload is bad, so the result is behind and may be asked again.
  EXPECT_TRUE(no.verifyFinalizedAtOC(sp).Is(service::errBehindOCs()));
  EXPECT_EQ(no.finalizedMemo.size(), 0u);

  // Without a tip: none.
  blockchain::UpdateLatest(*s_->chain, nullptr);
  EXPECT_EQ(calls.verifyFinalizedAtOC(sp).Message(), "no tip");
}

TEST(VerdictMemo, AVerdictLastsSixteenHeights) {
  service::VerdictMemo memo;
  memo.store("k", {100, ""});
  memo.store("old", {50, "bad"});
  // 116 - 100 = 16 is still within the limit, while the verdict of height 50 is 66 back and gone.
  // One height further "k" is dropped as well.
  ASSERT_TRUE(memo.find("k", 116));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.find("k", 117));
  EXPECT_EQ(memo.size(), 0u);
}

TEST_F(RemoteCallsTest, PayloadVerdictsAreKeyedByTipPayloadAndHeight) {
  std::vector<uint8_t> tip(32), ff(32, 0xff);
  for (size_t i = 0; i < tip.size(); ++i) tip[i] = static_cast<uint8_t>(i);
  // The key is the tip hash in hex, the payload hash in hex and the height in decimal, joined by
  // bars. Bytes 0 to 31 give 00 to 1f, with leading zeros kept.
  EXPECT_EQ(service::RemoteCalls::payloadKey(brova::ByteView(tip.data(), 32),
                                             brova::ByteView(ff.data(), 32), 0),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f|" +
                std::string(64, 'f') + "|0");

  blockchain::Payload p;
  p.Height = 41;
  service::RemoteCalls none(*s_, Peers({}));
  blockchain::UpdateLatest(*s_->chain, nullptr);
  // Without a tip no key can be formed, so this fails with a text of its own and not as behind.
  EXPECT_EQ(none.verifyPayloadAtOC(p, 0).Message(), "no payload or no tip");
  SetTip(42);
  auto peers = Peers({Tip("true"), Tip("true"), Tip("true")});
  service::RemoteCalls calls(*s_, peers);
  EXPECT_FALSE(calls.verifyPayloadAtOC(p, 0));
  EXPECT_FALSE(calls.verifyPayloadAtOC(p, 0));
  EXPECT_EQ(peers->askedCount(), 3u);
  // The request carries the height argument as given: 0 stays 0 and is not replaced by the
  // payload's own 41.
  brova::Result<service::verifyPayloadIn> asked =
      brova::json::Decode<service::verifyPayloadIn>(peers->inputs.at(0));
  ASSERT_TRUE(asked && asked->P);
  EXPECT_EQ(asked->H, 0u);
  EXPECT_EQ(asked->P->Height, 41u);
  // Another height is another question.
  EXPECT_FALSE(calls.verifyPayloadAtOC(p, 43));
  // Tip and payload are unchanged, so the three new requests come from the height in the key
  // alone.
  EXPECT_EQ(peers->askedCount(), 6u);
  // Behind: nothing kept, asked again.
  service::RemoteCalls behind(*s_, Peers({Tip("true")}));
  // The memo belongs to the RemoteCalls object. This new one does not see the verdict that calls
  // holds for the same tip, payload and height, and has to ask.
  EXPECT_TRUE(behind.verifyPayloadAtOC(p, 0).Is(service::errBehindOCs()));
  EXPECT_EQ(behind.payloadMemo.size(), 0u);
}

// verifyPayload of a node without chain database hands the payload alone to its connectors.
struct HeightsAsked : service::NoRemoteQueries {
  // Notes the height and accepts the payload: an empty error means valid.
  brova::Error verifyPayloadAtOC(const blockchain::Payload&, uint32_t h) override {
    heights.push_back(h);
    return {};
  }
  std::vector<uint32_t> heights;
};

TEST(RemoteCallsDBLess, VerifyPayloadAsksWithHeightZero) {
  servicetest::Home home;
  servicetest::Keys keys;
  // The test keeps its own pointer to the object, to read the heights after the service has used
  // it.
  auto remote = std::make_shared<HeightsAsked>();
  service::Service::Options o = servicetest::Options(keys, /*full=*/false);
  o.rounds = false;
  o.remote = remote;
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  blockchain::Payload p;
  p.Height = 77;
  EXPECT_FALSE(service::verifyPayload(*s, p));
  // Comparing the whole list checks two things: the connectors were asked once, and with 0 in
  // place of the payload's height 77.
  EXPECT_EQ(remote->heights, std::vector<uint32_t>{0});
}

}  // namespace
