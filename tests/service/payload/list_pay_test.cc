// The wallet listing on a full server over a real chain in a temporary home, asked as the
// client API hands requests over; and on a phone in a child process (a client node sets the
// phone flag process-wide), whose connectors are a test implementation at the column-query
// boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/records.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/pay_view.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/ledger_test_util.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/store/block_read.h"
#include "brova/base/json.h"
#include "service/payload/list_pay.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"

namespace {

using blockchain::BlockPtr;
using blockchain::LedgerEntry;
using blockchain::ledgertest::Did;
using servicetest::Ask;

// Three lines as a connector gives them: the middle one stamped.
std::string PhoneLedger() {
  std::vector<LedgerEntry> lines(3);
  for (uint32_t i = 0; i < 3; ++i) {
    lines[i].H = 5 + i;
    lines[i].K = "in";
    lines[i].A = 1 + i;
    lines[i].B = 10 + i;
  }
  lines[1].T = 777;
  return brova::json::Encode(lines);
}

// A phone's connectors: the ledger answer above, and the stamps of every height asked
// (`answer`) or none; the stamp questions counted.
struct PhoneConnectors : service::NoRemoteQueries {
  std::optional<std::string> fetchPR(const blockchain::PRQuery& q) override {
    if (q.Op == "ledger") return PhoneLedger();
    return std::nullopt;
  }
  std::optional<std::vector<int64_t>> stampsRemote(const std::vector<uint32_t>& hs) override {
    ++asked;
    heights = hs;
    if (!answer) return std::nullopt;
    std::vector<int64_t> out;
    for (uint32_t h : hs) out.push_back(1000 + h);
    return out;
  }
  bool answer = true;
  std::atomic<int> asked{0};
  std::vector<uint32_t> heights;
};

// Prints the view of the phone's own wallet, then "asked N heights h1,h2,...".
VIMO_CHILD(list_pay_phone) {
  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options o = servicetest::Options(keys, /*full=*/false);
  o.rounds = false;
  auto remote = std::make_shared<PhoneConnectors>();
  remote->answer = args.at(0) == "answer";
  o.remote = remote;
  auto s = service::Service::Create(std::move(o));
  if (!s) return 2;
  auto r = Ask<api::PayReply>(**s, api::PayRequest{.Target = "", .N = 0});
  if (!r) return 3;
  std::string hs;
  for (uint32_t h : remote->heights) hs += (hs.empty() ? "" : ",") + std::to_string(h);
  std::printf("%s\nasked %d heights %s\n", r->View.c_str(), remote->asked.load(), hs.c_str());
  (*s)->Stop();
  return 0;
}

class ListPayTest : public ::testing::Test {
 protected:
  // The node, a payee and 31 members registered at 1; at 2 the node pays the payee 1100
  // times; at 3, a block without a stamp, once more; at 4 it registers the name "mine".
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    std::vector<std::string> regs{Self(), payee_};
    for (unsigned n = 1; n <= 31; ++n) regs.push_back(Did(n));
    Append(blockchain::ledgertest::NextBlock(*s_->Latest(), regs));
    std::vector<blockchain::TX> pays;
    for (uint64_t a = 1; a <= 1100; ++a) pays.push_back(blockchain::ledgertest::Transfer(Self(), payee_, a));
    Append(blockchain::ledgertest::NextBlock(*s_->Latest(), {}, pays));
    BlockPtr unstamped = blockchain::ledgertest::NextBlock(
        *s_->Latest(), {}, {blockchain::ledgertest::Transfer(Self(), payee_, 5000)});
    unstamped->Header->Timestamp = 0;
    Append(unstamped);
    Append(blockchain::ledgertest::NextBlock(*s_->Latest(), {}, {},
                                             {blockchain::ledgertest::Register(Self(), "mine")}));
  }
  void Append(const BlockPtr& b) { ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b)); }
  std::string Self() const { return s_->NodeID(); }
  api::PayReply List(const std::string& target, int32_t n) {
    auto r = Ask<api::PayReply>(*s_, api::PayRequest{.Target = target, .N = n});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : api::PayReply{};
  }
  blockchain::PayView View(const api::PayReply& r) {
    auto v = brova::json::Decode<blockchain::PayView>(r.View);
    EXPECT_TRUE(v) << r.View;
    return v ? *v : blockchain::PayView{};
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  const std::string payee_ = Did(0x10000000);  // outside the "a0000" prefix
  std::shared_ptr<service::Service> s_;
};

TEST_F(ListPayTest, LinesWantedAndTheOwnWallet) {
  for (const auto& [n, lines] : std::vector<std::pair<int32_t, size_t>>{
           {0, 10}, {-1, 10}, {3, 3}, {1000, 1000}, {5000, 1000}}) {
    SCOPED_TRACE(n);
    const api::PayReply r = List("", n);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(View(r).Ledger.size(), lines);
  }
  const api::PayReply r = List("", 0);
  EXPECT_EQ(r.PK, Self());
  EXPECT_EQ(r.Short, blockchain::ShortestUniqueOf(*s_->chain, Self()));
  EXPECT_EQ(r.Names, std::vector<std::string>{"mine"});
  EXPECT_EQ(r.Latest, 4u);
  const blockchain::WalletBalance w = blockchain::WalletOf(*s_->chain, Self());
  EXPECT_EQ(View(r).Balance, w.balance);
  EXPECT_EQ(View(r).Paid, w.paid);
  // Keys in order, and no fast list ever.
  EXPECT_EQ(r.View.rfind("{\"balance\":" + std::to_string(w.balance) + ",\"paid\":", 0), 0u) << r.View;
  EXPECT_NE(r.View.find(",\"ledger\":[{"), std::string::npos) << r.View;
  EXPECT_EQ(r.View.find("\"fast\""), std::string::npos);

  // Another member's wallet by its short form: its lines name this node.
  const api::PayReply other = List(blockchain::ShortestUniqueOf(*s_->chain, payee_), 2);
  EXPECT_EQ(other.PK, payee_);
  ASSERT_EQ(View(other).Ledger.size(), 2u);
  EXPECT_EQ(View(other).Ledger[1].W, r.Short);
}

TEST_F(ListPayTest, TargetsThatNameNoneOrMany) {
  const std::vector<std::string> matched = blockchain::MatchAddress(*s_->chain, "a0000");
  ASSERT_EQ(matched.size(), 31u);
  api::PayReply r = List("a0000", 0);
  EXPECT_EQ(r.Error, blockchain::MatchErr(*s_->chain, "a0000", matched));
  ASSERT_EQ(r.Matches.size(), 30u);
  EXPECT_EQ(r.Matches[29], blockchain::ShortestUniqueOf(*s_->chain, matched[29]) + "  " + matched[29]);
  EXPECT_EQ(r.View, "");
  EXPECT_EQ(r.PK, "");
  r = List("ffff0000", 0);
  EXPECT_EQ(r.Error, blockchain::NoMatch("ffff0000"));
  EXPECT_TRUE(r.Matches.empty());
  EXPECT_EQ(r.PK, "");
  EXPECT_EQ(r.View, "");
}

TEST_F(ListPayTest, EmptyFieldsLeaveTheirKeysOut) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  const api::PayReply r = List("", 1000);
  // Per kind: whether its lines carry "w" and "t".
  const testutil::ToolRun got = testutil::RunShell(
      testutil::ShellQuote(jq.path()) +
          " -c '[.ledger[] | [.k, .h, has(\"o\"), has(\"w\"), has(\"t\")]] | unique'",
      r.View);
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_EQ(got.out,
            "[[\"name\",4,false,false,true],[\"out\",2,true,true,true],[\"out\",3,true,true,false]]\n");
}

TEST_F(ListPayTest, AStampIsKeptOrTakenFromTheBlock) {
  std::vector<LedgerEntry> lines(3);
  lines[0].H = 2;
  lines[1].H = 4;
  lines[1].T = 77;
  lines[2].H = 999;  // no block there
  service::completeLines(*s_, lines);
  EXPECT_EQ(lines[0].T, blockchain::Read_Height(*s_->chain, 2)->Head().Timestamp);
  EXPECT_NE(lines[0].T, 0);
  EXPECT_EQ(lines[1].T, 77);
  EXPECT_EQ(lines[2].T, 0);
}

TEST(ListPayPhone, OneStampQuestionForAllLines) {
  struct Case {
    std::string mode;
    std::string stamps;  // the lines' "t" keys, in order
  };
  for (const Case& c : {Case{"answer", "1005,777,1007"}, Case{"silent", "-,777,-"}}) {
    SCOPED_TRACE(c.mode);
    testutil::ChildProcess child("list_pay_phone", {c.mode});
    ASSERT_EQ(child.Wait(), 0) << child.Output();
    const std::string out = child.Output();
    std::string view;
    std::istringstream lines(out);
    for (std::string line; view.empty() && std::getline(lines, line);) {
      if (line.starts_with("{")) view = line;
    }
    auto v = brova::json::Decode<blockchain::PayView>(view);
    ASSERT_TRUE(v) << out;
    ASSERT_EQ(v->Ledger.size(), 3u) << out;
    std::string stamps;
    for (const LedgerEntry& e : v->Ledger) {
      stamps += (stamps.empty() ? "" : ",") + (e.T == 0 ? std::string("-") : std::to_string(e.T));
    }
    EXPECT_EQ(stamps, c.stamps) << out;
    EXPECT_NE(out.find("asked 1 heights 5,6,7\n"), std::string::npos) << out;
  }
}

}  // namespace
