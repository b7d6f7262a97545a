// Signer syncs: after a synced block on the tip failed our own check, a full server syncs,
// one after the other, from each signer of the first worker-queue row, to learn whether any
// of them holds a correct block at that height. One round per height (signerRound); a signer
// lands in its refused set when the block synced from it is refused again by our check. When
// the round ends with every signer refused, the election holds (refusedAwaiting) while the
// refused block stays noted on the tip.
//
// The syncs go through a SignerSyncer given at construction (the service's: a guarded
// height-gap sync), the waits through the service's clock; a round runs on a task of the
// service and ends early when the service stops.
//
// Thread safety: SignerRounds holds one mutex for its map work only; syncing, logging and
// sleeping run outside it. refusedAwaiting takes it under the refused blocks' mutex of the
// alarms (the only place the two nest, always in that order). Every member may be called
// from any task at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/core/height_flag.h"

namespace service {

class Alarms;

// Runs one guarded height-gap sync from signer toward target and returns when it ended.
class SignerSyncer {
 public:
  virtual ~SignerSyncer() = default;
  virtual void syncFrom(const std::string& signer, uint32_t target) = 0;
};

// The round of one alarmed height.
struct signerRound {
  common::Hash bad{};                // the refused block's header hash
  std::vector<std::string> signers;  // in row order
  std::set<std::string> refused;
  bool done = false;
  bool allSame = false;  // every signer's sync refused
};

class SignerRounds {
 public:
  SignerRounds(SyncLayer& s, SignerSyncer& sync) : s_(s), sync_(sync) {}
  SignerRounds(const SignerRounds&) = delete;
  SignerRounds& operator=(const SignerRounds&) = delete;

  // Adds peer to the refused set of h's round while it runs.
  void noteSignerRefused(uint32_t h, const std::string& peer);
  // Whether h's round has ended with every signer refused.
  bool signersAllRefused(uint32_t h) const;
  // Starts a round for bad's height unless one runs, or has ended for the same block.
  void syncSigners(const blockchain::BlockPtr& bad);
  // (tip + 1, whether the election holds): the refused block noted at tip + 1 stands on the
  // tip's block and its round ended with every signer refused.
  HeightFlag refusedAwaiting(uint32_t tip, const Alarms& alarms) const;

  // A copy of h's round (tests).
  std::optional<signerRound> roundAt(uint32_t h) const;

 private:
  // The round's task: each signer in turn, then the round's end.
  void Run(uint32_t h, common::Hash bad, std::vector<std::string> signers, uint32_t target);

  SyncLayer& s_;
  SignerSyncer& sync_;
  mutable std::mutex mu_;
  std::map<uint32_t, signerRound> rounds_;  // guarded by mu_
};

}  // namespace service
