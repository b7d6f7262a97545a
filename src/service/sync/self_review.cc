/*
 * Audits the node's own chain in the background and cuts it back when a block turns out bad. The
 * reviewer walks up from a stored checkpoint at random intervals, judging blocks through hooks; on
 * a bad one it saves the finding, alarms and cuts the chain to the parent. Before a sync,
 * syncReviewPoint finishes the pending audit and may cut the chain, lower the target or cancel the
 * sync. mu_ guards the state and is released around chain work, while runMu_ lets one review run
 * at a time and is taken before mu_.
 */
#include "service/sync/self_review.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "blockchain/chain/chain_remove.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/round/contests.h"
#include "service/round/round_layer.h"
#include "service/round/split_judge.h"
#include "utils/data_paths.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr const char* kSelfRevFile = "selfreview.json";

// The errno of a failed call as an error; none for success.
brova::Error Sys(int rc, std::string_view op, const std::string& path) {
  // errno is read here, so no other call may come between the failing one and this.
  if (rc >= 0) return {};
  return brova::PathError(op, path, errno);
}

common::Hash HashOf(const blockchain::Block& b) { return blockchain::BlockHash(b); }

// A stored value of any other length, an empty one included, matches no block.
bool SameHash(const brova::Bytes& stored, const common::Hash& h) {
  return stored.size() == h.size() && std::equal(stored.begin(), stored.end(), h.begin());
}

}  // namespace

// ---- The hooks on the chain ----

blockchain::BlockPtr ChainSelfRevHooks::selfRevBlockAt(uint32_t h) {
  return s_.chain ? blockchain::Read_Height(*s_.chain, h) : nullptr;
}

std::pair<bool, bool> ChainSelfRevHooks::selfRevJudge(const blockchain::BlockPtr& b) {
  const wqEvidence e = evidenceOf(s_, b);
  // The pair is (bad, known). Missing evidence gives (false, false), so the first value means
  // something only when the second is true.
  if (!evidenceKnown(e)) return {false, false};
  return {!e.ok, true};
}

bool ChainSelfRevHooks::selfRevCut(uint32_t h) {
  if (!s_.chain || !blockchain::RollbackTo(*s_.chain, h)) return false;
  // The review's task holds neither writeMu nor chainLock: the queue is rebuilt under them.
  if (brova::Error err = blockchain::WQRebuilt(*s_.chain)) {
    // A failed rebuild is only logged: the chain is already cut, and the caller must hear that it
    // was.
    brova::log::Lvlf5("_SELFREV_ cut to H_%d: %v", h, err);
  }
  return true;
}

void ChainSelfRevHooks::selfRevAlarm(const blockchain::BlockPtr& ugly) {
  alarmUglyAncestor(s_, alarms_, ugly);
}

void alarmUglyAncestor(RoundLayer& s, Alarms& alarms, const blockchain::BlockPtr& ugly) {
  if (!ugly || !ugly->Header || ugly->Head().Height == 0 || !s.chain) return;
  const uint32_t h = ugly->Head().Height;
  const blockchain::BlockPtr parent = blockchain::Read_Height(*s.chain, h - 1);
  // The parent must be the very block the bad one names, since the replacement is built on it.
  // Height 0 was turned away above, so h - 1 cannot wrap.
  if (!parent || !parent->Header || HashOf(*parent) != ugly->Head().PrevHash) return;
  brova::Result<blockchain::DIDList> drawn = blockchain::ChooseNewNode(
      *s.chain, blockchain::signerDrawAt(h), blockchain::ROUsage::kWorkerQueue);
  if (!drawn || drawn->empty()) return;
  blockchain::BlockPtr floor = floorBlockOn(*parent, drawn->front());
  // The bad block is itself the floor block, so there is nothing different to hold against it.
  if (HashOf(*floor) == HashOf(*ugly)) return;
  (void)alarm(s, alarms, floor, ugly);
}

// ---- The state file ----

std::string SelfReview::selfRevPath() {
  const std::string home = utils::GetPWD();
  return utils::JoinPath(std::array<std::string_view, 2>{home, kSelfRevFile});
}

void SelfReview::selfRevLoad() {
  if (!on_) return;
  std::lock_guard lock(mu_);
  // Set even when the file is missing or unreadable, so that reviews can start from the default
  // state; until then maybeSelfReview and selfRevReset do nothing.
  loaded_ = true;
  const std::string path = selfRevPath();
  std::optional<std::string> text = brova::ReadAll(path);
  if (!text) {
    // A missing file is normal on a first start and is not logged.
    if (errno != ENOENT) {
      brova::log::Lvlf5("_SELFREV_ load: %v", brova::PathError("open", path, errno));
    }
    return;
  }
  brova::Result<selfRevState> got = brova::json::Decode<selfRevState>(*text);
  if (!got || got->V <= 0) {
    brova::log::Lvlf5("_SELFREV_ %s unreadable — a fresh audit starts (the file stands)", path);
    return;
  }
  // State of version 1 keeps its checkpoint and review height, but its finding of a bad block is
  // dropped.
  if (got->V == 1) {
    got->UglyH = 0;
    got->UglyHash.clear();
    got->Served = false;
  }
  got->V = 2;
  st_ = std::move(*got);
  brova::log::Lvlf5("_SELFREV_ loaded: checkpoint H_%d, next review H_%d", st_.Checkpoint,
                    st_.NextReview);
}

// The caller holds mu_. The text goes to a temporary file that is synced and then renamed over the
// real one, so a crash leaves either the old state or the new, not half of one. On failure the
// state in memory stands and the next save tries again.
void SelfReview::selfRevSaveLocked() {
  st_.V = 2;
  const std::string text = brova::json::Encode(st_);
  const std::string path = selfRevPath();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    brova::log::Lvlf5("_SELFREV_ not saved: %v", brova::PathError("open", tmp, errno));
    return;
  }
  // The mode of a file that stood before, and one a umask narrowed, is 0600 all the same.
  (void)::fchmod(fd, 0600);
  brova::Error werr;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write moved nothing, so it is repeated from the same offset.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too; retrying could loop forever.
    if (n <= 0) {
      werr = n < 0 ? brova::PathError("write", tmp, errno)
                   : brova::Error::New("write " + tmp + ": short write");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync and close run even after a failed write, so the descriptor is released on each path.
  const brova::Error ferr = Sys(::fsync(fd), "fsync", tmp);
  const brova::Error cerr = Sys(::close(fd), "close", tmp);
  if (werr || ferr || cerr) {
    brova::log::Lvlf5("_SELFREV_ not saved: write %v, fsync %v, close %v", werr, ferr, cerr);
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    brova::log::Lvlf5("_SELFREV_ not saved: %v", brova::PathError("rename", tmp, errno));
    return;
  }
  // Syncing the directory makes the rename itself survive a power loss. It is best effort, and its
  // result is ignored.
  const std::string dir = utils::DirPath(path);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    (void)::close(dfd);
  }
}

selfRevState SelfReview::state() const {
  std::lock_guard lock(mu_);
  return st_;
}

bool SelfReview::reviews() const {
  return on_ && !blockchain::NoDB.load() && !blockchain::Phone.load() && s_.chain &&
         s_.Latest();
}

// ---- The review ----

void SelfReview::maybeSelfReview() {
  if (!reviews()) return;
  const uint32_t tip = s_.tipH();
  {
    std::lock_guard lock(mu_);
    // running_ is tested and set under one lock, so two callers cannot both start a review.
    if (!loaded_ || tip < st_.NextReview || running_) return;
    running_ = true;
  }
  // If the task cannot be started, the flag must come down again, or no later review would begin.
  if (!s_.Go([this, tip] { selfReviewGuarded(tip); })) {
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

void SelfReview::selfReviewGuarded(uint32_t tip) {
  std::lock_guard run(runMu_);
  selfReviewRun(tip);
}

// Needs runMu_ held and running_ set by the caller, and lowers running_ itself at the end.
void SelfReview::selfReviewRun(uint32_t tip) {
  uint32_t cp = 0;
  {
    std::lock_guard lock(mu_);
    cp = st_.Checkpoint;
  }
  const HeightFlag held = selfRevUglyHeld();
  uint32_t ncp = 0;
  int reviewed = 0;
  blockchain::BlockPtr ugly;
  uint32_t u = 0;
  if (held.ok) {
    // A bad block already on record is not searched for again: the checkpoint may rise to just
    // below it. With the block at 120 and the checkpoint at 110 this gives 119. A held height is
    // at least 1, so the subtraction cannot wrap.
    ncp = std::max(held.h - 1, cp);
  } else {
    uint32_t last = cp;
    // The 64-bit counter lets the loop end even when tip is the largest uint32_t.
    for (uint64_t h = uint64_t{cp} + 1; h <= tip; ++h) {
      blockchain::BlockPtr b = hooks_.selfRevBlockAt(static_cast<uint32_t>(h));
      if (!b || !b->Header) {
        u = static_cast<uint32_t>(h);
        break;
      }
      const auto [bad, known] = hooks_.selfRevJudge(b);
      // The walk stops at the first block it cannot judge, so the checkpoint does not pass an
      // unjudged one. From checkpoint 10 with block 15 unknown, 11 to 14 are reviewed, the
      // checkpoint becomes 14 and the next review starts at 15.
      if (!known) {
        u = static_cast<uint32_t>(h);
        break;
      }
      ++reviewed;
      if (bad) {
        ugly = std::move(b);
        break;
      }
      last = static_cast<uint32_t>(h);
    }
    ncp = last;
  }
  // The added one keeps the gap above zero, so the next review lies past this tip.
  const uint32_t gap = static_cast<uint32_t>(utils::Rng.below(99)) + 1;
  uint32_t noted = 0;
  {
    std::lock_guard lock(mu_);
    // Compared again under the lock, because selfRevReset may have moved the checkpoint during the
    // walk; a review only raises it.
    if (ncp > st_.Checkpoint) st_.Checkpoint = ncp;
    if (ugly) {
      const common::Hash hash = HashOf(*ugly);
      // Saved before the alarm and the cut, so a restart between them still finds the bad block on
      // record, not yet served.
      st_.UglyH = ugly->Head().Height;
      st_.UglyHash.assign(hash.begin(), hash.end());
      st_.Served = false;
    }
    st_.NextReview = tip + gap;
    selfRevSaveLocked();
    noted = st_.Checkpoint;
  }
  std::string verdict;
  if (ugly) {
    const uint32_t uh = ugly->Head().Height;
    verdict = brova::Sprintf("UGLY ancestor H_%d %s by %s — alarming", uh, hex8(HashOf(*ugly)),
                             utils::Short(ugly->Head().NodeID));
    hooks_.selfRevAlarm(ugly);
    // Served is set only after a successful cut. If the cut fails, it stays false and
    // syncReviewPoint tries again before the next sync.
    if (hooks_.selfRevCut(uh - 1)) {
      {
        std::lock_guard lock(mu_);
        st_.Served = true;
        selfRevSaveLocked();
      }
      verdict += brova::Sprintf("; cut to the correct parent H_%d, height-gap sync to the correction",
                                uh - 1);
    }
  } else if (u != 0) {
    // Heights reviewed start at 1, so u == 0 can stand for no obstacle.
    verdict = brova::Sprintf("H_%d not judgeable here yet", u);
  } else {
    verdict = "clean";
  }
  brova::log::Lvlf5(
      "_SELFREV_ H:%d reviewed %d ancestor(s) from H_%d: %s | checkpoint H_%d | next review H_%d "
      "(gap %d)",
      tip, reviewed, cp + 1, verdict, noted, tip + gap, gap);
  std::lock_guard lock(mu_);
  running_ = false;
}

HeightFlag SelfReview::selfRevUglyHeld() {
  uint32_t uh = 0;
  brova::Bytes stored;
  {
    std::lock_guard lock(mu_);
    uh = st_.UglyH;
    stored = st_.UglyHash;
  }
  if (uh == 0) return {};
  const blockchain::BlockPtr b = hooks_.selfRevBlockAt(uh);
  // Another block now stands at that height, so the correction has arrived and the finding is
  // cleared. No block there, as after the cut, means it is still awaited.
  if (b && b->Header && !SameHash(stored, HashOf(*b))) {
    std::lock_guard lock(mu_);
    st_.UglyH = 0;
    st_.UglyHash.clear();
    st_.Served = false;
    selfRevSaveLocked();
    return {};
  }
  return {uh, true};
}

HeightFlag SelfReview::selfRevAwaiting(uint32_t tip) {
  if (!on_ || blockchain::NoDB.load() || blockchain::Phone.load() || !s_.Latest()) {
    return {};
  }
  std::lock_guard lock(mu_);
  if (st_.UglyH == 0) return {};
  // True while the chain is shorter than the bad height: for 120 that holds at tip 119 and ends at
  // 120. The height is returned in both cases.
  return {st_.UglyH, tip < st_.UglyH};
}

HeightFlag SelfReview::finishSyncReview() {
  if (!reviews()) return {0, true};
  const uint32_t tip = s_.tipH();
  // Waits for a review that is under way, so the state read below is its result.
  std::lock_guard run(runMu_);
  bool wasRunning = false;
  uint32_t cp = 0;
  {
    std::lock_guard lock(mu_);
    wasRunning = running_;
    cp = st_.Checkpoint;
    // If running_ is already set, a started task has yet to get runMu_. It is left to do the
    // review, and its flag is not touched here.
    if (!wasRunning) running_ = true;
  }
  if (cp < tip && !wasRunning) {
    brova::log::Lvlf5(
        "_SELFREV_ H:%d finishing the unfinished checkpoint before a sync writes its first "
        "downloaded block",
        tip);
    selfReviewRun(tip);
  } else if (!wasRunning) {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Asked before mu_ is taken, since the call locks mu_ itself.
  const bool held = selfRevUglyHeld().ok;
  std::lock_guard lock(mu_);
  // The flag is false only when a bad block is on record and the chain has not yet been cut for
  // it.
  return {st_.Checkpoint, held ? st_.Served : true};
}

// Returns the target to sync to and whether to run the sync at all.
HeightFlag SelfReview::syncReviewPoint(uint32_t target) {
  const HeightFlag f = finishSyncReview();
  if (f.ok) return {target, true};
  const uint32_t c = f.h;
  const uint32_t tip = s_.tipH();
  if (c < tip) {
    // Without the cut the bad block would stay below the synced ones, so the sync is called off
    // and Served stays false for another try.
    if (!hooks_.selfRevCut(c)) {
      brova::log::Lvlf5(
          "_SELFREV_ the chain H_%d could not be cut to the checkpoint H_%d: this sync is not run",
          tip, c);
      return {target, false};
    }
    brova::log::Lvlf5(
        "_SELFREV_ an ugly ancestor above the checkpoint H_%d: the chain H_%d cut to it (the "
        "syncing point)",
        c, tip);
  }
  {
    std::lock_guard lock(mu_);
    st_.Served = true;
    selfRevSaveLocked();
  }
  // With target 200, checkpoint 150 and tip 180, the chain is cut to 150 and the target drops to
  // 150. Checkpoint 0 leaves the target alone.
  if (c != 0 && c < target) {
    brova::log::Lvlf5("_SELFREV_ the syncing point moves from H_%d to the checkpoint H_%d", target,
                      c);
    target = c;
  }
  // tip is the height before the cut, s_.tipH() the one after it. In that example the target
  // equals the new tip, so no sync is needed; a target of 140 would still run.
  if (c == 0 || c >= tip || target < s_.tipH()) return {target, true};
  brova::log::Lvlf5("_SELFREV_ already at the syncing point H_%d: this sync is not run", target);
  return {target, false};
}

void SelfReview::selfRevReset(uint32_t h) {
  if (!on_ || blockchain::NoDB.load() || blockchain::Phone.load() || h == 0) return;
  std::lock_guard lock(mu_);
  // Before the load the state is still the default, and saving it would overwrite the file.
  if (!loaded_) return;
  const uint32_t old = st_.Checkpoint;
  // Unlike a review, this may also lower the checkpoint, as after a sync onto a shorter branch.
  // NextReview stays as it was.
  st_.Checkpoint = h;
  selfRevSaveLocked();
  brova::log::Lvlf5("_SELFREV_ sync requester: checkpoint H_%d → H_%d (synced)", old, h);
}

}  // namespace service
