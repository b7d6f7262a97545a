#include "service/sync/sync_client.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/locator.h"
#include "blockchain/chain/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/sync/heard_fulls.h"
#include "service/sync/sync_layer.h"
#include "service/peers/sessions.h"
#include "service/sync/sync_gate.h"
#include "service/sync/sync_messages.h"
#include "utils/short_form.h"

namespace service {

namespace {

const brova::Error& ErrCanceled() {
  static const brova::Error e = brova::Error::New("context canceled");
  return e;
}

// Our block at h carries this hash (the phone ring's in phone mode).
bool Held(SyncLayer& s, uint32_t h, const common::Hash& hash) {
  const BlockPtr b = ourBlockAt(s, h);
  return b && blockchain::BlockHash(*b) == hash;
}

// Lets a read or a write of the run that waits go once `cancel` is set, rather than at its
// time-out; the watch ends with the run.
class StopWatch {
 public:
  StopWatch(const brova::network::Event& cancel, const SessionPtr& sess) : sess_(sess) {
    sess_->WatchStop(&cancel);
  }
  ~StopWatch() { sess_->WatchStop(nullptr); }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  const SessionPtr& sess_;
};

// Closes the chain's group of synced appends when a run ends, however it ends.
class GroupEnd {
 public:
  explicit GroupEnd(SyncLayer& s) : s_(s) {}
  GroupEnd(const GroupEnd&) = delete;
  GroupEnd& operator=(const GroupEnd&) = delete;
  ~GroupEnd() {
    if (s_.chain && !blockchain::NoDB.load()) blockchain::CloseGroup(*s_.chain);
  }

 private:
  SyncLayer& s_;
};

// One run of the exchange: the loop state and its steps. Every step that ends the run gives
// its outcome; nullopt goes on.
class SyncRun {
 public:
  using Outcome = std::optional<brova::Error>;

  SyncRun(SyncLayer& s, const brova::network::Event& cancel, const SessionPtr& sess,
          uint32_t target)
      : s_(s), cancel_(cancel), sess_(sess), target_(target) {}

  brova::Error Run() {
    const GroupEnd end(s_);
    lastTick_ = s_.clock.Mono();
    if (brova::Error err = AskInventory()) return err;
    const brova::Duration read = s_.syncRead();
    for (;;) {
      if (cancel_.IsSet()) return ErrCanceled();
      // Received blocks wait for the next only while it is here already, up to one group
      // (and a bound on the frames they came in, so that a peer cannot make the run hold
      // many large blocks at once).
      if (!held_.empty() && (held_.size() >= blockchain::kGroupBlocks ||
                             heldBytes_ >= kSyncHeldBytes || !sess_->FrameReady())) {
        if (Outcome end = ApplyHeld()) return *end;
        continue;
      }
      if (heard_ && pending_.empty() && s_.tipH() >= target_) {
        brova::log::Lvlf5("runSyncLoop: reached target height %d", target_);
        return {};
      }
      Progress();
      brova::Result<SessionMsg> msg = recvMsg(*sess_, read);
      if (!msg) {
        // What came whole before the failure is kept, unless the run is being stopped.
        if (!cancel_.IsSet()) {
          if (Outcome end = ApplyHeld()) return *end;
        }
        if (Outcome end = ReadFailed(msg.error())) return *end;
        continue;
      }
      idle_ = 0;
      heard_ = true;
      if (Outcome end = Take(*msg)) return *end;
    }
  }

 private:
  // A fresh inventory request from the tip as it stands.
  brova::Error AskInventory() {
    askedAt_ = s_.tipH();
    announced_ = 0;
    answered_ = false;
    getBlocksMsg req;
    req.locator = s_.ourLocator.Latest(*s_.chain);
    req.stop.Height = target_;
    return sendMsg(*sess_, req);
  }

  void Progress() {
    const brova::MonoTime now = s_.clock.Mono();
    if (now - lastTick_ < timing::Of(timing::kSyncProgress)) return;
    lastTick_ = now;
    if (s_.Latest()) {
      brova::log::Lvlf5("sync progress: H=%d / %d, pending=%d", s_.tipH(), target_,
                        pending_.size());
    }
  }

  Outcome ReadFailed(const brova::Error& err) {
    if (cancel_.IsSet()) return ErrCanceled();
    if (!net::isTimeout(err)) return brova::Errorf("recv: %w", err);
    if (++idle_ < kSyncIdleReads) return std::nullopt;
    if (!pending_.empty()) {
      return brova::Errorf("sync stalled: %d blocks pending, none arriving", pending_.size());
    }
    return brova::Errorf("peer sent no data after %d timeouts", kSyncIdleReads);
  }

  Outcome Take(const SessionMsg& msg) {
    if (msg.type == "block") return TakeBlock(msg);
    // Every other message is acted on with the blocks before it applied, as they came.
    if (Outcome end = ApplyHeld()) return end;
    if (msg.type == "busy") {
      return brova::Error::New("sync server is itself syncing (busy) — not served, try later");
    }
    if (msg.type == "inv") return TakeInv(msg);
    brova::log::Lvlf5("runSyncLoop: unknown message type %q", msg.type);
    return std::nullopt;
  }

  Outcome TakeInv(const SessionMsg& msg) {
    brova::Result<invMsg> inv = msg.decode<invMsg>();
    if (!inv) {
      brova::log::Lvlf5("runSyncLoop: bad inv message: %v", inv.error());
      return std::nullopt;
    }
    for (const invItem& it : inv->items.value_or(std::vector<invItem>{})) Announce(it);
    if (brova::Error err = FillPipe()) return err;
    if (!inv->complete) return std::nullopt;
    answered_ = true;
    if (!pending_.empty()) return std::nullopt;
    const uint32_t cur = s_.tipH();
    if (cur == askedAt_) {
      if (cur >= target_) return brova::Error();
      return brova::Errorf("peer tip H_%d is ours: nothing to serve for target H_%d", cur,
                           target_);
    }
    if (brova::Error err = AskInventory()) return err;
    return std::nullopt;
  }

  // One announced item: a peer may not grow the run's memory beyond one answer's worth, nor
  // announce what lies above the height asked for.
  void Announce(const invItem& it) {
    if (announced_ >= kMaxInventory) return;
    if (target_ != 0 && it.height > target_) return;
    ++announced_;
    if (pending_.contains(it.height) || Held(s_, it.height, it.hash)) return;
    pending_[it.height] = it.hash;
    toAsk_.push_back(it);
  }

  brova::Error FillPipe() {
    while (inFlight_ < kSyncInFlight && !toAsk_.empty()) {
      const invItem it = toAsk_.front();
      toAsk_.pop_front();
      getDataMsg req;
      req.height = it.height;
      req.hash = it.hash;
      if (brova::Error err = sendMsg(*sess_, req)) return err;
      ++inFlight_;
    }
    return {};
  }

  Outcome TakeBlock(const SessionMsg& msg) {
    inFlight_ = std::max(0, inFlight_ - 1);
    // The peer keeps serving while this block is checked and stored.
    if (brova::Error err = FillPipe()) return err;
    brova::Result<blockMsg> m = msg.decode<blockMsg>();
    if (!m || !m->block || !m->block->Header) {
      brova::log::Lvlf5("runSyncLoop: bad block message");
      return std::nullopt;
    }
    const BlockPtr& b = m->block;
    const uint32_t h = b->Head().Height;
    // Nothing above the target is asked for, and a block sent unasked must not carry the
    // chain past the height this run was to reach.
    if (target_ != 0 && h > target_) {
      brova::log::Lvlf5("runSyncLoop: block H_%d above the target H_%d passed over", h, target_);
      return std::nullopt;
    }
    brova::Error err = s_.fork->lifeFirstBlock(b);
    if (!err && s_.fork->lifeOf(b) == -1) {
      err = brova::Error::New(
          "its chain forked from ours at H_1, an earlier life (or not the founders'): not "
          "followed");
    }
    if (err) {
      if (Outcome end = ApplyHeld()) return end;
      return err;
    }
    held_.push_back(b);
    heldBytes_ += msg.frame.size();
    return std::nullopt;
  }

  // The held blocks through the gate in the order they came, their signatures checked
  // together; a block stays pending until it is applied or refused.
  Outcome ApplyHeld() {
    if (held_.empty()) return std::nullopt;
    const std::vector<BlockPtr> group = std::exchange(held_, {});
    heldBytes_ = 0;
    const GroupOutcome g = applySyncedGroup(s_, group, sess_->RemoteID);
    for (size_t i = 0; i < g.taken; ++i) pending_.erase(group[i]->Head().Height);
    if (g.err) return g.err;
    // An answer cut at its limit leaves the rest to a fresh request, made as soon as all it
    // announced is in, rather than after three silent reads.
    if (answered_ && pending_.empty() && s_.tipH() < target_ && s_.tipH() != askedAt_) {
      if (brova::Error e = AskInventory()) return e;
    }
    return std::nullopt;
  }

  SyncLayer& s_;
  const brova::network::Event& cancel_;
  const SessionPtr& sess_;
  const uint32_t target_;

  std::map<uint32_t, common::Hash> pending_;
  std::deque<invItem> toAsk_;
  // Blocks that passed the checks made on arrival, not yet through the gate.
  std::vector<BlockPtr> held_;
  size_t heldBytes_ = 0;  // the frames of held_
  int inFlight_ = 0;
  int idle_ = 0;
  bool heard_ = false;
  uint32_t askedAt_ = 0;
  // Items taken from the answer to the last request, and whether its last piece came.
  uint32_t announced_ = 0;
  bool answered_ = false;
  brova::MonoTime lastTick_{};
};

// The worker queue after a run: rebuilt under the chain's locks, since the run holds none.
void RebuildQueue(SyncLayer& s) {
  if (!s.chain || !s.Latest()) return;
  if (brova::Error err = blockchain::WQRebuilt(*s.chain)) {
    brova::log::Lvlf5("runSyncLoop: worker queue: %v", err);
  }
}

// The candidate addresses of `target`: its registered ones without this node's, the hint in
// front when it is not among them.
std::vector<AddrEntry> Candidates(SyncLayer& s, const std::string& target, uint32_t h,
                                  std::string_view hint) {
  std::vector<AddrEntry> list = getIPsForNode(s, target, h);
  const std::string self = s.NodeID();
  std::erase_if(list, [&](const AddrEntry& e) {
    if (e.NodeID != self) return false;
    brova::log::Lvlf5("syncFromNode: dropping self (%s @ %s) from candidate addresses for %s",
                      utils::Short(e.NodeID), e.IP_Port, utils::Short(target));
    return true;
  });
  const bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const AddrEntry& e) { return e.IP_Port == hint; });
  if (!hint.empty() && !listed) list.insert(list.begin(), AddrEntry{target, std::string(hint)});
  return list;
}

}  // namespace

brova::Error runSyncLoop(SyncLayer& s, const brova::network::Event& cancel,
                         const SessionPtr& sess, uint32_t target) {
  blockchain::PeerTip.store(target);
  brova::Error err;
  {
    const StopWatch watch(cancel, sess);
    err = SyncRun(s, cancel, sess, target).Run();
  }
  sess->Close();
  RebuildQueue(s);
  return err;
}

brova::Error syncFromAddr(SyncLayer& s, const std::string& nodeID, std::string_view addr,
                          uint32_t h) {
  brova::Result<SessionPtr> sess =
      net::Dial(s.NodeID(), syncAddr(addr), timing::Of(timing::kSyncDial), nodeID,
                sessionKeys(s), sessionHooks(s), &s.Stopping());
  if (!sess) {
    // Another node answering there is told as the handshake tells it.
    if (sess.error().Is(net::ErrPeerMismatch())) return sess.error();
    return brova::Errorf("dial: %w", sess.error());
  }
  if ((*sess)->RemoteID != nodeID) {
    (*sess)->Close();
    return brova::Errorf("peer ID mismatch: expected %s, got %s", nodeID, (*sess)->RemoteID);
  }
  return runSyncLoop(s, s.Stopping(), *sess, h);
}

brova::Error syncFromNode(SyncLayer& s, const std::string& target, uint32_t h,
                          std::string_view hint) {
  const std::vector<AddrEntry> list = Candidates(s, target, h, hint);
  if (list.empty()) {
    brova::log::Lvlf5("syncFromNode: no addresses known for node %s", target);
    return brova::Errorf("syncFromNode: no addresses known for node %s", target);
  }
  brova::Error last;
  for (const AddrEntry& e : list) {
    brova::Error err = syncFromAddr(s, e.NodeID, e.IP_Port, h);
    if (!err) {
      brova::log::Lvlf5("syncFromNode: synced to H=%d from %s (%s)", h, utils::Short(e.NodeID),
                        e.IP_Port);
      s.topology->meshSeed();
      return {};
    }
    if (err.Is(blockchain::ErrOursMoreBeautiful())) return err;
    brova::log::Lvlf5("syncFromNode: sync via %s (node=%s) failed: %v", e.IP_Port,
                      utils::Short(e.NodeID), err);
    last = std::move(err);
  }
  const std::string self = s.NodeID();
  int tried = 0;
  for (const AddrEntry& e : aheadOf(s, h)) {
    if (e.NodeID == target || e.NodeID == self) continue;
    if (tried++ == 3) break;
    brova::Error err = syncFromAddr(s, e.NodeID, e.IP_Port, h);
    if (!err) {
      brova::log::Lvlf5("syncFromNode: synced to H=%d from %s (%s), %s having failed", h,
                        utils::Short(e.NodeID), e.IP_Port, utils::Short(target));
      s.topology->meshSeed();
      return {};
    }
    last = std::move(err);
  }
  return brova::Errorf("syncFromNode: all %d addresses failed for node %s, last error: %w",
                       list.size(), target, last);
}

brova::Error syncFromCache(SyncLayer& s, const Blocks& blocks) {
  if (!blocks.empty() && blocks.back() && blocks.back()->Header) {
    blockchain::PeerTip.store(blocks.back()->Head().Height);
  }
  bool applied = false;
  brova::Error out;
  const GroupEnd end(s);
  const std::span<const BlockPtr> all(blocks);
  for (size_t at = 0; at < all.size(); at += blockchain::kGroupBlocks) {
    const GroupOutcome g = applySyncedGroup(
        s, all.subspan(at, std::min<size_t>(blockchain::kGroupBlocks, all.size() - at)), "cache");
    applied = applied || g.applied;
    if (g.err) {
      out = g.err;
      break;
    }
  }
  if (applied) RebuildQueue(s);
  return out;
}
}  // namespace service
