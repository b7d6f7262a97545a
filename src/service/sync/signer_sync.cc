/*
 * Finds out whether some first-row worker can supply another block at a height where ours was
 * refused, and keeps the verdict per height. syncSigners records a round and hands it to a service
 * task, Run, which tries the signers in order and settles the round. While it runs,
 * noteSignerRefused collects refusals into the same map entry, and Run counts them at the end.
 * refusedAwaiting then reads the settled verdict for the height above the tip.
 */
#include "service/sync/signer_sync.h"

#include <algorithm>
#include <utility>

#include "blockchain/chain/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/round/alarms.h"
#include "service/sync/sync_layer.h"
#include "utils/short_form.h"

namespace service {

void SignerRounds::noteSignerRefused(uint32_t h, const std::string& peer) {
  std::lock_guard lock(mu_);
  // A refusal for a height without a round, or arriving after its end, is dropped, so a settled
  // verdict does not change.
  if (auto it = rounds_.find(h); it != rounds_.end() && !it->second.done) {
    it->second.refused.insert(peer);
  }
}

bool SignerRounds::signersAllRefused(uint32_t h) const {
  std::lock_guard lock(mu_);
  auto it = rounds_.find(h);
  return it != rounds_.end() && it->second.done && it->second.allSame;
}

std::optional<signerRound> SignerRounds::roundAt(uint32_t h) const {
  std::lock_guard lock(mu_);
  auto it = rounds_.find(h);
  if (it == rounds_.end()) return std::nullopt;
  return it->second;
}

HeightFlag SignerRounds::refusedAwaiting(uint32_t tip, const Alarms& alarms) const {
  if (!s_.chain) return {tip + 1, false};
  const blockchain::BlockPtr latest = blockchain::Read_Height(*s_.chain, tip);
  // Height 0 tells that the tip's block could not be read, unlike the answer without a chain,
  // which still names tip + 1.
  if (!latest || !latest->Header) return {0, false};
  const uint32_t h = tip + 1;
  const bool wait = alarms.refusedOnThen(h, blockchain::BlockHash(*latest),
                                         [&] { return signersAllRefused(h); });
  return {h, wait};
}

void SignerRounds::syncSigners(const blockchain::BlockPtr& bad) {
  if (!bad || !bad->Header || !s_.chain) return;
  const uint32_t h = bad->Head().Height;
  const common::Hash hash = blockchain::BlockHash(*bad);
  std::vector<std::string> signers;
  const std::string self = s_.NodeID();
  const blockchain::WorkerQueueSnapshot wq = blockchain::SnapshotWorkerQueue(*s_.chain);
  if (!wq.rows.empty()) {
    for (const blockchain::WorkerPair& m : wq.rows[0]) {
      // Run compares its refusal count with the list's length, so a key listed twice would be
      // synced from twice and counted twice.
      if (m.PK.empty() || m.PK == self ||
          std::find(signers.begin(), signers.end(), m.PK) != signers.end()) {
        continue;
      }
      signers.push_back(m.PK);
    }
  }
  {
    std::lock_guard lock(mu_);
    // The sum is taken in 64 bits, as a height near the 32-bit limit would wrap and be dropped as
    // old.
    std::erase_if(rounds_, [h](const auto& e) { return uint64_t{e.first} + kAlarmKeep < h; });
    if (auto it = rounds_.find(h); it != rounds_.end()) {
      // A running round stays even when bad is a different block; an ended one gives way only to a
      // different hash.
      if (!it->second.done || it->second.bad == hash) return;
    }
    // Entered before the task starts, so that a second call meanwhile finds the round running and
    // starts none.
    rounds_[h] = signerRound{hash, signers, {}, false, false};
  }
  const uint32_t target = std::max(h, blockchain::PeerTip.load());
  brova::log::Lvlf5("_ALARM_ H:%d syncing from each of its %d WQ[0] signers, to H_%d", h,
                    signers.size(), target);
  s_.Go([this, h, hash, signers = std::move(signers), target]() mutable {
    Run(h, hash, std::move(signers), target);
  });
}

void SignerRounds::Run(uint32_t h, common::Hash bad, std::vector<std::string> signers,
                       uint32_t target) {
  const brova::Duration poll = timing::Of(timing::kSignerBusyPoll);
  const brova::Duration most = timing::Of(timing::kSignerBusyWait);
  for (const std::string& signer : signers) {
    // Another guarded sync is waited for, boundedly: after that the attempt is made anyway
    // (and returns at once while the other still runs).
    const brova::MonoTime start = s_.clock.Mono();
    while (s_.syncGuard.busy() && s_.clock.Mono() - start < most) {
      // A stop leaves the round not done, which never holds the election.
      if (!SleepUntil(s_.clock, s_.clock.Mono() + poll, s_.Stopping())) return;
    }
    sync_.syncFrom(signer, target);
    // syncFrom returns no result, so success is read from our own chain: a block at h with another
    // hash than bad.
    const blockchain::BlockPtr at = blockchain::Read_Height(*s_.chain, h);
    if (at && at->Header && blockchain::BlockHash(*at) != bad) {
      brova::log::Lvlf5("_ALARM_ H:%d synced from signer %s: its block at H_%d passes our check — "
                        "no wait",
                        h, utils::Short(signer), h);
      std::lock_guard lock(mu_);
      // The entry may have been pruned by a round at a greater height, hence the fresh lookup.
      // allSame stays false, so nothing waits.
      if (auto it = rounds_.find(h); it != rounds_.end() && it->second.bad == bad) {
        it->second.done = true;
      }
      return;
    }
  }
  const int n = static_cast<int>(signers.size());
  int refused = 0;
  bool all = false;
  {
    std::lock_guard lock(mu_);
    auto it = rounds_.find(h);
    if (it == rounds_.end() || it->second.bad != bad) return;
    for (const std::string& signer : signers) refused += it->second.refused.contains(signer) ? 1 : 0;
    // With three signers of whom two refused, 2 is not 3 and nothing waits. Without the test for
    // zero, an empty list would count as all refused.
    all = refused == n && n != 0;
    it->second.done = true;
    it->second.allSame = all;
  }
  if (all) {
    brova::log::Lvlf5("_ALARM_ H:%d all %d signer syncs refused by our check — waiting at H_%d "
                      "for the responsible WQM's correct block",
                      h, n, h - 1);
  } else {
    brova::log::Lvlf5("_ALARM_ H:%d %d of %d signer syncs refused by our check, the rest failed "
                      "otherwise — no wait",
                      h, refused, n);
  }
}

}  // namespace service
