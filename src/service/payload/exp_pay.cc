#include "service/payload/exp_pay.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/draws.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/payload/payload_layer.h"
#include "service/payload/tx_intake.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/rows/register_msgs.h"
#include "utils/bls.h"
#include "utils/process_env.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

using blockchain::kCoin;
using blockchain::TX;
using utils::Short;

bool expPayOn() { return utils::Env().Get(kExpPayVar) == "1"; }

ExpRng::ExpRng() : gen_(utils::Rng.u64()) {}

uint64_t ExpRng::Intn(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }

double ExpRng::Float() { return std::uniform_real_distribution<double>(0.0, 1.0)(gen_); }

std::string expCoins(int64_t units) {
  // A negative amount keeps its sign in front, not on both halves ("-0.50", not "0.-50").
  const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  return brova::Sprintf("%s%d.%02d", units < 0 ? "-" : "", magnitude / kCoin,
                        (magnitude % kCoin) / 1'000'000);
}

std::string expNameOf(uint64_t i) {
  if (i < 100) return std::to_string(i + 1);
  return std::string(1, static_cast<char>(i - 3));
}

std::string expName(ExpRandom& rng) { return expNameOf(rng.Intn(kExpNames)); }

ExpPay::ExpPay(PayloadLayer& s, std::unique_ptr<ExpRandom> rng) : s_(s), rng_(std::move(rng)) {}

void ExpPay::expPayLoop(const brova::network::Event& stop) {
  const auto mean = std::chrono::duration<double>(timing::Of(timing::kTestPayMean));
  while (!stop.IsSet()) {
    const double u = rng_->Float();
    const brova::Duration wait = std::max<brova::Duration>(
        timing::Of(timing::kTestPayMin),
        std::chrono::duration_cast<brova::Duration>(mean * -std::log(1.0 - u)));
    if (!SleepUntil(s_.clock, s_.clock.Mono() + wait, stop)) return;
    expPayBurst();
  }
}

void ExpPay::expNamesAt(uint32_t h) {
  if (names_.owner && names_.h == h) return;
  std::map<std::string, std::string> owner;
  for (uint64_t i = 0; i < kExpNames; ++i) {
    std::string name = expNameOf(i);
    if (std::optional<blockchain::NameRec> rec = blockchain::NameOf(*s_.chain, name)) {
      owner.emplace(std::move(name), rec->PK);
    }
  }
  names_.prev = std::move(names_.owner);
  names_.owner = std::move(owner);
  names_.h = h;
}

std::string ExpPay::expOwner(std::string_view name) {
  std::optional<blockchain::NameRec> rec = blockchain::NameOf(*s_.chain, name);
  return rec ? Short(rec->PK) : "none";
}

std::string ExpPay::randomDID(uint32_t h) {
  std::array<uint8_t, 16> seed{};
  for (uint8_t& b : seed) b = static_cast<uint8_t>(rng_->Intn(256));
  brova::Result<std::string> did = blockchain::RandomExistingDID(*s_.chain, h, seed);
  return did ? *did : "";
}

namespace {

// Signs the transaction over its hash with the node's key.
bool signTX(PayloadLayer& s, TX& tx) {
  if (!s.sign) return false;
  const common::Hash h = blockchain::BlockHash(tx);
  brova::Result<brova::Bytes> sig = s.sign->Sign(brova::ByteView(h.data(), h.size()));
  if (!sig) return false;
  tx.Signature = std::move(*sig);
  return true;
}

// Held in the own pool first when this node packs the coming block.
void sendTX(PayloadLayer& s, const TX& tx, std::string_view tag) {
  if (willOrganize(s)) stageTXAt(s, tx, blockchain::ReplayPos{});
  sendStagedAt(s, net::types::kTX, brova::json::Encode(tx), tag, blockchain::ReplayPos{});
}

template <class T>
const T& pick(ExpRandom& rng, const std::vector<T>& from) {
  return from[rng.Intn(from.size())];
}

}  // namespace

void ExpPay::expPayBurst() {
  if (blockchain::NoDB.load() || blockchain::Phone.load() || !s_.IsFullServer() || !s_.chain ||
      s_.isSyncing()) {
    return;
  }
  const blockchain::BlockPtr tip = s_.Latest();
  if (!tip || !tip->Header) return;
  const std::string me = s_.NodeID();
  brova::Result<blockchain::NodePtr> own = blockchain::GetPKById(*s_.chain, me);
  if (!own || !*own) return;
  const uint32_t H = tip->Header->Height;

  expNamesAt(H);
  std::vector<std::string> mine, others;
  for (const auto& [name, owner] : *names_.owner) (owner == me ? mine : others).push_back(name);

  const uint64_t attempts = rng_->Intn(5) + 1;
  uint64_t sum = 0;
  int sent = 0, asName = 0, toName = 0, bad = 0;
  for (uint64_t i = 0; i < attempts; ++i) {
    std::string to = randomDID(H);
    if (to.empty() || to == me) continue;
    if (rng_->Intn(2) == 0 && !others.empty()) {
      to = pick(*rng_, others);
      ++toName;
    }
    std::string from = me;
    if (rng_->Intn(20) != 0 || others.empty()) {
      if (rng_->Intn(2) == 0 && !mine.empty()) {
        from = pick(*rng_, mine);
        ++asName;
      }
    } else {
      // In the name of a name another node owns, signed by this one: to be refused.
      from = pick(*rng_, others);
      ++bad;
    }
    const uint64_t amount = (rng_->Intn(60000) + 1) * 1'000'000;
    TX tx;
    tx.From = std::move(from);
    tx.To = std::move(to);
    tx.Balance = amount;
    if (!signTX(s_, tx)) return;
    sendTX(s_, tx, "EXPPAY");
    sum += amount;
    ++sent;
  }

  if (rng_->Intn(4) == 0) {
    TX tx;
    tx.From = me;
    tx.Name = expName(*rng_);
    tx.Balance = blockchain::NamePrice(H + 2);
    if (signTX(s_, tx)) {
      sendTX(s_, tx, "EXPNAME");
      brova::log::Lvlf5("_EXPNAME_ H:%d %s registers %q (fee %d coins; owner now: %s)", H,
                        Short(me), tx.Name, tx.Balance / kCoin, expOwner(tx.Name));
    }
  }

  if (names_.prev) {
    for (const std::string& name : mine) {
      const auto was = names_.prev->find(name);
      if (was == names_.prev->end() || was->second.empty() || was->second == me) continue;
      const auto told = bought_.find(name);
      if (told != bought_.end() && told->second == names_.h) continue;
      bought_[name] = names_.h;
      brova::log::Lvlf5("_EXPGOT_ H:%d %s got %q from %s (its owner's signature transferred it)",
                        H, Short(me), name, Short(was->second));
    }
  }

  if (rng_->Intn(6) == 0 && !mine.empty()) {
    const std::string name = pick(*rng_, mine);
    const std::string buyer = randomDID(H);
    if (!buyer.empty() && buyer != me) {
      TX tx;
      tx.From = me;
      tx.To = buyer;
      tx.Name = name;
      if (signTX(s_, tx)) {
        sendTX(s_, tx, "EXPSELL");
        brova::log::Lvlf5("_EXPSELL_ H:%d %s sells %q to %s (signed by the seller)", H, Short(me),
                          name, Short(buyer));
      }
    }
  }

  if (rng_->Intn(10) == 0) expForge(randomDID(H), me, H);

  std::string owns = "[";
  for (size_t i = 0; i < mine.size(); ++i) owns += (i ? " " : "") + mine[i];
  owns += "]";
  brova::log::Lvlf5(
      "_EXPPAY_ H:%d %s paid %d payees %s coins (as a name %d, to a name %d, meant to be "
      "refused %d; owns %s), balance %s",
      H, Short(me), sent, expCoins(static_cast<int64_t>(sum)), asName, toName, bad, owns,
      expCoins(blockchain::WalletOf(*s_.chain, me).balance));
}

void ExpPay::expForge(const std::string& id, const std::string& me, uint32_t h) {
  if (id.empty() || id == me) return;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s_.chain, id);
  if (!row || !*row) return;
  const utils::BlsSign forger(utils::NewBlsKeyPair());
  blockchain::Node n = blockchain::Copy(**row);
  n.Connectors = colIDs(columnOf(n));
  n.Domain = brova::Sprintf("forged-%d.invalid", h);
  n.Hash = hashData(n);
  brova::Result<brova::Bytes> sig = forger.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
  if (!sig) return;
  n.Signature = std::move(*sig);
  UpdateMsg msg;
  msg.Node = std::make_shared<blockchain::Node>(std::move(n));
  sendStagedAt(s_, net::types::kUpdateStaged, brova::json::Encode(msg), "EXPFORGE",
               blockchain::ReplayPos{});
  brova::log::Lvlf5(
      "_EXPFORGE_ H:%d %s sent an UPDATE of %s's row signed with a random key — must be refused",
      h, Short(me), Short(id));
}

}  // namespace service
