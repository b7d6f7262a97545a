/*
 * Turns a query's op name into one JSON answer. ServePR sends "txcheck" to txCheck and looks the
 * other ops up in kOps, whose entries bypass the memo. txCheck hashes the query together with the
 * chain tip, then returns the verdict remembered under that hash or runs TXCheckAfter and stores
 * its text. Because the tip's hash is in the key, a new tip leaves old verdicts unmatched until
 * newer ones push them out.
 */
#include "blockchain/ledger/pr_server.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"

namespace blockchain {

// ---- VerdictMemo ----

bool VerdictMemo::Get(const common::Hash& key, std::string& verdict) const {
  std::lock_guard lock(mu_);
  auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return false;
  verdict = it->second;
  return true;
}

// Keeps each remembered key in order_ once, placed by its first storing. Storing it again replaces
// the text without moving it, and Get does not move it either: with a cap of 2, after A, B, A, C
// it is A that is forgotten.
void VerdictMemo::Put(const common::Hash& key, std::string verdict) {
  if (cap_ == 0) return;
  std::lock_guard lock(mu_);
  auto [it, added] = verdicts_.insert_or_assign(key, std::move(verdict));
  if (!added) return;
  order_.push_back(key);
  while (order_.size() > cap_) {
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
}

size_t VerdictMemo::Size() const {
  std::lock_guard lock(mu_);
  return verdicts_.size();
}

// ---- PRServer ----

namespace {

using Answer = std::string (*)(BlockChain& bc, const PRQuery& q);

template <class T>
std::string JSON(const T& v) {
  return brova::json::Encode(v);
}

// The ops a connector answers from its own stores; "txcheck" goes through the memo.
struct Op {
  std::string_view name;
  Answer answer;
};

constexpr std::array kOps = {
    Op{"bal", [](BlockChain& bc, const PRQuery& q) { return JSON(WalletOf(bc, q.PK).balance); }},
    Op{"ddat", [](BlockChain& bc, const PRQuery& q) { return JSON(DDAt(bc, q.PK, q.H)); }},
    Op{"name", [](BlockChain& bc, const PRQuery& q) { return JSON(NameOf(bc, q.PK)); }},
    Op{"names", [](BlockChain& bc, const PRQuery& q) { return JSON(NamesOf(bc, q.PK)); }},
    Op{"payee",
       [](BlockChain& bc, const PRQuery& q) {
         std::optional<PayeeJSON> out;
         if (std::optional<Payee> p = PayeeOf(bc, q.PK)) out = PayeeJSON{p->Paid};
         return JSON(out);
       }},
    Op{"paidat",
       [](BlockChain& bc, const PRQuery& q) {
         // No pay line reaches past a 32-bit height.
         if (q.Seq < 0 || q.Seq > std::numeric_limits<uint32_t>::max()) {
           return JSON(std::optional<LedgerEntry>());
         }
         // The range test above keeps this cast exact; 4294967296 would otherwise wrap to 0 and
         // ask about another entry.
         return JSON(PaidAt(bc, q.PK, q.H, static_cast<uint32_t>(q.Seq)));
       }},
    Op{"wallet",
       [](BlockChain& bc, const PRQuery& q) {
         const WalletBalance w = WalletOf(bc, q.PK);
         return JSON(std::vector<int64_t>{w.balance, int64_t{w.paid}});
       }},
    Op{"iplist", [](BlockChain& bc, const PRQuery&) { return JSON(IPList(bc)); }},
    Op{"ledger",
       [](BlockChain& bc, const PRQuery& q) {
         return JSON(Ledger(bc, q.PK, std::min(q.N, kPRMaxLines)));
       }},
    Op{"linesat", [](BlockChain& bc, const PRQuery& q) { return JSON(LinesAt(bc, q.PK, q.H)); }},
    Op{"ipstatus",
       [](BlockChain& bc, const PRQuery& q) {
         return JSON(IPStatus(bc, q.PK, std::clamp<int64_t>(q.N, 0, kPRMaxLines)));
       }},
};

// What a verdict depends on: the whole transactions (signatures too), the height and the
// tip the ledger stood on.
common::Hash VerdictKey(BlockChain& bc, const PRQuery& q) {
  // Prior and TXs are encoded as separate lists, so moving a transaction from one to the other
  // changes the key. Without a tip the text ends after the height bytes.
  std::string text = brova::json::Encode(q.Prior);
  text += '\n';
  text += brova::json::Encode(q.TXs);
  text += '\n';
  text += BE32(q.H);
  BlockPtr tip = GetLatest(bc);
  if (tip != nullptr) {
    const common::Hash th = BlockHash(*tip);
    text.append(reinterpret_cast<const char*>(th.data()), th.size());
  }
  return Sha256(std::string_view(text));
}

}  // namespace

std::string PRServer::txCheck(const PRQuery& q) {
  const size_t count = q.Prior.size() + q.TXs.size();
  // Counted before anything is encoded or hashed, so an oversized query costs little: 30000 prior
  // and 3000 new make 33000, over 32768.
  if (count > kPRMaxTXs) {
    return brova::Sprintf("txcheck of %d transactions: at most %d", count, kPRMaxTXs);
  }
  const common::Hash key = VerdictKey(bc_, q);
  std::string verdict;
  // The memo is not locked between Get and Put, so two tasks may work out one verdict at once; the
  // later Put replaces the text. An empty verdict is a pass and is remembered too.
  if (memo_.Get(key, verdict)) return verdict;
  verdict = TXCheckAfter(bc_, q.Prior, q.TXs, q.H).Message();
  memo_.Put(key, verdict);
  return verdict;
}

brova::Result<std::string> PRServer::ServePR(const PRQuery& query) {
  // A refused check is still a successful answer, with the refusal as its JSON string. PK is not
  // measured here because a check does not read it.
  if (query.Op == "txcheck") return JSON(txCheck(query));
  auto op = std::find_if(kOps.begin(), kOps.end(), [&](const Op& o) { return o.name == query.Op; });
  if (op == kOps.end()) return brova::Fail(brova::Errorf("unknown pr op %q", query.Op));
  if (query.PK.size() > kPRMaxPK) {
    return brova::Fail(brova::Errorf("pr op %q: pk of %d bytes, at most %d", query.Op,
                                     query.PK.size(), kPRMaxPK));
  }
  return op->answer(bc_, query);
}

}  // namespace blockchain
