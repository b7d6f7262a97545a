/*
 * Splits the pending pools at graduation into what the final payload holds and a residue, and
 * delivers the residue to the next organizers. graduate filters both pools, turns the residue into
 * ready-encoded messages and gives them to Handover, which remembers who was served. handoverTo
 * asks Handover for the list and sends it on a separate task, both for organizers online at
 * graduation and for those heard later. The list is shared and immutable, so a task that is still
 * sending keeps its copy alive after a new hold or a retire.
 */
#include "service/round/handover.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/peers/unicast.h"
#include "service/round/round_layer.h"
#include "service/rows/register_msgs.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::ReplayPos;

// The in-best keys: "tx|" and the transaction's hash bytes (the pool's own key), "row|" and
// the row's ID.
std::string txKey(const std::string& hashBytes) { return "tx|" + hashBytes; }
// The prefixes keep row IDs and transaction hashes apart, since both kinds go into one set.
std::string rowKey(const std::string& id) { return "row|" + id; }

void append(std::vector<HandoverMsg>& out, std::string_view type, std::string data,
            const ReplayPos& pos) {
  HandoverMsg m;
  m.env.Type = std::string(type);
  m.env.Data = brova::json::RawJSON(std::move(data));
  m.env.Height = 0;
  net::replayPos(m.env, pos);
  // Encoded last, because raw has to include the type, data and position set above. A message that
  // cannot be encoded is left out, so the list may be shorter than its input.
  m.raw = net::encodeEnvelope(m.env);
  if (m.raw.empty()) return;
  out.push_back(std::move(m));
}

}  // namespace

void Handover::hold(uint32_t h, HandoverList msgs) {
  std::lock_guard lock(mu_);
  h_ = h;
  msgs_ = std::move(msgs);
  // A fresh, empty set both marks a list as held and forgets who was served before, even when the
  // same height is held again.
  sent_.emplace();
}

HandoverList Handover::serve(const std::string& did, uint32_t h, const std::string& self) {
  std::lock_guard lock(mu_);
  // The insert stands last on purpose: a wrong height or our own ID returns before anyone is
  // marked. Testing and marking under one lock means two hellos arriving together get the list
  // once.
  if (h != h_ || !sent_ || did == self || !sent_->insert(did).second) return nullptr;
  return msgs_;
}

void Handover::retire(uint32_t tip) {
  std::lock_guard lock(mu_);
  // A list made at height 100 survives tip 100 and is dropped at tip 101. Whether something is
  // held is told by sent_, not by the height.
  if (!sent_ || h_ >= tip) return;
  h_ = 0;
  msgs_ = nullptr;
  sent_.reset();
}

uint32_t Handover::height() const {
  std::lock_guard lock(mu_);
  return h_;
}

bool Handover::served(const std::string& did) const {
  std::lock_guard lock(mu_);
  return sent_ && sent_->contains(did);
}

std::vector<HandoverMsg> handoverMsgs(const std::vector<blockchain::Node>& rows,
                                      const std::vector<blockchain::Attr>& attrs,
                                      const std::vector<ReplayPos>& rowPos,
                                      const std::vector<blockchain::TX>& txs,
                                      const std::vector<ReplayPos>& txPos) {
  std::vector<HandoverMsg> out;
  out.reserve(rows.size() + txs.size());
  // Stops at the shorter of the two lists, so a row without an attribute yields no message; a
  // missing position is replaced by a default one.
  for (size_t i = 0; i < rows.size() && i < attrs.size(); ++i) {
    auto row = std::make_shared<blockchain::Node>(rows[i]);
    const ReplayPos pos = i < rowPos.size() ? rowPos[i] : ReplayPos{};
    if (attrs[i] == blockchain::Attr::REGISTRATION) {
      append(out, net::types::kRegisterStaged, brova::json::Encode(RegistrationMsg{row}), pos);
    } else if (attrs[i] == blockchain::Attr::UPDATE) {
      append(out, net::types::kUpdateStaged, brova::json::Encode(UpdateMsg{row}), pos);
    }
  }
  for (size_t i = 0; i < txs.size(); ++i) {
    append(out, net::types::kTX, brova::json::Encode(txs[i]),
           i < txPos.size() ? txPos[i] : ReplayPos{});
  }
  return out;
}

// Each pool is filtered and rewritten in a single hold of its lock, so an entry added meanwhile by
// another task is either seen here or lands in the pool afterwards, and is not overwritten.
Graduation graduate(RoundLayer& s, const blockchain::BlockPtr& latest,
                    const std::shared_ptr<const blockchain::Payload>& best) {
  Graduation g;
  if (!latest || !latest->Header) return g;
  const uint32_t h = latest->Head().Height;
  const std::string self = s.NodeID();

  // Stays empty without a best payload; then nothing is cleared and both pools are residue as a
  // whole.
  std::unordered_set<std::string> inBest;
  if (best) {
    for (const blockchain::TX* tx : blockchain::AllTXs(best.get(), blockchain::AsWritten)) {
      inBest.insert(txKey(blockchain::TXKey(*tx)));
    }
    for (const blockchain::Node& n : best->Nodes) inBest.insert(rowKey(n.ID));
  }

  std::vector<std::string> organizers;
  if (s.chain) {
    const auto queue = blockchain::SnapshotWorkerQueue(*s.chain).rows;
    // With fewer than three rows in the queue there are no new organizers: the pools are emptied
    // and the list is held with nobody to send it to.
    if (queue.size() >= 3) {
      for (const blockchain::WorkerPair& m : queue[2]) organizers.push_back(m.PK);
    }
  }
  // Has to be worked out while our own ID is still among the organizers; it is erased further
  // down.
  g.kept = std::ranges::find(organizers, self) != organizers.end();

  // The residue: pool order kept for the rows; positions alongside.
  std::vector<blockchain::Node> rows;
  std::vector<blockchain::Attr> attrs;
  std::vector<ReplayPos> rowPos;
  {
    std::lock_guard lock(s.pendingPK.mu);
    StagedRows& p = s.pendingPK;
    std::map<std::string, ReplayPos> keptPos;
    for (size_t i = 0; i < p.rows.size() && i < p.attrs.size(); ++i) {
      const blockchain::Node& n = p.rows[i];
      if (inBest.contains(rowKey(n.ID))) {
        ++g.cleared;
        continue;
      }
      rows.push_back(n);
      attrs.push_back(p.attrs[i]);
      // A row without a known position gets a default one in the message, but no entry in the kept
      // map.
      const auto at = p.pos.find(n.ID);
      rowPos.push_back(at == p.pos.end() ? ReplayPos{} : at->second);
      if (at != p.pos.end()) keptPos.emplace(n.ID, at->second);
    }
    if (g.kept) {
      // Copied, not moved, because rows and attrs are still needed to build the messages below.
      p.rows = rows;
      p.attrs = attrs;
      p.pos = std::move(keptPos);
    } else {
      p.rows.clear();
      p.attrs.clear();
      p.pos = {};
    }
  }
  std::vector<blockchain::TX> txs;
  std::vector<ReplayPos> txPos;
  {
    std::lock_guard lock(s.pendingTX.mu);
    PendingTXs& p = s.pendingTX;
    std::map<std::string, blockchain::TX> keptTXs;
    std::map<std::string, ReplayPos> keptPos;
    for (const auto& [key, tx] : p.txs) {
      if (inBest.contains(txKey(key))) {
        ++g.cleared;
        continue;
      }
      txs.push_back(tx);
      const auto at = p.pos.find(key);
      txPos.push_back(at == p.pos.end() ? ReplayPos{} : at->second);
      if (g.kept) {
        keptTXs.emplace(key, tx);
        if (at != p.pos.end()) keptPos.emplace(key, at->second);
      }
    }
    // The kept maps were filled only if g.kept is set, so this same assignment empties the pool of
    // a node that is not a new organizer.
    p.txs = std::move(keptTXs);
    p.pos = std::move(keptPos);
  }

  auto list = std::make_shared<std::vector<HandoverMsg>>(
      handoverMsgs(rows, attrs, rowPos, txs, txPos));
  // Counts the rows that produce a message; rows of other attributes are skipped by handoverMsgs
  // and so are not counted.
  g.rows = static_cast<int>(std::ranges::count_if(attrs, [](blockchain::Attr a) {
    return a == blockchain::Attr::REGISTRATION || a == blockchain::Attr::UPDATE;
  }));
  g.txs = static_cast<int>(txs.size());

  // With organizers A, self and B and only A online, kept is true, newDDers is 2 and heard is 1.
  std::erase(organizers, self);
  const std::set<std::string> online = s.onliners.at(h);
  std::vector<std::string> heard;
  for (const std::string& id : organizers) {
    if (online.contains(id)) heard.push_back(id);
  }
  g.newDDers = static_cast<int>(organizers.size());
  g.heard = static_cast<int>(heard.size());

  // Must come before the loop below, since serve returns null until a list for h is held.
  s.handover.hold(h, std::move(list));
  brova::log::Lvlf5(
      "_GRAD_ H:%d graduated to signer: %d MSGS cleared (in the final best); residue %d rows, "
      "%d TXs/names/paychecks, %s; to the %d other new dd-ers as each is heard (%d heard so far)",
      h, g.cleared, g.rows, g.txs,
      g.kept ? "kept as M (this node is a new dd-er too)" : "M emptied", g.newDDers, g.heard);
  for (const std::string& id : heard) handoverTo(s, id, h);
  return g;
}

void handoverTo(RoundLayer& s, const std::string& did, uint32_t h) {
  HandoverList list = s.handover.serve(did, h, s.NodeID());
  // The organizer is already marked as served at this point, also when the list is empty and no
  // task is started.
  if (!list || list->empty()) return;
  // The task holds the list by shared ownership but the service by reference, so the service has
  // to outlive the tasks it runs.
  s.Go([&s, did, h, list = std::move(list)] {
    int sent = 0;
    for (const HandoverMsg& m : *list) sent += unicast(s, did, m.raw, m.env) ? 1 : 0;
    brova::log::Lvlf5("_GRAD_ H:%d handed %d/%d MSGS to new dd-er %s", h, sent, list->size(),
                      utils::Short(did));
  });
}

void handoverRetire(RoundLayer& s, uint32_t tip) { s.handover.retire(tip); }

}  // namespace service
