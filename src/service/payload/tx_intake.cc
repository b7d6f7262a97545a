#include "service/payload/tx_intake.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/names.h"
#include "blockchain/model/payload_checks.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/net/consensus_records.h"
#include "service/payload/payload_layer.h"
#include "service/payload/sig_checks.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::TX;
using utils::Short;

constexpr uint64_t kUnitsPerHundredth = blockchain::kCoin / 100;

// The first three bytes of the transaction's hash, for "%x".
brova::Bytes HashHead(const TX& tx) {
  const common::Hash h = blockchain::BlockHash(tx);
  return brova::Bytes(h.begin(), h.begin() + 3);
}

// Whole coins and truncated hundredths of an amount, as "%d.%02d" prints them.
std::pair<uint64_t, uint64_t> Coins(uint64_t units) {
  return {units / blockchain::kCoin, (units % blockchain::kCoin) / kUnitsPerHundredth};
}

// What a slash needs beyond its sender's signature and before the alarm's own signature:
// the alarm decoded and naming the slashed node. The alarm is kept for the signature check.
brova::Error SlashShape(const TX& tx, const std::string& subject,
                        std::optional<blockchain::ClockBlock>& alarm) {
  brova::Result<blockchain::ClockBlock> cb = blockchain::SlashCB(tx.Slash);
  if (!cb) return brova::Errorf("slashing TX of %s: %v", Short(subject), cb.error());
  if (cb->Header->Version != 0) {
    return brova::Errorf("slashing TX: version %d is not an alarm", cb->Header->Version);
  }
  if (tx.SlashOf != cb->Header->NodeID) {
    return brova::Errorf("slashing TX names %.8s, the alarm is by %.8s", tx.SlashOf,
                         cb->Header->NodeID);
  }
  alarm = std::move(*cb);
  return brova::Error();
}

// One transaction of a signature check: what its signature is checked with.
struct Signed {
  std::string did;
  common::Hash hash{};
  std::optional<blockchain::ClockBlock> alarm;  // a slash's, once its shape passed
};

// The payload pools' payloads on their way into the block on `tip`.
std::vector<std::shared_ptr<blockchain::Payload>> InFlight(PayloadLayer& s,
                                                           const blockchain::BlockPtr& tip) {
  const uint32_t label = tip->Head().Height;
  const common::Hash tipHash = blockchain::BlockHash(*tip);
  std::vector<std::shared_ptr<blockchain::Payload>> out;
  std::lock_guard lock(s.mu);
  for (const auto& [committer, list] : s.committedPool) {
    for (const auto& p : list) {
      if (p && p->Height == label) out.push_back(p);
    }
  }
  for (const auto& [signer, record] : s.finalizedPool) {
    if (record && record->Payload && record->PrevHash == tipHash) out.push_back(record->Payload);
  }
  return out;
}

// The TX hashes of a payload, transactions and names.
std::unordered_set<std::string> KeysOf(const blockchain::Payload& p) {
  std::unordered_set<std::string> keys;
  keys.reserve(p.TXs.size() + p.Names.size());
  for (const TX& tx : p.TXs) keys.insert(blockchain::TXKey(tx));
  for (const TX& tx : p.Names) keys.insert(blockchain::TXKey(tx));
  return keys;
}

}  // namespace

std::string_view txKind(const TX& tx) { return blockchain::KindLabel(blockchain::KindOf(tx)); }

std::string txItem(const TX& tx) {
  const brova::Bytes k = HashHead(tx);
  switch (blockchain::KindOf(tx)) {
    case blockchain::TXKind::kTransfer: {
      const auto [whole, hundredths] = Coins(tx.Balance);
      return brova::Sprintf("pays %s %d.%02d (%x)", Short(tx.To), whole, hundredths, k);
    }
    case blockchain::TXKind::kName:
      if (!tx.To.empty()) return brova::Sprintf("gives %q to %s (%x)", tx.Name, Short(tx.To), k);
      {
        const auto [whole, hundredths] = Coins(tx.Balance);
        return brova::Sprintf("registers %q, fee %d.%02d (%x)", tx.Name, whole, hundredths, k);
      }
    case blockchain::TXKind::kSlash:
    case blockchain::TXKind::kPaycheck:
      break;
  }
  return brova::Sprintf("%x", k);
}

void handleTX(PayloadLayer& s, const UDPMessage& envelope) {
  if (!willOrganize(s)) return;
  brova::Result<TX> tx = brova::json::Decode<TX>(envelope.Data.text());
  if (!tx) {
    brova::log::Lvlf5("TX: unmarshal: %v", tx.error());
    return;
  }
  if (payInFlight(s, *tx)) return;
  const uint32_t h = s.GetLatestBlockHeight() + 2;
  if (brova::Error err = verifyTXs(s, {*tx}, h)) {
    rejectTX(s, "intake", h, err, *tx);
    return;
  }
  if (!stageTXAt(s, *tx, net::replayPosOf(&envelope))) {
    rejectTX(s, "intake", h, brova::Error::New("pending pool full"), *tx);
  }
}

brova::Error txSigs(PayloadLayer& s, const std::vector<TX>& txs, uint32_t h,
                    const utils::VerifiedSigs* known) {
  const uint32_t asOf = h > 0 ? h - 1 : 0;
  // Subjects and slash shapes first, up to the first that fails: that failure stands only if
  // every signature before it (and its own, for a slash) holds.
  std::vector<Signed> sigs;
  sigs.reserve(txs.size());
  brova::Error stop;
  bool stopAfterSig = false;  // the failure comes after its own signature check
  for (const TX& tx : txs) {
    const std::string& subject = blockchain::TXSigner(tx);
    brova::Result<std::string> did = blockchain::PartyAt(*s.chain, subject, asOf);
    if (!did) {
      stop = brova::Errorf("TX: subject %v", did.error());
      break;
    }
    Signed& one = sigs.emplace_back();
    one.did = std::move(*did);
    one.hash = blockchain::BlockHash(tx);
    if (!tx.Slash.empty()) {
      if (brova::Error err = SlashShape(tx, subject, one.alarm)) {
        stop = std::move(err);
        stopAfterSig = true;
        break;
      }
    }
  }

  // Only the signatures not proven before are paired; those passed over are valid, so the
  // first failure among the rest is the list's first.
  std::vector<utils::SigCheck> checks;
  std::vector<size_t> at;  // each check's transaction
  checks.reserve(sigs.size());
  at.reserve(sigs.size());
  for (size_t i = 0; i < sigs.size(); ++i) {
    const utils::SigCheck c{sigs[i].did, brova::ByteView(sigs[i].hash.data(), sigs[i].hash.size()),
                            txs[i].Signature};
    if ((known != nullptr && known->Has(c)) || s.provenTXSigs.Has(c)) continue;
    checks.push_back(c);
    at.push_back(i);
  }
  const std::optional<utils::BatchFault> fault = utils::VerifyBatch(checks);
  const size_t good = fault ? fault->index : checks.size();
  for (size_t i = 0; i < good; ++i) s.provenTXSigs.Add(checks[i]);
  if (fault) {
    return brova::Errorf("TX of %s: signature not the DID's the subject names: %w",
                         Short(blockchain::TXSigner(txs[at[fault->index]])), fault->err);
  }
  // The alarms' own signatures, of the slashes whose shape passed, in order.
  const size_t shaped = stopAfterSig ? sigs.size() - 1 : sigs.size();
  for (size_t i = 0; i < shaped; ++i) {
    if (sigs[i].alarm && !cbSigOK(s, *sigs[i].alarm)) {
      return brova::Errorf("slashing TX: the alarm of %.8s carries no valid signature",
                           Short(sigs[i].alarm->Header->NodeID));
    }
  }
  return stop;
}

brova::Error verifyTXs(PayloadLayer& s, const std::vector<TX>& txs, uint32_t h,
                       const utils::VerifiedSigs* known) {
  if (brova::Error err = txSigs(s, txs, h, known)) return err;
  return blockchain::TXCheckAfter(*s.chain, {}, txs, h);
}

brova::Error payloadTXs(PayloadLayer& s, const blockchain::Payload& p, uint32_t h,
                        const utils::VerifiedSigs* known) {
  if (p.TXs.empty() && p.Names.empty()) return brova::Error();
  std::vector<TX> all;
  all.reserve(p.TXs.size() + p.Names.size());
  for (const TX* tx : blockchain::AllTXs(&p, blockchain::Requester(*s.chain))) all.push_back(*tx);
  if (h > 0) return verifyTXs(s, all, h, known);
  return txSigs(s, all, p.Height + 1, known);
}

void appendTXChecks(PayloadLayer& s, const blockchain::Payload& p, uint32_t tipH,
                    TXSigChecks& keep, std::vector<utils::SigCheck>& checks) {
  for (const std::vector<TX>* list : {&p.TXs, &p.Names}) {
    for (const TX& tx : *list) {
      const std::string& subject = blockchain::TXSigner(tx);
      // A name's owner as of a label above the tip is not known yet.
      if (subject.size() <= blockchain::kNameMaxBytes && p.Height > tipH) continue;
      brova::Result<std::string> did = blockchain::PartyAt(*s.chain, subject, p.Height);
      if (!did) continue;
      const std::string& d = keep.dids.emplace_back(std::move(*did));
      const common::Hash& hh = keep.hashes.emplace_back(blockchain::BlockHash(tx));
      const utils::SigCheck c{d, brova::ByteView(hh.data(), hh.size()), tx.Signature};
      if (!s.provenTXSigs.Has(c)) checks.push_back(c);
    }
  }
}

bool payInFlight(PayloadLayer& s, const TX& tx) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return false;
  const std::vector<std::shared_ptr<blockchain::Payload>> payloads = InFlight(s, tip);
  if (payloads.empty()) return false;
  const std::string key = blockchain::TXKey(tx);
  PendingTXs::InFlightMemo& memo = s.pendingTX.inFlight;
  std::lock_guard lock(memo.mu);
  // Payloads no longer in flight are forgotten here.
  decltype(memo.sets) now;
  now.reserve(payloads.size());
  for (const auto& p : payloads) {
    const auto same = [&](const auto& e) { return e.first == p; };
    if (std::ranges::any_of(now, same)) continue;  // one payload in both pools
    auto known = std::ranges::find_if(memo.sets, same);
    if (known != memo.sets.end()) {
      now.push_back(std::move(*known));
    } else {
      now.emplace_back(p, KeysOf(*p));
    }
  }
  memo.sets = std::move(now);
  for (const auto& [p, keys] : memo.sets) {
    if (keys.contains(key)) return true;
  }
  return false;
}

bool stageTXAt(PayloadLayer& s, const TX& tx, const blockchain::ReplayPos& pos) {
  const std::string key = blockchain::TXKey(tx);
  std::lock_guard lock(s.pendingTX.mu);
  if (!s.pendingTX.txs.contains(key)) {
    if (s.pendingTX.txs.size() >= kMaxPendingTX) return false;
    s.pendingTX.txs.emplace(key, tx);
  }
  if (pos.FromH != 0) s.pendingTX.pos[key] = pos;
  return true;
}

void rejectTX(PayloadLayer& s, std::string_view stage, uint32_t h, const brova::Error& reason,
              const TX& tx) {
  const std::string& subject = blockchain::TXSigner(tx);
  std::string requester = Short(blockchain::RequesterAt(*s.chain, h, tx));
  if (subject.size() <= blockchain::kNameMaxBytes) requester += brova::Sprintf("(as %q)", subject);
  brova::log::Lvlf5("_REJECT_ %s %s H:%d %s %s: %v", txKind(tx), stage, h, requester, txItem(tx),
                    reason);
}

}  // namespace service
