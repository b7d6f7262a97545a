// The coin transfer queue on a full server over a real chain in a temporary home, whose ledger
// gives the node a known balance; the organizers of the coming block are a UDP sink on
// loopback. Requests go through the service's ProcessClientRequest, encoded as the client API
// hands them over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/ledger_test_util.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/net/net_test_util.h"
#include "service/payload/node_evidence.h"
#include "service/payload/transfer_queue.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using blockchain::ledgertest::Did;
using servicetest::Ask;
using servicetest::LogLines;
using namespace std::chrono_literals;

constexpr uint64_t kCoin = blockchain::kCoin;

class TransferQueueTest : public ::testing::Test {
 protected:
  // A node registered at 1 with the payee and `others` more members, its balance then brought
  // to `balance` units by a payment to the payee at 2.
  void Start(uint64_t balance, unsigned others = 0) {
    s_ = servicetest::BuildWithSinks(keys_, {{org_.DID(), &orgSink_}});
    ASSERT_TRUE(s_);
    {
      std::unique_lock lock(s_->chain->chainLock);
      s_->chain->WorkerQueue = {{}, {}, blockchain::Pairs({org_.DID()})};
    }
    std::vector<std::string> regs{Self(), payee_};
    for (unsigned n = 1; n <= others; ++n) regs.push_back(Did(n));
    Append(blockchain::ledgertest::NextBlock(*s_->Latest(), regs));
    const uint64_t grant = static_cast<uint64_t>(blockchain::WalletOf(*s_->chain, Self()).balance);
    ASSERT_GE(grant, balance);
    if (grant > balance) {
      Append(blockchain::ledgertest::NextBlock(
          *s_->Latest(), {}, {blockchain::ledgertest::Transfer(Self(), payee_, grant - balance)}));
    }
    ASSERT_EQ(blockchain::WalletOf(*s_->chain, Self()).balance, static_cast<int64_t>(balance));
  }
  BlockPtr Append(BlockPtr b) {
    EXPECT_TRUE(blockchain::Append_Block(*s_->chain, b));
    return b;
  }
  std::string Self() const { return s_->NodeID(); }
  service::TransferQueue& Queue() {
    return dynamic_cast<service::NodeEvidence&>(*s_->evidence).transfers();
  }
  int32_t Queue(const std::string& to, uint64_t amount, uint64_t balance, std::string name = "") {
    blockchain::TX tx;
    tx.To = to;
    tx.Balance = amount;
    tx.Name = std::move(name);
    auto q = s_->evidence->queueTX(balance, tx);
    EXPECT_TRUE(q) << q.error().Message();
    return q ? q->id : -1;
  }
  api::CoinPayReply Pay(const std::string& to, uint64_t amount) {
    auto r = Ask<api::CoinPayReply>(*s_, api::CoinPayRequest{.To = to, .Amount = amount});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : api::CoinPayReply{};
  }
  api::TransferStatusReply Status(int32_t id) {
    auto r = Ask<api::TransferStatusReply>(*s_, api::TransferStatusRequest{.ID = id});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : api::TransferStatusReply{};
  }
  // A block at height h as the latest one a pass is given.
  static BlockPtr At(uint32_t h) {
    return std::make_shared<blockchain::Block>(
        blockchain::hometest::BlockAt(h, blockchain::Genesis_NodeID()));
  }
  // The "TX" envelopes the organizers' sink received.
  std::vector<std::string> Sent(std::chrono::milliseconds wait = 1500ms) {
    std::vector<std::string> out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(orgSink_, wait)) {
      if (m.Type == "TX") out.emplace_back(m.Data.text());
    }
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer orgSink_;
  const utils::BlsSign org_{utils::NewBlsKeyPair()};
  const std::string payee_ = Did(0x10000000);  // outside the "a0000" prefix
  std::shared_ptr<service::Service> s_;
};

TEST_F(TransferQueueTest, CoinPayRefusalsAndTheQueuedSum) {
  Start(10, 31);
  ASSERT_EQ(Queue(payee_, 6, 10), 1);
  const std::string payeeShort = blockchain::ShortestUniqueOf(*s_->chain, payee_);
  const std::string selfShort = blockchain::ShortestUniqueOf(*s_->chain, Self());
  const std::vector<std::string> matched = blockchain::MatchAddress(*s_->chain, "a0000");
  ASSERT_EQ(matched.size(), 31u);
  struct Case {
    std::string to;
    uint64_t amount;
    std::string error;
    int32_t id = 0;
    size_t matches = 0;
  };
  const std::string refusal = "insufficient funds: balance 0.00000010, 0.00000006 already queued to send, this one ";
  for (const Case& c : std::vector<Case>{
           {payee_, 5, refusal + "0.00000005; nothing queued"},
           // Added in 64 bits, 6 + (2^64 - 1) wraps to 5 and would pass.
           {payee_, std::numeric_limits<uint64_t>::max(), refusal + "184467440737.09551615; nothing queued"},
           {payee_, 5, refusal + "0.00000005; nothing queued"},
           {"a0000", 1, blockchain::MatchErr(*s_->chain, "a0000", matched), 0, 30},
           {"ffff0000", 1, blockchain::NoMatch("ffff0000")},
           {Self(), 1, selfShort + " is this node: no payment to oneself"},
           {payeeShort, 0, "nothing to send"},
           {payeeShort, 4, "", 2},  // equality passes
       }) {
    SCOPED_TRACE(c.to.substr(0, 12) + " " + std::to_string(c.amount));
    const api::CoinPayReply r = Pay(c.to, c.amount);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.ID, c.id);
    ASSERT_EQ(r.Matches.size(), c.matches);
    for (size_t i = 0; i < c.matches; ++i) {
      EXPECT_EQ(r.Matches[i], blockchain::ShortestUniqueOf(*s_->chain, matched[i]) + "  " + matched[i]);
    }
    if (c.id != 0) {
      EXPECT_EQ(r.To, payeeShort);
      EXPECT_EQ(r.Balance, 10u);
    }
  }
  // A request that does not decode is the client API's to refuse; nothing is queued.
  brova::ClientRequest local;
  local.RemoteAddr = "127.0.0.1:40000";
  auto garbage = s_->ProcessClientRequest(local, "CoinPayRequest", brova::Bytes{0x1a, 0x7f});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("decoding: ", 0), 0u) << garbage.error().Message();
  EXPECT_EQ(Pay(payee_, 1).Error,
            "insufficient funds: balance 0.00000010, 0.00000010 already queued to send, this one "
            "0.00000001; nothing queued");
  // The queue's own sum: wider than 64 bits, beyond them refused and nothing changes.
  EXPECT_EQ(Queue(payee_, std::numeric_limits<uint64_t>::max() - 9, std::numeric_limits<uint64_t>::max()), 0);
  blockchain::TX one;
  one.To = payee_;
  one.Balance = 1;
  auto q = s_->evidence->queueTX(std::numeric_limits<uint64_t>::max(), one);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->before, 10u);
  EXPECT_EQ(q->id, 3);
}

TEST_F(TransferQueueTest, ANegativeBalanceIsNothingSpendable) {
  Start(10);
  Append(servicetest::NextBlock(*s_));
  ASSERT_TRUE(blockchain::walletPut(Self(), s_->GetLatestBlockHeight(), {.Debit = 25}).written);
  ASSERT_LT(blockchain::WalletOf(*s_->chain, Self()).balance, 0);
  const api::CoinPayReply r = Pay(payee_, 1);
  EXPECT_EQ(r.Error, "insufficient funds: balance 0.00000000, this one 0.00000001; nothing queued");
  EXPECT_EQ(r.Balance, 0u);
}

TEST_F(TransferQueueTest, OneHeadAtATimeFollowedToTheChain) {
  Start(500 * kCoin);
  const std::string nobody = Did(2000);  // no wallet: the ledger refuses a payment to it
  const int32_t first = Queue(payee_, 150'000'000, 500 * kCoin);
  const int32_t refused = Queue(nobody, 7, 500 * kCoin);
  const int32_t third = Queue(payee_, 3, 500 * kCoin);
  ASSERT_EQ(std::vector<int32_t>({first, refused, third}), std::vector<int32_t>({1, 2, 3}));
  EXPECT_EQ(Queue().transferState(first).text, "waiting to be sent");
  EXPECT_EQ(Queue().transferState(refused).text, "waiting to be sent, after 1 earlier payment(s)");
  EXPECT_EQ(Queue().transferState(third).text, "waiting to be sent, after 2 earlier payment(s)");
  EXPECT_FALSE(Queue().transferState(third).final);

  LogLines log;
  const uint32_t t = s_->GetLatestBlockHeight();
  s_->evidence->sendTransfer(s_->Latest());
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto tx = brova::json::Decode<blockchain::TX>(sent[0]);
  ASSERT_TRUE(tx) << sent[0];
  EXPECT_EQ(tx->From, Self());
  EXPECT_EQ(tx->To, payee_);
  EXPECT_EQ(tx->Balance, 150'000'000u);
  const common::Hash h = blockchain::BlockHash(*tx);
  EXPECT_FALSE(utils::VerifyStrofPublic(Self(), brova::ByteView(h.data(), h.size()), tx->Signature));
  EXPECT_TRUE(log.Has("_PAY_ H:" + std::to_string(t) + " transfer of 1.50000000 to " +
                      utils::Short(payee_) + ", sent"))
      << log.All();
  EXPECT_EQ(Status(first).State, "sent to the network, waiting for a block");

  // Resent at the fifth height after its send, with the same bytes; a second pass at one
  // height waits.
  for (uint32_t k = 0; k <= 4; ++k) s_->evidence->sendTransfer(At(t + k));
  EXPECT_TRUE(Sent(400ms).empty());
  s_->evidence->sendTransfer(At(t + 5));
  EXPECT_EQ(Sent(), sent);

  // On chain in the next block: landed, answered once as final; the refused one leaves with
  // its reason and the third is sent in the same pass.
  Append(blockchain::ledgertest::NextBlock(*s_->Latest(), {}, {*tx}));
  s_->evidence->sendTransfer(s_->Latest());
  const uint32_t landed = t + 1;
  EXPECT_TRUE(log.Has("_PAY_ H:" + std::to_string(landed) + " transfer of 1.50000000 to " +
                      utils::Short(payee_) + " landed"))
      << log.All();
  EXPECT_EQ(log.With("transfer of 0.00000007 to " + utils::Short(nobody) + " dropped: ").size(), 1u)
      << log.All();
  const std::vector<std::string> third_sent = Sent();
  ASSERT_EQ(third_sent.size(), 1u);
  EXPECT_EQ(brova::json::Decode<blockchain::TX>(third_sent[0])->Balance, 3u);

  const std::string balance = blockchain::CoinText(blockchain::WalletOf(*s_->chain, Self()).balance);
  EXPECT_EQ(balance, "498.50000000");
  api::TransferStatusReply st = Status(first);
  EXPECT_EQ(st.State, "on chain by H_" + std::to_string(landed) + ": balance " + balance);
  EXPECT_TRUE(st.Done);
  EXPECT_FALSE(st.Pushed);
  EXPECT_EQ(st.Kept + st.Cols + st.Fast + st.At, 0);
  st = Status(first);
  EXPECT_EQ(st.State, "unknown (zorvane restarted?)");
  EXPECT_TRUE(st.Done);

  const service::TransferState dropped = Queue().transferState(refused);
  EXPECT_TRUE(dropped.final);
  EXPECT_EQ(dropped.text.rfind("not actable: ", 0), 0u) << dropped.text;

  // Ids never handed out, or not valid ones, are final unknowns; nothing changes.
  for (int32_t id : {0, -1, 99}) {
    st = Status(id);
    EXPECT_EQ(st.State, "unknown (zorvane restarted?)") << id;
    EXPECT_TRUE(st.Done) << id;
  }
  EXPECT_EQ(Queue().transferState(third).text, "sent to the network, waiting for a block");
}

TEST_F(TransferQueueTest, ANameTransactionLandsWhateverItsSignature) {
  Start(500 * kCoin);
  const int32_t id = Queue("", 100 * kCoin, 500 * kCoin, "foo");
  ASSERT_EQ(id, 1);
  s_->evidence->sendTransfer(s_->Latest());
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  blockchain::TX name = *brova::json::Decode<blockchain::TX>(sent[0]);
  EXPECT_EQ(name.Name, "foo");
  name.Signature = brova::Bytes(64, 0x11);
  LogLines log;
  Append(blockchain::ledgertest::NextBlock(*s_->Latest(), {}, {}, {name}));
  s_->evidence->sendTransfer(s_->Latest());
  EXPECT_TRUE(log.Has("_PAY_ H:" + std::to_string(s_->GetLatestBlockHeight()) +
                      " transfer of 100.00000000 to  landed"))
      << log.All();
  EXPECT_EQ(Status(id).State.rfind("on chain by H_", 0), 0u);
}

TEST_F(TransferQueueTest, AFailingSignerLeavesTheHeadUnprepared) {
  Start(10);
  service::TransferQueue::Deps d = service::transferDeps(*s_);
  d.sign = [](brova::ByteView) -> brova::Result<brova::Bytes> {
    return brova::Fail(brova::Error::New("signer gone"));
  };
  service::TransferQueue q(std::move(d));
  blockchain::TX one;
  one.To = payee_;
  one.Balance = 1;
  ASSERT_EQ(q.queueTX(one, 10).id, 1);
  LogLines log;
  q.sendTransfer(s_->Latest());
  EXPECT_TRUE(log.Has("_PAY_ sign: signer gone")) << log.All();
  EXPECT_EQ(q.transferState(1).text, "waiting to be sent");
  EXPECT_TRUE(Sent(400ms).empty());
}

// Apart from the service's per-height cleaner, which ages its own queue's states.
TEST_F(TransferQueueTest, AnUnfetchedFinalStateIsForgottenAtTheThirdCleaning) {
  Start(10);
  service::TransferQueue q(service::transferDeps(*s_));
  blockchain::TX tx;
  tx.To = Did(2000);  // no wallet: refused
  tx.Balance = 1;
  ASSERT_EQ(q.queueTX(tx, 10).id, 1);
  q.sendTransfer(s_->Latest());
  const service::TransferState dropped = q.transferState(1);
  ASSERT_TRUE(dropped.final);
  EXPECT_EQ(dropped.text.rfind("not actable: ", 0), 0u) << dropped.text;
  q.cleanTransfers();
  q.cleanTransfers();
  EXPECT_EQ(q.transferState(1).text, dropped.text);
  q.cleanTransfers();
  EXPECT_EQ(q.transferState(1).text, "unknown (zorvane restarted?)");
  // A new id is never an old one.
  EXPECT_EQ(q.queueTX(tx, 10).id, 2);
}

}  // namespace
