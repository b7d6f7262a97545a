// The observed address over real sessions on loopback: a probe against connectors that answer
// as a connector does, with another nonce, not at all, under another key or not at all
// listening; the connector's side on a full server's own sync server; and the "myip" report
// over a registered column.
// Its connectors listen on the fixed ports of loopback addresses:
// ctest-resource-lock: vimo_ports
#include "service/peers/observed_addr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/node_views.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "service/whoami_peer.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using utils::Short;
using whoamitest::Answer;

// The tests take different numbers (1 and 2 for the probe, 3 for the asker, 4 and 5 for the
// report), so they do not share identities.
std::shared_ptr<const utils::BlsSign> KeyOf(uint64_t n) { return sesstest::Key(5700 + n); }

using rowtest::Signed;

// Empty pieces are kept: "a||b" gives "a", "", "b", an empty text gives one empty piece, and a
// trailing separator adds an empty last one. The counts of lines and fields below rely on this.
std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    // substr takes a length, not an end position, hence at - from; the last piece runs to the end
    // of the text.
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

class ObservedAddr : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
  }
  // Registers full servers with these keys at 127.57.<net>.<i+1>:17939, then this node with a
  // column of them (and `extra` entries).
  void Register(uint8_t net, const std::vector<std::shared_ptr<const utils::BlsSign>>& peers,
                std::vector<std::string> extra = {}) {
    // The peers' rows stand before this node's row in one block. The column follows the order of
    // peers, with the extra entries last, and the report is expected in that same order.
    std::vector<std::pair<Node, Attr>> rows;
    std::vector<std::string> column;
    for (size_t i = 0; i < peers.size(); ++i) {
      rows.push_back({Signed(*peers[i], true, Addr(net, i), {}), Attr::REGISTRATION});
      column.push_back(peers[i]->DID() + "|1");
    }
    for (std::string& e : extra) column.push_back(std::move(e));
    rows.push_back({Signed(me_, true, "127.0.0.1:17939", column), Attr::REGISTRATION});
    rowtest::Write(*s_, std::move(rows));
  }
  static std::string Addr(uint8_t net, size_t i) {
    return brova::Sprintf("127.57.%d.%d:17939", net, i + 1);
  }
  static std::string Listen(uint8_t net, size_t i) {
    return brova::Sprintf("127.57.%d.%d:28633", net, i + 1);
  }

  // The order of these members matters. me_ is built from keys_, and destruction runs backwards,
  // so the service goes before the keys and the home folder it was built on.
  servicetest::Home home_;
  servicetest::Keys keys_;
  utils::BlsSign me_{keys_.service};
  std::shared_ptr<service::Service> s_;
};

TEST_F(ObservedAddr, AProbeFailsWithTheReasonOfEachBadConnector) {
  struct Case {
    std::string name;
    Answer answer;
    bool listening;
    bool otherKey;
    std::string want;  // the error, or its start with a trailing "…"
  };
  // Each probe asks for a. In the "another key" case b answers at the address where a is expected.
  const auto a = KeyOf(1);
  const auto b = KeyOf(2);
  const std::vector<Case> cases = {
      {"another nonce", Answer::kOtherNonce, true, false, "answer not ours: <nil>"},
      {"silent", Answer::kSilent, true, false,
       "no answer within 3s (connector on an older build?)"},
      {"another key", Answer::kTrue, true, true,
       "answered as " + Short(b->DID()) + ", not " + Short(a->DID())},
      {"closed port", Answer::kTrue, false, false, "session: …"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Stays null for the closed port; the checks on peer further down apply to cases that listen.
    std::unique_ptr<whoamitest::Connector> peer;
    if (c.listening) {
      peer = std::make_unique<whoamitest::Connector>(Listen(1, i), c.otherKey ? b : a, c.answer);
    }
    auto r = service::probeConnector(*s_, a->DID(), Addr(1, i));
    ASSERT_FALSE(r);
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three leaves "session: ". What follows
      // comes from the failed connection and is not compared.
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    // Another node at the address hears nothing of the probe.
    if (c.otherKey) {
      EXPECT_EQ(peer->frames(), 0u);
    }
    if (c.answer == Answer::kOtherNonce || c.answer == Answer::kSilent) {
      // One question per probe: a wrong answer or silence does not make it ask again.
      EXPECT_EQ(peer->whoamis(), 1u);
    }
  }
}

TEST_F(ObservedAddr, TheConnectorAnswersWithTheAskersAddressAndIgnoresAnEmptyNonce) {
  servicetest::LogLines logs;
  const std::vector<std::string> bound = s_->tcp.addresses();
  ASSERT_FALSE(bound.empty());
  const auto asker = KeyOf(3);
  auto sess = service::net::Dial(asker->DID(), bound[0], std::chrono::seconds(5), s_->NodeID(),
                                 sesstest::KeysOf(asker));
  ASSERT_TRUE(sess) << sess.error().Message();
  const auto send = [&](const std::string& text) {
    // Send gives back an error, which is false on success. An ASSERT inside a lambda leaves the
    // lambda and not the test, so a failed send shows up again in the waits below.
    ASSERT_FALSE((*sess)->Send(
        brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        std::chrono::seconds(5)));
  };
  send(R"({"type":"whoami","nonce":""})");
  ASSERT_TRUE(nettest::Eventually([&] {
    return logs.Has("SyncServer: malformed whoami from " + (*sess)->LocalAddr() + " — ignored");
  })) << logs.All();

  const std::string nonce(32, 'a');
  // The unknown field "extra" must not make the message malformed.
  send(R"({"type":"whoami","nonce":")" + nonce + R"(","extra":1})");
  auto frame = (*sess)->Recv(std::chrono::seconds(5));
  // The answer to the empty nonce would have come first.
  ASSERT_TRUE(frame) << frame.error().Message();
  auto got = brova::json::Decode<service::whoamiMsg>(std::string(frame->begin(), frame->end()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Type, "whoami");
  EXPECT_EQ(got->Nonce, nonce);
  // Both ends of one connection are compared crosswise: what the server observed is this side's
  // local end, and the server's own end is this side's remote one.
  EXPECT_EQ(got->Observed, (*sess)->LocalAddr());
  EXPECT_EQ(got->ConnectorEnd, (*sess)->RemoteAddr());
  // Nanoseconds divided by a million give milliseconds. The answer's time may differ by up to a
  // second either way.
  const int64_t now = brova::SystemClock().UnixNano() / 1'000'000;
  EXPECT_LE(std::llabs(got->AnsweredAtMs - now), 1000);
  (*sess)->Close();
}

TEST_F(ObservedAddr, MyipNeedsARowAndAConnectorOtherThanThisNode) {
  auto none = s_->topology->observedAddr();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "myip: this node is not registered yet — no .Connectors connector to ask");
  // The column holds nothing but this node itself. That entry is passed over, so the outcome is an
  // empty list and not a node asking itself.
  Register(2, {}, {me_.DID() + "|1"});
  auto empty = s_->topology->observedAddr();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "myip: .Connectors is empty — no connector to ask");
}

TEST_F(ObservedAddr, MyipReportsEachConnectorInColumnOrder) {
  servicetest::LogLines logs;
  const auto a = KeyOf(4);
  const auto b = KeyOf(5);
  // The second connector is not running.
  Register(3, {b, a});
  // a is second in the column, hence index 1; nothing listens at index 0, which belongs to b.
  whoamitest::Connector up(Listen(3, 1), a);

  auto report = s_->topology->observedAddr();
  ASSERT_TRUE(report) << report.error().Message();
  const std::vector<std::string> lines = SplitText(*report, '\n');
  // One line for the registered address and one per connector. SplitText would give a fourth,
  // empty piece if the report ended in a newline.
  ASSERT_EQ(lines.size(), 3u) << *report;
  EXPECT_EQ(lines[0], "registered|127.0.0.1:17939");

  const std::vector<std::string> fail = SplitText(lines[1], '|');
  // The reason's wording after "session: " is left open, so the line may split into more than four
  // pieces.
  ASSERT_GE(fail.size(), 4u) << lines[1];
  EXPECT_EQ(fail[0], "fail");
  EXPECT_EQ(fail[1], Short(b->DID()));
  EXPECT_EQ(fail[2], Addr(3, 0));
  EXPECT_TRUE(fail[3].starts_with("session: ")) << lines[1];

  const std::vector<std::string> ok = SplitText(lines[2], '|');
  // The count holds as long as the two JSON fields at the end contain no '|' themselves.
  ASSERT_EQ(ok.size(), 11u) << lines[2];
  EXPECT_EQ(ok[0], "ok");
  EXPECT_EQ(ok[1], Short(a->DID()));
  EXPECT_EQ(ok[2], Addr(3, 1));
  EXPECT_EQ(ok[3], up.lastSeen());
  EXPECT_TRUE(std::regex_match(ok[4], std::regex(R"(\d+\.\d)"))) << ok[4];
  EXPECT_EQ(ok[5], "one-shot");
  // No NAT on loopback: the connector sees the local end itself.
  EXPECT_EQ(ok[6], ok[3]);
  const std::regex clock(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  EXPECT_TRUE(std::regex_match(ok[7], clock)) << ok[7];
  EXPECT_TRUE(std::regex_match(ok[8], clock)) << ok[8];
  auto req = brova::json::Decode<service::whoamiMsg>(ok[9]);
  auto resp = brova::json::Decode<service::whoamiMsg>(ok[10]);
  ASSERT_TRUE(req && resp);
  // 32 lowercase hex digits stand for 16 bytes. The answer must repeat them unchanged.
  EXPECT_TRUE(std::regex_match(req->Nonce, std::regex("[0-9a-f]{32}"))) << req->Nonce;
  EXPECT_EQ(resp->Nonce, req->Nonce);
  EXPECT_EQ(resp->Observed, ok[3]);

  EXPECT_TRUE(logs.Has("myip: connector " + Short(b->DID()) + "@" + Addr(3, 0) +
                       " did not answer: session: "))
      << logs.All();
  EXPECT_TRUE(logs.Has("myip: connector " + Short(a->DID()) + "@" + Addr(3, 1) +
                       " sees this node at " + ok[3] + " (local end " + ok[6] + ", RTT "))
      << logs.All();

  // The command-line views read the report.
  const std::string text = app::myipText(*report);
  EXPECT_NE(text.find("Registered in PKDB: 127.0.0.1:17939"), std::string::npos) << text;
  EXPECT_NE(text.find(Short(a->DID())), std::string::npos) << text;
  EXPECT_FALSE(app::myipShort(*report).empty());
}

TEST(ClockText, PrintsTheUTCTimeOfDayToTheMillisecond) {
  // 1,700,000,000 s is 19,675 whole days and 80,000 s; 80,000 = 22 × 3600 + 13 × 60 + 20, and the
  // last 123 ms are the fraction.
  const brova::Time t{std::chrono::milliseconds(1'700'000'000'123)};
  EXPECT_EQ(service::clockText(t), "22:13:20.123");
}

}  // namespace
