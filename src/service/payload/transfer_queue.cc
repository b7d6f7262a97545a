/*
 * Takes a payment from a client's request to a final state text. CoinPay resolves the address and
 * calls queueTX, which counts the amount against the balance; sendTransfer then works on the front
 * entry, pass by pass: sign, check, send, look for it in blocks, resend. Once an entry lands or is
 * refused, its text moves to done_, where takeState or cleanTransfers removes it. head_, sent_ and
 * from_ describe just the front entry; popping it must clear head_, which makes the next entry set
 * the other two afresh.
 */
#include "service/payload/transfer_queue.h"

#include <limits>
#include <utility>
#include <vector>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/store/block_read.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/payload/payload_layer.h"
#include "service/payload/tx_intake.h"
#include "service/rows/register_msgs.h"
#include "utils/coin_text.h"
#include "utils/short_form.h"

namespace service {

// Payments still queued count as spent: with 100 spendable and 70 queued, a payment of 40 makes
// 110 and returns {0, 70}, while 30 makes exactly 100 and is queued.
Queued TransferQueue::queueTX(const blockchain::TX& x, uint64_t spendable) {
  std::lock_guard lock(mu_);
  // Every queued total passed the check below, so the sum fits in 64 bits.
  unsigned __int128 sum = 0;
  for (const Entry& e : q_) sum += e.tx.Balance;
  const auto before = static_cast<uint64_t>(sum);
  const unsigned __int128 total = sum + x.Balance;
  if (total > std::numeric_limits<uint64_t>::max() || spendable < total ||
      next_ == std::numeric_limits<int32_t>::max()) {
    return {0, before};
  }
  Entry e;
  e.id = ++next_;
  e.tx.To = x.To;
  e.tx.Balance = x.Balance;
  e.tx.Name = x.Name;
  q_.push_back(std::move(e));
  return {next_, before};
}

// Landed or refused entries are retired and the loop goes on to the next, so one pass may retire
// several but sends at most one, returning right after the send.
void TransferQueue::sendTransfer(const blockchain::BlockPtr& latest) {
  if (!latest) return;
  const uint32_t L = latest->Head().Height;
  std::lock_guard lock(mu_);
  while (!q_.empty()) {
    Entry& e = q_.front();
    const std::string amount = utils::CoinText(e.tx.Balance);
    // This must come before the resend below, or a transfer already found in a block would be sent
    // again. The search starts after from_, the latest height when the entry was signed.
    if (head_ && landedIn(e.tx, from_ + 1, L)) {
      brova::log::Lvlf5("_PAY_ H:%d transfer of %s to %s landed", L, amount, utils::Short(e.tx.To));
      done_[e.id] = brova::Sprintf("on chain by H_%d: balance %s", L,
                                   blockchain::CoinText(d_.balance()));
    } else {
      if (!head_) {
        blockchain::TX tx;
        tx.From = d_.me();
        tx.To = e.tx.To;
        tx.Balance = e.tx.Balance;
        tx.Name = e.tx.Name;
        const common::Hash h = blockchain::BlockHash(tx);
        brova::Result<brova::Bytes> sig = d_.sign(brova::ByteView(h.data(), h.size()));
        if (!sig) {
          brova::log::Lvlf5("_PAY_ sign: %v", sig.error());
          // head_ is still false and the entry untouched, so the next pass tries to sign again.
          return;
        }
        tx.Signature = std::move(*sig);
        e.tx = std::move(tx);
        head_ = true;
        sent_ = 0;
        from_ = L;
      }
      // Sent at 100, the head waits through 104 and goes out again at 105; from_ stays put, so
      // blocks since the first send are still searched.
      if (sent_ != 0 && uint64_t{L} < uint64_t{sent_} + kResendAfter) return;
      brova::Error err = d_.check(e.tx, L + 2);
      if (!err) {
        d_.send(e.tx);
        sent_ = L;
        brova::log::Lvlf5("_PAY_ H:%d transfer of %s to %s, sent", L, amount, utils::Short(e.tx.To));
        return;
      }
      brova::log::Lvlf5("_PAY_ H:%d transfer of %s to %s dropped: %v", L, amount,
                        utils::Short(e.tx.To), err);
      done_[e.id] = "not actable: " + err.Message();
    }
    q_.pop_front();
    head_ = false;
    sent_ = 0;
  }
}

bool TransferQueue::landedIn(const blockchain::TX& x, uint32_t from, uint32_t to) const {
  const std::string key = blockchain::TXKey(x);
  // The 64-bit counter lets the loop end even when to is the largest uint32_t. A block that cannot
  // be read is skipped; sendTransfer's next pass searches the range again from its start.
  for (uint64_t h = from; h <= to; ++h) {
    blockchain::BlockPtr b = d_.blockAt(static_cast<uint32_t>(h));
    if (!b || !b->Payload) continue;
    for (const blockchain::TX* t : b->PayloadTXs(blockchain::AsWritten)) {
      if (blockchain::TXKey(*t) == key) return true;
    }
  }
  return false;
}

TransferState TransferQueue::stateLocked(int32_t id) const {
  if (auto it = done_.find(id); it != done_.end()) return {it->second, true};
  for (size_t k = 0; k < q_.size(); ++k) {
    if (q_[k].id != id) continue;
    if (k == 0) {
      return {head_ ? "sent to the network, waiting for a block" : "waiting to be sent", false};
    }
    // k is the number of entries ahead: the third in line reads "after 2 earlier payment(s)".
    return {brova::Sprintf("waiting to be sent, after %d earlier payment(s)", k), false};
  }
  return {kTransferUnknown, true};
}

TransferState TransferQueue::transferState(int32_t id) {
  std::lock_guard lock(mu_);
  return stateLocked(id);
}

TransferState TransferQueue::takeState(int32_t id) {
  std::lock_guard lock(mu_);
  TransferState st = stateLocked(id);
  if (st.final) {
    done_.erase(id);
    age_.erase(id);
  }
  return st;
}

void TransferQueue::cleanTransfers() {
  std::lock_guard lock(mu_);
  for (auto it = done_.begin(); it != done_.end();) {
    // A missing age_ entry starts at 0, so the count reads 1, 2, 3 on successive passes and the
    // third erases. The age_ entry goes first because its key is read through the done_ iterator.
    if (++age_[it->first] >= kDoneCleanings) {
      age_.erase(it->first);
      it = done_.erase(it);
    } else {
      ++it;
    }
  }
}

// The functions hold s by reference, so it must outlive the queue; sign, blockAt and check test
// for the signer or chain at each call, not once here.
TransferQueue::Deps transferDeps(PayloadLayer& s) {
  TransferQueue::Deps d;
  d.me = [&s] { return s.NodeID(); };
  d.sign = [&s](brova::ByteView msg) -> brova::Result<brova::Bytes> {
    if (!s.sign) return brova::Fail(brova::Error::New("no BN256 signer on this node"));
    return s.sign->Sign(msg);
  };
  d.blockAt = [&s](uint32_t h) -> blockchain::BlockPtr {
    return s.chain ? blockchain::Read_Height(*s.chain, h) : nullptr;
  };
  d.check = [&s](const blockchain::TX& tx, uint32_t h) -> brova::Error {
    if (!s.chain) return brova::Error::New("no chain yet");
    return blockchain::TXCheckAfter(*s.chain, {}, {tx}, h);
  };
  d.send = [&s](const blockchain::TX& tx) {
    if (willOrganize(s)) stageTXAt(s, tx, {});
    sendStagedAt(s, "TX", brova::json::Encode(tx), "TX", {});
  };
  d.balance = [&s] { return walletOf(s, s.NodeID()).first; };
  return d;
}

std::shared_ptr<api::CoinPayReply> CoinPay(PayloadLayer& s, TransferQueue& q,
                                           const api::CoinPayRequest& r) {
  auto reply = std::make_shared<api::CoinPayReply>();
  if (!s.chain) {
    reply->Error = "no chain yet";
    return reply;
  }
  const std::vector<std::string> m = blockchain::MatchAddress(*s.chain, r.To);
  if (m.size() != 1) {
    if (m.empty()) {
      reply->Error = blockchain::NoMatch(r.To);
      return reply;
    }
    reply->Error = blockchain::MatchErr(*s.chain, r.To, m);
    reply->Matches = blockchain::MatchLines(*s.chain, m);
    return reply;
  }
  const std::string& to = m.front();
  if (to == s.NodeID()) {
    reply->Error = blockchain::ShortestUniqueOf(*s.chain, to) + " is this node: no payment to oneself";
    return reply;
  }
  if (r.Amount == 0) {
    reply->Error = "nothing to send";
    return reply;
  }
  reply->To = blockchain::ShortestUniqueOf(*s.chain, to);
  const int64_t balance = walletOf(s, s.NodeID()).first;
  // A negative balance becomes 0: cast as it is, it would turn into a huge spendable sum.
  reply->Balance = balance < 0 ? 0 : static_cast<uint64_t>(balance);
  blockchain::TX tx;
  tx.To = to;
  tx.Balance = r.Amount;
  const Queued got = q.queueTX(tx, reply->Balance);
  if (got.id != 0) {
    reply->ID = got.id;
    // Without a tip the payment just stays queued for a later pass.
    if (blockchain::BlockPtr tip = s.Latest()) {
      s.Go([&s, tip] { s.evidence->sendTransfer(tip); });
    }
    return reply;
  }
  std::string why = "insufficient funds: balance " + utils::CoinText(reply->Balance);
  if (got.before != 0) why += ", " + utils::CoinText(got.before) + " already queued to send";
  why += ", this one " + utils::CoinText(r.Amount) + "; nothing queued";
  reply->Error = std::move(why);
  return reply;
}

std::shared_ptr<api::TransferStatusReply> TransferStatus(TransferQueue& q,
                                                         const api::TransferStatusRequest& r) {
  auto reply = std::make_shared<api::TransferStatusReply>();
  // Fetching a final state uses it up, so a repeated request reads kTransferUnknown, which is also
  // Done.
  const TransferState st = q.takeState(r.ID);
  reply->State = st.text;
  reply->Done = st.final;
  return reply;
}

}  // namespace service
