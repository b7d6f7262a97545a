// Graduation and hand-over with the real pools, the onliners and the worker queue, the new
// organizers plain UDP sinks on loopback: what is cleared, kept and handed on, the log lines
// byte for byte, the envelopes as jq reads them, and who is served when.
#include "service/round/handover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/net/net_test_util.h"
#include "service/round/round_layer.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "testing/outside_tool.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using blockchain::ReplayPos;
using blockchain::TX;
using namespace std::chrono_literals;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kOther(64, 'e');

ReplayPos Pos(uint32_t from, uint32_t ord, uint8_t fill) {
  ReplayPos p{.FromH = from, .Ord = ord};
  p.Hash.fill(fill);
  return p;
}

TX Pay(uint64_t amount) {
  TX tx;
  tx.From = kOther;
  tx.To = kA;
  tx.Balance = amount;
  return tx;
}

// The raw datagrams a sink receives: the first within `first`, each further one within 300 ms.
std::vector<std::string> Received(nettest::Peer& sink, std::chrono::milliseconds first = 2000ms) {
  std::vector<std::string> out;
  std::chrono::milliseconds wait = first;
  while (auto got = sink.recv(wait)) {
    out.emplace_back(got->begin(), got->end());
    wait = 300ms;
  }
  return out;
}

// Waits up to 10 s for a log line holding `part`.
bool AwaitLine(const servicetest::LogLines& log, std::string_view part) {
  for (int i = 0; i < 1000; ++i) {
    if (log.Has(part)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class HandoverTest : public testing::Test {
 protected:
  static constexpr uint32_t kH = 7;

  void SetUp() override {
    s_ = servicetest::BuildWithSinks(keys_, {{kA, &a_}, {kB, &b_}, {kC, &c_}});
    ASSERT_TRUE(s_);
    self_ = s_->NodeID();
    r1_ = blockchain::handletest::Row(std::string(64, '1'), 1);
    r2_ = blockchain::handletest::Row(std::string(64, '2'), 1);
    r3_ = blockchain::handletest::Row(std::string(64, '3'), 1);
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  // WQ[0] this node, WQ[2] the three sinks (and this node when `organizes`).
  void Queue(bool organizes) {
    std::vector<std::string> third{kA, kB, kC};
    if (organizes) third.push_back(self_);
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({self_}), blockchain::Pairs({kOther}),
                              blockchain::Pairs(third)};
  }
  // A registration and an update with positions, a row of attribute 3, and two payments.
  void Stage() {
    {
      std::lock_guard lock(s_->pendingPK.mu);
      s_->pendingPK.rows = {r1_, r2_, r3_};
      s_->pendingPK.attrs = {Attr::REGISTRATION, Attr::UPDATE, static_cast<Attr>(3)};
      s_->pendingPK.pos = {{r1_.ID, Pos(5, 1, 0xab)}, {r3_.ID, Pos(5, 2, 0xcd)}};
    }
    std::lock_guard lock(s_->pendingTX.mu);
    s_->pendingTX.txs = {{blockchain::TXKey(t1_), t1_}, {blockchain::TXKey(t2_), t2_}};
    s_->pendingTX.pos = {{blockchain::TXKey(t1_), Pos(6, 4, 0x01)}};
  }
  std::vector<std::string> PoolRows() {
    std::lock_guard lock(s_->pendingPK.mu);
    std::vector<std::string> out;
    for (size_t i = 0; i < s_->pendingPK.rows.size(); ++i) {
      out.push_back(s_->pendingPK.rows[i].ID.substr(0, 1) + ":" +
                    std::to_string(static_cast<uint32_t>(s_->pendingPK.attrs.at(i))) +
                    (s_->pendingPK.pos.contains(s_->pendingPK.rows[i].ID) ? "+pos" : ""));
    }
    return out;
  }
  std::vector<uint64_t> PoolTXs() {
    std::lock_guard lock(s_->pendingTX.mu);
    std::vector<uint64_t> out;
    for (const auto& [key, tx] : s_->pendingTX.txs) {
      out.push_back(tx.Balance * 10 + (s_->pendingTX.pos.contains(key) ? 1 : 0));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  blockchain::BlockPtr Latest() {
    auto b = blockchain::handletest::Passive(*s_->Latest());
    b->Header->Height = kH;
    return b;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer a_, b_, c_;
  std::shared_ptr<service::Service> s_;
  std::string self_;
  Node r1_, r2_, r3_;
  const TX t1_ = Pay(1), t2_ = Pay(2);
};

TEST_F(HandoverTest, GraduationClearsWhatTheBestHoldsAndHandsTheRestToTheHeard) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  auto best = std::make_shared<blockchain::Payload>();
  best->Nodes = {r1_};
  best->TXs = {t1_};
  const std::string rh1 = brova::HexEncode(Pos(5, 1, 0xab).Hash);
  const std::string rh4 = brova::HexEncode(Pos(6, 4, 0x01).Hash);
  const struct {
    const char* name;
    std::shared_ptr<blockchain::Payload> best;
    bool organizes;
    std::string line;
    std::vector<std::string> rows;  // the row pool after: ID head, attribute, position kept
    std::vector<uint64_t> txs;      // the transaction pool after: amount * 10 + position kept
    std::vector<std::string> sent;  // what jq reads of the envelopes: type, rf, ro, rh
  } cases[] = {
      {"no best payload", nullptr, false,
       "0 MSGS cleared (in the final best); residue 2 rows, 2 TXs/names/paychecks, M emptied; "
       "to the 3 other new dd-ers as each is heard (1 heard so far)",
       {}, {},
       {"[\"REGISTER_STAGED\",5,1,\"" + rh1 + "\"]", "[\"UPDATE_STAGED\",null,null,null]",
        "[\"TX\",6,4,\"" + rh4 + "\"]", "[\"TX\",null,null,null]"}},
      {"in the best", best, false,
       "2 MSGS cleared (in the final best); residue 1 rows, 1 TXs/names/paychecks, M emptied; "
       "to the 3 other new dd-ers as each is heard (1 heard so far)",
       {}, {}, {"[\"UPDATE_STAGED\",null,null,null]", "[\"TX\",null,null,null]"}},
      {"a new organizer too", best, true,
       "2 MSGS cleared (in the final best); residue 1 rows, 1 TXs/names/paychecks, kept as M "
       "(this node is a new dd-er too); to the 3 other new dd-ers as each is heard (1 heard so "
       "far)",
       {"2:2", "3:3+pos"}, {20}, {"[\"UPDATE_STAGED\",null,null,null]", "[\"TX\",null,null,null]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(c.organizes);
    Stage();
    s_->onliners.note(kH, kA, kH);
    servicetest::LogLines log;
    service::graduate(*s_, Latest(), c.best);
    EXPECT_EQ(log.With("_GRAD_ H:7 graduated"),
              std::vector<std::string>{"_GRAD_ H:7 graduated to signer: " + c.line});
    EXPECT_EQ(PoolRows(), c.rows);
    EXPECT_EQ(PoolTXs(), c.txs);

    // The one heard so far gets the residue at once, in order, with the staged positions.
    const std::vector<std::string> got = Received(a_);
    std::string stream;
    for (const std::string& g : got) stream += g + "\n";
    const std::string read = jq.Output("-c '[.type, .rf, .ro, .rh]'", stream);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = read.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(read.substr(at, nl - at));
    }
    // Rows first, in pool order; the transactions in no particular order.
    std::vector<std::string> want = c.sent;
    const auto txs = [](std::vector<std::string>& v) {
      auto first = std::find_if(v.begin(), v.end(), [](const std::string& l) {
        return l.starts_with("[\"TX\"");
      });
      std::sort(first, v.end());
    };
    txs(lines);
    txs(want);
    EXPECT_EQ(lines, want);
    ASSERT_TRUE(AwaitLine(log, "handed"));
    const size_t n = c.sent.size();
    EXPECT_EQ(log.With("handed"), std::vector<std::string>{brova::Sprintf(
                                      "_GRAD_ H:7 handed %d/%d MSGS to new dd-er %s", n, n,
                                      utils::Short(kA))});
  }
}

TEST_F(HandoverTest, EachNewOrganizerIsServedOnceWhileTheListIsHeld) {
  Queue(false);
  Stage();
  service::graduate(*s_, Latest(), nullptr);  // nobody heard
  const struct {
    const char* what;
    std::string did;
    uint32_t h;
    nettest::Peer* sink;
    size_t want;
  } steps[] = {
      {"a hello for another height", kB, kH + 1, &b_, 0},
      {"a hello at the height", kB, kH, &b_, 4},
      {"the same organizer again", kB, kH, &b_, 0},
      {"this node's own hello", self_, kH, nullptr, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    service::handoverTo(*s_, st.did, st.h);
    if (st.sink) {
      EXPECT_EQ(Received(*st.sink, st.want ? 2000ms : 300ms).size(), st.want);
    }
  }
  EXPECT_FALSE(s_->handover.served(self_));

  // The cleaning at the graduation height keeps the list; past it, late hellos get nothing.
  service::handoverRetire(*s_, kH);
  EXPECT_EQ(s_->handover.height(), kH);
  service::handoverRetire(*s_, kH + 1);
  EXPECT_EQ(s_->handover.height(), 0u);
  service::handoverTo(*s_, kC, kH);
  EXPECT_TRUE(Received(c_, 300ms).empty());
  EXPECT_FALSE(s_->handover.served(kC));
}

TEST_F(HandoverTest, AnOrganizerWithoutARouteShowsTheShortfall) {
  Queue(false);
  Stage();
  servicetest::LogLines log;
  const std::string nowhere(64, 'f');  // no mesh entry, no session, no connectors
  service::graduate(*s_, Latest(), nullptr);
  service::handoverTo(*s_, nowhere, kH);
  ASSERT_TRUE(AwaitLine(log, "handed"));
  EXPECT_EQ(log.With("handed"),
            std::vector<std::string>{brova::Sprintf("_GRAD_ H:7 handed 0/4 MSGS to new dd-er %s",
                                                    utils::Short(nowhere))});
}

}  // namespace
