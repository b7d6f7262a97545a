/*
 * Looks up, registers and gives away names for this node, answering each outcome in the reply.
 * Name normalises the typed name, fetches its record and then branches on the operation; register
 * and give build a transaction that QueueName offers to the transfer queue. The reply doubles as
 * working state: the lowered name and the owner are stored there first and read back by the later
 * steps.
 */
#include "service/views/name_view.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/name_index.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/views/views_layer.h"

namespace service {

namespace {

// "%q names the DID %s: …" when the name, typed as an address, means a registered DID: a
// name must never be mistaken for one. "" otherwise.
std::string NamesADID(ViewsLayer& s, const std::string& name) {
  const std::vector<std::string> dids = blockchain::MatchAddress(*s.chain, name);
  if (dids.empty()) return "";
  return brova::Sprintf("%q names the DID %s: a name is never a DID, choose another", name,
                        blockchain::ShortestUniqueOf(*s.chain, dids.front()));
}

// Offers the name transaction to the transfer queue with the node's balance, and starts its
// sender when the queue took it. False, with the reason in the reply, when it did not.
bool QueueName(ViewsLayer& s, const blockchain::BlockPtr& tip, const std::string& self,
               const blockchain::TX& tx, api::NameReply& reply) {
  // A negative balance is offered as 0, because casting it to unsigned would turn it into an
  // enormous sum.
  const int64_t balance = walletOf(s, self).first;
  brova::Result<Queued> q = s.evidence->queueTX(balance < 0 ? 0 : static_cast<uint64_t>(balance), tx);
  if (!q) {
    reply.Error = q.error().Message();
    return false;
  }
  // Id 0 means the queue did not take the transaction for lack of funds, as opposed to the error
  // above. The text below then gives the balance, the amount already queued when there is one, and
  // the amount of this transaction.
  if (q->id != 0) {
    reply.ID = q->id;
    // The sender runs on its own task, so the reply does not wait for it. The task copies tip but
    // only refers to s, so the service must outlive it.
    s.Go([&s, tip] { s.evidence->sendTransfer(tip); });
    return true;
  }
  std::string why = "insufficient funds: balance " + s.evidence->coinStrBal(balance);
  if (q->before > 0) {
    why += ", " + s.evidence->coinStrBal(static_cast<int64_t>(q->before)) + " already queued to send";
  }
  why += ", this one " + s.evidence->coinStrBal(static_cast<int64_t>(tx.Balance)) + "; nothing queued";
  reply.Error = std::move(why);
  return false;
}

// Queues the transfer of a registered name to the one DID that r.To matches. Ownership is checked
// first; then no match, several matches (returned in Matches so that the caller can choose) and
// the node itself are each refused before anything is queued.
void Give(ViewsLayer& s, const blockchain::BlockPtr& tip, const std::string& self,
          const api::NameRequest& r, const std::optional<blockchain::NameRec>& rec,
          api::NameReply& reply) {
  const std::string& name = reply.Name;
  if (!rec || rec->PK != self) {
    reply.Error = brova::Sprintf("%q is not yours", name);
    return;
  }
  const std::vector<std::string> matches = blockchain::MatchAddress(*s.chain, r.To);
  if (matches.size() != 1) {
    if (matches.empty()) {
      reply.Error = blockchain::NoMatch(r.To);
      return;
    }
    reply.Error = blockchain::MatchErr(*s.chain, r.To, matches);
    reply.Matches = blockchain::MatchLines(*s.chain, matches);
    return;
  }
  const std::string& to = matches.front();
  if (to == self) {
    reply.Error = "that is you";
    return;
  }
  // Replaces the present owner, which Name had put here, with the recipient; the log line below
  // reads it.
  reply.Owner = blockchain::ShortestUniqueOf(*s.chain, to);
  blockchain::TX tx;
  tx.To = to;
  tx.Name = name;
  if (QueueName(s, tip, self, tx, reply)) {
    brova::log::Lvlf5("_NAME_ %q given to %s", name, reply.Owner);
  }
}

}  // namespace

brova::Result<std::shared_ptr<api::NameReply>> Name(ViewsLayer& s, const api::NameRequest& r) {
  auto reply = std::make_shared<api::NameReply>();
  const std::string self = s.NodeID();
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) {
    reply->Error = "no chain yet";
    return reply;
  }
  reply->Name = blockchain::NameLower(blockchain::TrimSpace(r.Name));
  const std::string& name = reply->Name;
  // Handled before the name is validated, because listing the node's own names uses no name from
  // the request.
  if (r.Op == "mine") {
    reply->Names = blockchain::NamesOf(*s.chain, self);
    return reply;
  }
  if (const std::string why = blockchain::NameErr(name); !why.empty()) {
    reply->Error = brova::Sprintf("%q: %s", name, why);
    return reply;
  }
  // Looked up once for the three operations below; when the name is registered, the reply already
  // holds its owner and height, so "show" has nothing to add.
  const std::optional<blockchain::NameRec> rec = blockchain::NameOf(*s.chain, name);
  if (rec) {
    reply->PK = rec->PK;
    reply->Owner = blockchain::ShortestUniqueOf(*s.chain, rec->PK);
    reply->H = rec->H;
  }
  const uint32_t h = tip->Head().Height;
  if (r.Op == "give") {
    Give(s, tip, self, r, rec, *reply);
  } else if (r.Op == "show") {
    if (!rec) {
      // The price is taken for two heights above the tip: with the tip at 100, NamePrice gets 102.
      // "register" uses the same height, so both quote alike while the tip stands still.
      reply->Price = blockchain::NamePrice(h + 2);
      reply->Error = NamesADID(s, name);
    }
  } else if (r.Op == "register") {
    if (rec) {
      reply->Error = brova::Sprintf("%q is registered: owner %s since ledger page %d", name,
                                    reply->Owner, rec->H);
    } else if (std::string taken = NamesADID(s, name); !taken.empty()) {
      reply->Error = std::move(taken);
    } else {
      reply->Price = blockchain::NamePrice(h + 2);
      blockchain::TX tx;
      // The transaction carries the price that was just put in the reply, so the amount queued is
      // the amount the caller is told.
      tx.Balance = reply->Price;
      tx.Name = name;
      QueueName(s, tip, self, tx, *reply);
    }
  } else {
    reply->Error = "unknown op " + r.Op;
  }
  return reply;
}

}  // namespace service
