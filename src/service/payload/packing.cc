/*
 * Chooses what goes into a payload and lays it out with attributes, replay references and source
 * hashes. packOrganize gathers staged rows and pending transactions, leaving out those on their
 * way in earlier payloads, and hands them to packCore, locally or by a remote call when there is
 * no database. packCore spends one shared budget on rows first, then on the replayed prefix, then
 * on live transactions, so each stage sees only what the one before it left. packOrganize then
 * sorts the picks into sections, which the Replay entries reference by index.
 */
#include "service/payload/packing.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/payload/signed_pool.h"
#include "service/rows/row_admission.h"
#include "service/payload/payload_layer.h"
#include "service/rows/staged_rows.h"
#include "service/payload/tx_intake.h"

namespace service {
namespace {

using blockchain::Node;
using blockchain::Payload;
using blockchain::ReplayPos;
using blockchain::TX;

// The running count of a payload's budget.
struct Budget {
  size_t entries = 0;
  // The sum of each entry's own JSON length; the separators and the payload's field names around
  // them are not counted.
  size_t bytes = 0;
};

template <class T>
size_t JSONLen(const T& v) {
  return brova::json::Encode(v).size();
}

brova::Bytes Head4(const common::Hash& h) { return brova::Bytes(h.begin(), h.begin() + 4); }

// The requester order of a list: the permutation that sorts it stably by requester, then by
// TX key. Each key is computed once, not once per comparison.
std::vector<size_t> RequesterOrder(PayloadLayer& s, const std::vector<TX>& txs, uint32_t label) {
  struct Key {
    std::string requester;
    std::string tx;
  };
  std::vector<Key> keys;
  keys.reserve(txs.size());
  for (const TX& tx : txs) {
    keys.push_back({blockchain::RequesterAt(*s.chain, label, tx), blockchain::TXKey(tx)});
  }
  std::vector<size_t> order(txs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
    if (keys[a].requester != keys[b].requester) return keys[a].requester < keys[b].requester;
    return keys[a].tx < keys[b].tx;
  });
  return order;
}

std::vector<TX> InRequesterOrder(PayloadLayer& s, std::vector<TX> txs, uint32_t label) {
  std::vector<TX> out;
  out.reserve(txs.size());
  // RequesterOrder has finished reading txs before the first move, and a permutation names each
  // index once, so no moved-from transaction is read.
  for (size_t i : RequesterOrder(s, txs, label)) out.push_back(std::move(txs[i]));
  return out;
}

// Records a source height's hash; the first claim stands.
void Attest(std::map<uint32_t, common::Hash>& hist, const ReplayPos& pos) {
  auto [it, fresh] = hist.emplace(pos.FromH, pos.Hash);
  if (!fresh && it->second != pos.Hash) {
    brova::log::Lvlf5("_KEPT_ H_%d attested twice (%x / %x): the first stands", pos.FromH,
                      Head4(it->second), Head4(pos.Hash));
  }
}

}  // namespace

// Needs items in ascending FromH. Once a name is taken, items of the same source height may still
// follow, but the first higher one ends the walk: with heights 5, 7 (a name), 7 and 8, the 8 is
// left out even if it passes the checks. An item refused by skip or ok is passed over, while one
// that does not fit ends the walk, so nothing behind it takes its place.
std::pair<std::vector<replayItem>, uint32_t> replayPrefix(const std::vector<replayItem>& items,
                                                          const ReplayChecks& checks) {
  std::vector<replayItem> taken;
  bool tookName = false;
  uint32_t from = 0;
  for (const replayItem& it : items) {
    if (tookName && it.pos.FromH > from) break;
    if (checks.skip && checks.skip(it)) continue;
    if (checks.ok && !checks.ok(taken, it)) continue;
    // This check comes last because packCore's fit charges the budget as it answers; an item it
    // accepts is always taken.
    if (checks.fit && !checks.fit(it)) break;
    taken.push_back(it);
    if (!it.tx.Name.empty()) {
      tookName = true;
      from = it.pos.FromH;
    }
  }
  return {std::move(taken), from};
}

// Counts the distinct requesters of each name in a first pass and filters in a second, since the
// rival claim may stand later in the list. Two registrations of a name by one requester count once
// and both stay; with two requesters, every registration of that name is dropped. Transactions
// with a To are not counted and pass through.
std::vector<TX> uncontested(PayloadLayer& s, const std::vector<TX>& names, uint32_t label) {
  std::map<std::string, std::set<std::string>> claims;  // name -> requesters
  for (const TX& tx : names) {
    if (tx.To.empty()) claims[tx.Name].insert(blockchain::RequesterAt(*s.chain, label, tx));
  }
  std::vector<TX> out;
  out.reserve(names.size());
  for (const TX& tx : names) {
    if (tx.To.empty()) {
      const size_t n = claims[tx.Name].size();
      if (n >= 2) {
        rejectTX(s, "commit", 0,
                 brova::Errorf("contested: %d requesters claim %q this epoch — none gets it "
                               "(one requester per name)",
                               n, tx.Name),
                 tx);
        continue;
      }
    }
    out.push_back(tx);
  }
  return out;
}

// Returns positions in candidates, in ascending order, so the caller can move the transactions out
// itself. The entries and bytes passed in already include the rows and the replayed prefix. Each
// candidate is judged on top of prior, taken and those admitted before it, so the order of
// candidates can decide which of two conflicting ones gets in.
std::vector<size_t> admitTXsLocal(PayloadLayer& s, const std::vector<TX>& prior,
                                  const std::vector<TX>& taken, uint32_t h, size_t entries,
                                  const std::vector<TX>& candidates, size_t bytes) {
  std::vector<TX> sofar = taken;
  const bool phone = blockchain::Phone.load();
  std::optional<blockchain::TXAdmit> admit;
  if (!phone) {
    admit.emplace(blockchain::NewTXAdmit(*s.chain, prior, h));
    // Seeds the running check with what is already picked; the answers are dropped because
    // packCore has judged these transactions before.
    for (const TX& tx : taken) (void)admit->Try(tx);
  }
  std::unordered_set<std::string> admitted;
  std::vector<size_t> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TX& tx = candidates[i];
    std::string key = blockchain::TXKey(tx);
    if (admitted.contains(key)) continue;
    // Signatures come first, so a transaction that fails them never reaches admit, whose state
    // later candidates are judged against.
    brova::Error err = txSigs(s, {tx}, h);
    if (!err) {
      if (phone) {
        std::vector<TX> list = sofar;
        list.push_back(tx);
        err = blockchain::TXCheckAfter(*s.chain, prior, list, h);
      } else {
        err = admit->Try(tx);
      }
    }
    if (err) {
      rejectTX(s, "commit", h, err, tx);
      continue;
    }
    // Refused candidates cost nothing, since counting starts after the checks. With 4095 entries
    // used, one more makes 4096 and stays; the next makes 4097 and ends the loop. The first
    // candidate over either limit ends it, even if a smaller one follows.
    if (++entries > kPackMaxEntries) break;
    bytes += JSONLen(tx);
    if (bytes > kPackMaxBytes) break;
    admitted.insert(std::move(key));
    sofar.push_back(tx);
    out.push_back(i);
  }
  return out;
}

packOut packCore(PayloadLayer& s, const packIn& in) {
  packOut out;
  // Rows: admitted, by ID, then within the budget from the front.
  std::map<std::string, blockchain::Attr> staged;
  for (const auto& [id, attr] : in.Staged) staged[id] = static_cast<blockchain::Attr>(attr);
  std::vector<Node> rows = nodeUpdateWith(s, in.Rows, in.Target, staged);
  {
    // Hashes are taken before any row is moved. They decide only between rows of the same ID, so
    // that the order in which such rows came does not show in the result.
    std::vector<std::pair<common::Hash, size_t>> keyed;
    keyed.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(blockchain::RowItemHash(&rows[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&rows](const auto& a, const auto& b) {
      const std::string& ia = rows[a.second].ID;
      const std::string& ib = rows[b.second].ID;
      if (ia != ib) return ia < ib;
      return a.first < b.first;
    });
    out.Rows.reserve(rows.size());
    for (const auto& k : keyed) out.Rows.push_back(std::move(rows[k.second]));
  }
  std::vector<size_t> rowLen;
  rowLen.reserve(out.Rows.size());
  Budget used;
  for (const Node& n : out.Rows) {
    rowLen.push_back(JSONLen(n));
    used.bytes += rowLen.back();
  }
  used.entries = out.Rows.size();
  // Rows are dropped from the end of the ID order. After pop_back the new size is the index of the
  // row just dropped: going from three rows to two gives back rowLen[2].
  while (!out.Rows.empty() && (used.entries > kPackMaxEntries || used.bytes > kPackMaxBytes)) {
    out.Rows.pop_back();
    used.entries--;
    used.bytes -= rowLen[out.Rows.size()];
  }

  // The replayed prefix.
  std::vector<replayItem> items;
  items.reserve(in.Replayed.size());
  for (const packItem& it : in.Replayed) items.push_back({it.TX, it.Pos});
  ReplayChecks checks;
  checks.ok = [&s, &in](const std::vector<replayItem>& taken, const replayItem& it) {
    brova::Error err = txSigs(s, {it.tx}, in.H);
    if (!err) {
      std::vector<TX> list;
      list.reserve(taken.size() + 1);
      for (const replayItem& t : taken) list.push_back(t.tx);
      list.push_back(it.tx);
      err = blockchain::TXCheckAfter(*s.chain, {}, list, in.H);
    }
    if (err) rejectTX(s, "commit-replay", in.H, err, it.tx);
    return !err;
  };
  checks.fit = [&used](const replayItem& it) {
    const size_t len = JSONLen(it.tx);
    if (used.entries + 1 > kPackMaxEntries || used.bytes + len > kPackMaxBytes) return false;
    used.entries++;
    used.bytes += len;
    return true;
  };
  std::vector<replayItem> taken = replayPrefix(items, checks).first;
  bool tookName = false;
  std::vector<TX> takenTXs;
  takenTXs.reserve(taken.size());
  for (replayItem& it : taken) {
    tookName = tookName || !it.tx.Name.empty();
    takenTXs.push_back(it.tx);
    out.Pick.push_back({std::move(it.tx), it.pos});
  }
  // A replayed name pins the name history to its source: nothing live joins it.
  if (tookName) return out;

  // Live transactions: the others, then the uncontested names, in requester order.
  std::vector<TX> names, list;
  for (const TX& tx : in.Live) (tx.Name.empty() ? list : names).push_back(tx);
  for (TX& tx : uncontested(s, names, in.Target)) list.push_back(std::move(tx));
  list = InRequesterOrder(s, std::move(list), in.Target);
  for (size_t i : admitTXsLocal(s, in.Prior, takenTXs, in.H, used.entries, list, used.bytes)) {
    out.Pick.push_back({std::move(list[i]), ReplayPos{}});
  }
  return out;
}

std::shared_ptr<Payload> unlandedPayload(PayloadLayer& s, const blockchain::BlockPtr& tip) {
  if (!tip) return nullptr;
  const uint32_t h = tip->Head().Height;
  std::lock_guard lock(s.mu);
  // localBest runs with s.mu held. Its payload counts only with a signature; otherwise the pool is
  // searched for payloads of label h, and the highest by OrgCompare wins, the first one seen on a
  // tie.
  FinalizedPayload best = localBest(s, tip, std::string());
  if (best.Payload && !best.Signature.empty()) return best.Payload;
  std::shared_ptr<Payload> out;
  for (const auto& [committer, list] : s.committedPool) {
    for (const std::shared_ptr<Payload>& p : list) {
      if (!p || p->Height != h) continue;
      if (!out || blockchain::OrgCompare(p.get(), out.get()) > 0) out = p;
    }
  }
  return out;
}

bool rowUnlanded(PayloadLayer& s, const blockchain::BlockPtr& tip, const std::string& id) {
  const std::shared_ptr<Payload> p = unlandedPayload(s, tip);
  if (!p) return false;
  return std::any_of(p->Nodes.begin(), p->Nodes.end(),
                     [&id](const Node& n) { return n.ID == id; });
}

namespace {

// The keys of the transactions on their way into the block two above the tip: those of
// `own` and of every committed payload of label tip + 1.
std::unordered_set<std::string> AheadKeys(PayloadLayer& s, uint32_t label,
                                          const std::vector<TX>& own) {
  std::unordered_set<std::string> keys;
  for (const TX& tx : own) keys.insert(blockchain::TXKey(tx));
  std::lock_guard lock(s.mu);
  for (const auto& [committer, list] : s.committedPool) {
    for (const std::shared_ptr<Payload>& p : list) {
      if (!p || p->Height != label) continue;
      for (const TX& tx : p->TXs) keys.insert(blockchain::TXKey(tx));
      for (const TX& tx : p->Names) keys.insert(blockchain::TXKey(tx));
    }
  }
  return keys;
}

}  // namespace

std::optional<Payload> packOrganize(PayloadLayer& s, const blockchain::BlockPtr& tip,
                                    const std::vector<TX>& ahead) {
  if (!tip) return std::nullopt;
  // A replayed chunk is the whole payload (its sections are what the freeze takes).
  if (std::optional<Payload> chunk = s.fork->replayChunkPayload(tip)) return chunk;
  // With the tip at 100 the payload gets label 102 and its transactions are checked at 103. The
  // unlanded payload then has label 100, and the transactions on their way are those of label 101.
  const uint32_t target = tip->Head().Height + 2;
  // One view of the unlanded payload serves the row filter and the prior transactions.
  const std::shared_ptr<Payload> unlanded = unlandedPayload(s, tip);

  packIn in;
  in.Target = target;
  in.H = target + 1;
  const std::map<std::string, ReplayPos> rowPos = pendingPKPositions(s);
  auto [stagedRows, stagedAttr] = pendingPKCopy(s);
  const size_t candidates = stagedRows.size();
  std::set<std::string> inFlight;
  if (unlanded) {
    for (const Node& n : unlanded->Nodes) inFlight.insert(n.ID);
  }
  for (Node& n : stagedRows) {
    if (!inFlight.contains(n.ID)) in.Rows.push_back(std::move(n));
  }
  for (const auto& [id, attr] : stagedAttr) in.Staged[id] = static_cast<uint32_t>(attr);

  // Built before pendingTX.mu is taken, because AheadKeys takes s.mu and the two locks are not
  // held together.
  const std::unordered_set<std::string> onTheWay = AheadKeys(s, target - 1, ahead);
  std::vector<packItem> replayed;
  {
    std::lock_guard lock(s.pendingTX.mu);
    for (const auto& [key, tx] : s.pendingTX.txs) {
      if (onTheWay.contains(key)) continue;
      auto pos = s.pendingTX.pos.find(key);
      if (pos != s.pendingTX.pos.end()) {
        replayed.push_back({tx, pos->second});
      } else {
        in.Live.push_back(tx);
      }
    }
  }
  // replayPrefix relies on ascending source heights; Ord settles the order within one height.
  std::stable_sort(replayed.begin(), replayed.end(), [](const packItem& a, const packItem& b) {
    if (a.Pos.FromH != b.Pos.FromH) return a.Pos.FromH < b.Pos.FromH;
    return a.Pos.Ord < b.Pos.Ord;
  });
  for (packItem& it : replayed) {
    if (!payInFlight(s, it.TX)) in.Replayed.push_back(std::move(it));
  }
  in.Live = InRequesterOrder(s, std::move(in.Live), target);
  if (unlanded) {
    for (const TX* tx : blockchain::AllTXs(unlanded.get(), blockchain::Requester(*s.chain))) {
      in.Prior.push_back(*tx);
    }
  }

  packOut out;
  Payload result;
  if (!blockchain::NoDB.load()) {
    out = packCore(s, in);
  } else {
    brova::Error err;
    brova::Result<std::string> answer = s.remote->wholeAtOC("PackCore", brova::json::Encode(in));
    if (!answer) {
      err = answer.error();
    } else if (!answer->empty()) {
      err = brova::json::DecodeInto(*answer, out);
    }
    // A failed decode may have filled part of out, so it is cleared and the payload is returned
    // without rows or transactions.
    if (err) {
      brova::log::Lvlf5("packOrganize: PackCore at the OCs: %v", err);
      out = packOut{};
    }
  }

  // Attrs runs parallel to Nodes, so every row gets an entry, the default one when no attribute
  // was staged for its ID.
  for (const Node& n : out.Rows) {
    auto a = stagedAttr.find(n.ID);
    result.Attrs.push_back(a == stagedAttr.end() ? blockchain::Attr{} : a->second);
  }
  if (candidates > 0 || !out.Rows.empty()) {
    brova::log::Lvlf5("_REG_ commitPK H:%d candidates=%d eligible=%d", target, candidates,
                      out.Rows.size());
  }
  // Transactions attest before rows, so where both name the same source height with different
  // hashes, the transaction's hash stands.
  for (const packItem& pick : out.Pick) {
    if (pick.Pos.FromH != 0) Attest(result.Hist, pick.Pos);
  }
  for (size_t i = 0; i < out.Rows.size(); ++i) {
    auto pos = rowPos.find(out.Rows[i].ID);
    if (pos == rowPos.end()) continue;
    Attest(result.Hist, pos->second);
    // out.Rows is moved into Nodes whole and in the same order further down, so i is also the
    // row's index there.
    result.Replay.push_back({blockchain::kReplayRow, static_cast<uint32_t>(i), pos->second});
  }
  for (packItem& pick : out.Pick) {
    const bool name = !pick.TX.Name.empty();
    std::vector<TX>& section = name ? result.Names : result.TXs;
    if (pick.Pos.FromH != 0) {
      // The size before the push is the index the transaction is about to get: with two names
      // already in place, the next one is referenced as 2.
      result.Replay.push_back({name ? blockchain::kReplayName : blockchain::kReplayTX,
                               static_cast<uint32_t>(section.size()), pick.Pos});
    }
    section.push_back(std::move(pick.TX));
  }
  result.Nodes = std::move(out.Rows);
  return result;
}

}  // namespace service
