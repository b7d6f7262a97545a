/*
 * Sends a signed alarm straight to one peer and acts on such an alarm when one arrives. On
 * receipt, handleDirectAlarm verifies the clock block, reads our block at the same height and lets
 * directAlarmRefutes decide. Only a refuted block leads to the cut, after which the worker queue
 * is rebuilt and the fork judgement told. If that yields an alarm of our own, a task hands it to
 * the sender.
 */
#include "service/sync/direct_alarms.h"

#include "blockchain/chain/chain_remove.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/payload/sig_checks.h"
#include "service/peers/mesh_map.h"
#include "service/peers/sessions.h"
#include "service/round/contests.h"
#include "service/round/split_judge.h"
#include "service/sync/sync_layer.h"
#include "utils/short_form.h"

namespace service {

void sendAlarmDirect(SyncLayer& s, const std::string& peer,
                     const std::shared_ptr<blockchain::ClockBlock>& cb) {
  if (peer.empty() || peer == "cache" || !cb || !cb->NewBlock || !cb->NewBlock->Header) return;
  if (!s.chain) return;
  const std::string addr = blockchain::AddrOf(*s.chain, peer);
  if (addr.empty()) return;
  brova::Result<SessionPtr> dialled =
      net::Dial(s.NodeID(), syncAddr(addr), timing::Of(timing::kSyncDial), "", sessionKeys(s),
                sessionHooks(s), &s.Stopping());
  if (!dialled) {
    brova::log::Lvlf5("_ALARM_ direct to %s (%s) failed: %v", utils::Short(peer), addr,
                      dialled.error());
    return;
  }
  const SessionPtr sess = *dialled;
  // Set up before the identity check and the send, so each return from here on closes the session.
  struct Closer {
    const SessionPtr& sess;
    ~Closer() { sess->Close(); }
  } closer{sess};
  // Whoever answers at that address must be the peer the block came from.
  if (sess->RemoteID != peer) return;
  const net::alarmMsg msg{"alarm", cb};
  if (brova::Error err = sendMsg(*sess, msg)) {
    brova::log::Lvlf5("_ALARM_ direct to %s (%s) failed: %v", utils::Short(peer), addr, err);
    return;
  }
  brova::log::Lvlf5("_ALARM_ direct H:%d on %s: the signed alarm sent to our sync source %s (%s)",
                    cb->NewBlock->Head().Height, hex8(cb->NewBlock->Head().PrevHash),
                    utils::Short(peer), addr);
}

std::pair<bool, std::string> directAlarmRefutes(const blockchain::ClockBlock& cb,
                                                const blockchain::Block* ours) {
  const blockchain::ClockBlockHeader* h = cb.Header.get();
  const blockchain::Block* carried = cb.NewBlock.get();
  if (h == nullptr || carried == nullptr || carried->Header == nullptr) return {false, ""};
  const blockchain::BlockHeader& c = carried->Head();
  // Ties the carried block to the clock block's header: without the hash match, any block could be
  // attached to a signed header.
  if (c.Height != h->Height || blockchain::BlockHash(*carried) != h->NewBlockHash) {
    return {false, ""};
  }
  // Refusing height 0 also keeps the caller's h - 1 from wrapping around.
  if (h->Version != 0 || c.Height == 0 || h->RelSum == common::Hash{}) return {false, ""};
  if (ours == nullptr || ours->Header == nullptr || blockchain::BlockHash(*ours) != h->RelSum) {
    return {false, ""};
  }
  if (ours->Head().Height != c.Height || ours->Head().PrevHash != c.PrevHash) return {false, ""};
  // Our own payload check has the last word, so a well-formed alarm against an intact block
  // changes nothing. Example: the alarm carries an H_50 on parent P and names our H_50, also on P;
  // if ours fails the check, the caller cuts to H_49.
  auto [intact, why] = payloadIntact(ours);
  if (intact) return {false, ""};
  return {true, std::move(why)};
}

void handleDirectAlarm(SyncLayer& s, const blockchain::ClockBlock& cb, const std::string& from) {
  if (blockchain::NoDB.load() || !s.chain || !s.IsFullServer() || !cbSigOK(s, cb)) return;
  if (!cb.NewBlock || !cb.NewBlock->Header) return;
  const uint32_t h = cb.NewBlock->Head().Height;
  // Held by pointer across the cut, since the block is still noted, reported and alarmed after the
  // chain has dropped it.
  const blockchain::BlockPtr ours = blockchain::Read_Height(*s.chain, h);
  auto [refutes, why] = directAlarmRefutes(cb, ours.get());
  if (!refutes) return;
  const std::string rel = hex8(cb.Header->RelSum);
  // A failed cut returns before anything is noted, so the follow-up steps run only after a cut
  // that succeeded.
  if (!blockchain::RollbackTo(*s.chain, h - 1)) {
    brova::log::Lvlf5("_ALARM_ IN H:%d from %s: our block %s fails our own check (%s) — the cut "
                      "to H_%d failed",
                      h, utils::Short(from), rel, why, h - 1);
    return;
  }
  meshDrop(s);
  // As the sync gate does after a cut: the queue for the tip as it now stands.
  if (brova::Error err = blockchain::WQRebuilt(*s.chain)) {
    // A failed rebuild is logged and the remaining steps still run, because the cut has already
    // happened.
    brova::log::Lvlf5("handleDirectAlarm: %v", err);
  }
  s.fork->noteRefusedUgly(ours);
  s.fork->reportRefused(ours, why);
  if (std::shared_ptr<blockchain::ClockBlock> alarm = s.fork->alarmRefused(ours)) {
    s.Go([&s, from, alarm] { s.fork->sendAlarmDirect(from, alarm); });
  }
  brova::log::Lvlf5("_ALARM_ IN H:%d from %s: our chain's %s fails our own check (%s) — cut to "
                    "H_%d",
                    h, utils::Short(from), rel, why, h - 1);
}

}  // namespace service
