// ChainListener: what the chain tells the node service, and the few answers it needs from
// it. The node service implements it and gives it to the chain handle when it makes the
// handle (BlockChain's constructor); the handle keeps a reference for its whole life, so the
// listener must outlive the handle.
//
// Threads and locks: the chain calls the members on the task that changes or reads the chain
// at that moment, often with its own locks held, as each member says. A member must return
// quickly, must not take the chain's writeMu or the write side of its chainLock, and must not
// append to or remove from the chain; slow work goes to a task of its own. Members may be
// called from several tasks at once (the chain's readers run in parallel), so an
// implementation guards its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"

namespace blockchain {

class ChainListener {
 public:
  virtual ~ChainListener() = default;

  // A block has been stored, applied to the registry, the wallets and the names, and made
  // the tip. Called by Append_Block (and so by LoadBlock for the genesis block of an empty
  // store) with writeMu held; never on a node without a chain database.
  virtual void OnAppended(const BlockPtr& block) = 0;

  // A DID's registry row changed (inserted, updated, named, cut or removed), after the IP and
  // name indexes followed it. `did` is the canonical DID. Called by the registry's writers on
  // the writing task: under writeMu while blocks are appended, replayed or removed.
  virtual void OnRowChanged(const std::string& did) = 0;

  // A stored block is about to be removed from the top of the chain (a fork switch or a
  // rollback), highest first; never height 0. Called by removeHeightS with writeMu held,
  // and with the write side of chainLock too when fork choice cuts the chain.
  virtual void OnPop(const BlockPtr& block) = 0;

  // The organizer attendance proofs of height h - 3 held from the organizer row of h - 1;
  // nothing when none are held (always nothing for h < 3). Called by the ledger queries
  // (DDAt) from any task, with no chain lock held.
  virtual std::optional<std::vector<Attend>> ProofView(uint32_t h) = 0;

  // The release sum this node vouches for in the clock blocks it builds; the zero hash when
  // it vouches for none. Asked only for founders' headers, by NewClockBlockHeader, with no
  // chain lock held.
  virtual common::Hash OwnRelSum() = 0;

  // At a split: true when the offered block (theirs) should replace ours. Called by
  // ProcessBlock with writeMu and the write side of chainLock held. A node without a
  // judgement of its own answers the beauty order's verdict, GlobalBetter(*theirs, *ours).
  //
  // Lock contract: the judgement must take neither lock in any form; the read side of a
  // std::shared_mutex its own task holds for writing deadlocks. It may read what takes
  // neither: GetLatest, Read_Height, ChooseNewNode, OrganizerRow, PayloadHash, the beauty
  // order and files of its own. It must not call SnapshotWorkerQueue, AtTip, WQRebuilt,
  // RollbackTo, Append_Block or the capitalised locator reads (LatestBlockLocator,
  // BlockLocatorFromHash, LocateBlocks), which take them.
  virtual bool SplitJudge(const BlockPtr& ours, const BlockPtr& theirs) = 0;
};

}  // namespace blockchain
