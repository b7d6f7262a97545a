/*
 * Answers a wallet request in one pass: the target text is resolved to one member, that member's
 * balance and newest lines go into a PayView, completeLines fills the gaps in the lines, and the
 * view leaves as JSON in the reply. A request without a target is about this node itself. Refusals
 * return early as an ordinary reply with Error set.
 */
#include "service/payload/list_pay.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/pay_view.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/store/block_read.h"
#include "brova/base/json.h"
#include "service/payload/payload_layer.h"

namespace service {

void completeLines(PayloadLayer& s, std::vector<blockchain::LedgerEntry>& lines) {
  if (!s.chain) return;
  const bool phone = blockchain::Phone.load();
  std::optional<std::vector<int64_t>> stamps;
  // One line without a stamp is enough to ask, but the question covers every line's height, so
  // that answer i belongs to line i.
  if (phone && std::any_of(lines.begin(), lines.end(), [](const auto& e) { return e.T == 0; })) {
    std::vector<uint32_t> hs;
    hs.reserve(lines.size());
    for (const auto& e : lines) hs.push_back(e.H);
    stamps = s.remote->stampsRemote(hs);
    // An answer of another length can't be matched by index, so it is dropped whole and the
    // missing stamps stay 0.
    if (stamps && stamps->size() != lines.size()) stamps.reset();
  }
  // Lines of one block share its stamp: each block is read once.
  std::map<uint32_t, int64_t> read;
  for (size_t i = 0; i < lines.size(); ++i) {
    blockchain::LedgerEntry& e = lines[i];
    if (!e.O.empty()) e.W = blockchain::ShortestUniqueOf(*s.chain, e.O);
    if (e.T != 0) continue;
    if (phone) {
      if (stamps) e.T = (*stamps)[i];
      continue;
    }
    auto it = read.find(e.H);
    if (it == read.end()) {
      blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, e.H);
      // An unreadable block is remembered as 0 too, so three lines at its height still cost one
      // read.
      it = read.emplace(e.H, b ? b->Head().Timestamp : 0).first;
    }
    e.T = it->second;
  }
}

brova::Result<std::shared_ptr<api::PayReply>> ListPay(PayloadLayer& s, const api::PayRequest& r) {
  auto reply = std::make_shared<api::PayReply>();
  reply->PK = s.NodeID();
  if (!s.chain) {
    reply->Error = "no chain yet";
    return reply;
  }
  if (!r.Target.empty()) {
    const std::vector<std::string> m = blockchain::MatchAddress(*s.chain, r.Target);
    if (m.size() != 1) {
      reply->PK.clear();
      if (m.empty()) {
        reply->Error = blockchain::NoMatch(r.Target);
        return reply;
      }
      reply->Error = blockchain::MatchErr(*s.chain, r.Target, m);
      reply->Matches = blockchain::MatchLines(*s.chain, m);
      return reply;
    }
    reply->PK = m.front();
  }
  reply->Short = blockchain::ShortestUniqueOf(*s.chain, reply->PK);
  reply->Names = blockchain::NamesOf(*s.chain, reply->PK);
  reply->Latest = s.GetLatestBlockHeight();
  blockchain::PayView view;
  const auto [balance, paid] = walletOf(s, reply->PK);
  view.Balance = balance;
  view.Paid = paid;
  // N = 5000 gives 1000, N = 25 gives 25, and N = 0 or -3 gives 10.
  const int32_t n = r.N > 0 ? std::min(r.N, kListPayMax) : kListPayDefault;
  view.Ledger = blockchain::Ledger(*s.chain, reply->PK, n);
  completeLines(s, view.Ledger);
  completeLines(s, view.Fast);
  reply->View = brova::json::Encode(view);
  return reply;
}

}  // namespace service
