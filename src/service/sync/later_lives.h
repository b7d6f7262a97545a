// Later lives: the chain may begin anew on the same genesis block, a founder signing another
// block at height 1. A node still on the older chain is then higher than the later life. Two
// triggers notice one: a clock block whose chain, counted back at one block per height
// spacing, started an hour or more after ours (noteLaterLife), and a signed payload of a
// worker-queue member of such a lower chain while this node is a member here (noteLowerWQ).
// Each asks its sender once an hour with a guarded sync carrying a life expectation. The
// sync loop's gates keep a sync from following a chain that is no life of our founders: the
// first block of an expecting sync must be a founders' H_1 (lifeFirstBlock), and an H_1 of
// another life is followed only when it is a later life of our founders (lifeOf).
//
// Thread safety: the expectation slot and the asked table each have a leaf mutex held for
// one read or update. noteLaterLife runs on the intake's task, noteLowerWQ on a UDP worker,
// the gates on the sync loop's task; the syncs start on tasks of their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "service/core/fork_judgement.h"
#include "service/core/forward.h"
#include "service/sync/rival_branches.h"

namespace service {

// "never followed": wrapped by every refusal of lifeFirstBlock. Compare with Is().
const brova::Error& errNotOurs();

// The start of a chain as one of its blocks sees it: the stamp (either unit) less one height
// spacing per height above 1, in Unix nanoseconds.
int64_t chainStartNs(int64_t stamp, uint32_t h);
// The block's signature is its author's over its header hash; false on a node without a
// signer or for an unsigned block.
bool blockSigOK(ServiceCore& s, const BlockPtr& b);
// The life b belongs to: 0 ours (or not an H_1), 1 a later life of our founders, -1 another.
int lifeOf(ServiceCore& s, const BlockPtr& b);
// Deletes the leftover "unpullable.txt" of the data directory.
void removeUnpullableFile();

class LaterLives {
 public:
  LaterLives(SyncLayer& s, GuardedStarter& start) : s_(s), start_(start) {}
  LaterLives(const LaterLives&) = delete;
  LaterLives& operator=(const LaterLives&) = delete;

  // A clock block at or below the tip `latest`, at most LaterLifeAge old.
  void noteLaterLife(const blockchain::ClockBlock& cb, const BlockPtr& latest);
  // An envelope admitted for the first time; acts on SIGNED only.
  void noteLowerWQ(const UDPMessage& m);
  // The guarded sync toward target at h with a life expectation.
  void runLifeSync(const std::string& target, uint32_t h, int64_t ts, const std::string& hint);
  // The expectation of the sync now running (nullopt clears it).
  void setLifeWant(const std::optional<LifeExpect>& w);
  // The first block of an expecting sync; the expectation is spent by the first block checked.
  brova::Error lifeFirstBlock(const BlockPtr& b);

 private:
  // Forgets requests an hour old; true (and noted now) when node was not asked within it.
  bool FirstAsk(const std::string& node);
  // Whether the chain seen from (stamp, h) started LaterLifeGap or more after ours.
  bool StartedLater(int64_t stamp, uint32_t h, const BlockPtr& latest, int64_t& diff) const;

  SyncLayer& s_;
  GuardedStarter& start_;

  std::mutex wantMu_;
  std::optional<LifeExpect> want_;  // guarded by wantMu_
  std::mutex askedMu_;
  std::map<std::string, brova::Time> asked_;  // guarded by askedMu_: node -> last request
};

}  // namespace service
