// Removing blocks from the top of the chain together with their state.
//
// A removal deletes the block first and takes its state back second, with the block's bytes
// kept in the removal mark in between (chain_removal_mark.h), so that neither a failed
// deletion nor a crash leaves a stored block without its state or state without its block.
// Only the tip is ever removed, and never height 0: the stored chain stays contiguous.
//
// Locks: the capitalised operations and RollbackTo take the write lock themselves; the
// others expect the caller to hold it (fork choice does).
#pragma once

#include <cstdint>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

// removeHeight under the write lock.
std::string Remove_Height(BlockChain& bc, uint32_t h);

// Removes the tip when h is its height (not 0) and answers ""; "not the top" below the tip;
// "" and no change above it or at the genesis tip. A removal that fails answers its error's
// text and leaves the tip where it was. Fatal on a DB-less node.
std::string removeHeight(BlockChain& bc, uint32_t h);

// removeHeightS under the write lock.
brova::Error Remove_HeightS(BlockChain& bc, uint32_t from, uint32_t down);

// Removes heights from `from` down to max(down, 1), one after the other, calling OnPop with
// each stored block first; heights above the tip are passed over. Stops at the first removal
// that fails and returns its error. Fatal on a DB-less node.
brova::Error removeHeightS(BlockChain& bc, uint32_t from, uint32_t down);

// Remove_Height for h and each lower height down to 2, stopping after the first answer that
// is not empty. Heights 1 and 0 stay.
void Remove_But_1(BlockChain& bc, uint32_t h);

// Deletes the block at its height and takes its state back, then makes the block below the
// tip. An error leaves the block stored with its state, or (when the deletion succeeded and
// the mark could not be cleared) is only logged.
brova::Error removeBlock(BlockChain& bc, const Block& block);

// removeBlock without moving the tip: the store deletion, then the undo of the block's
// registry rows, wallet effects and population counts.
brova::Error takeBlockOff(BlockChain& bc, const Block& block);

// Takes back the block's registry rows, names and mirrored centres; failures are logged and
// the work goes on. Nothing on a DB-less node or for a passive block.
void undoPayload(BlockChain& bc, const Block& block);

// Takes back, without the block, whatever any block wrote into the registry at heights above
// `top`: every DID's versions and name events above it, the name history, the population
// counts. For a stored block that no longer decodes, whose rows cannot be known.
void sweepRegistryAbove(BlockChain& bc, uint32_t top);

// Removes blocks from the tip until the tip is at h, under the write lock: true when it is
// (at once when it was already); false without a tip or with a tip below h.
bool RollbackTo(BlockChain& bc, uint32_t h);

// The highest stored block that the store's probing finds, found without the tip: heights are
// probed by doubling and then halving, the stored blocks from the last probe that found one
// up to the first that did not are read, and Remove_HeightS runs from that probe down to the
// first height not read (it removes heights at or below the tip only, so on a contiguous
// store nothing). Null when no block above genesis is stored. Logs
// "Disk_Latest:Remove_HeightS: %d: %d". Not a named call: no peer can reach it.
BlockPtr Disk_Latest(BlockChain& bc);

// Finishes a removal that a crash interrupted, from the removal mark: when the store holds
// the marked block still, or nothing at its height, the block is deleted and its state taken
// back; a mark whose height holds another block is stale and only dropped. Errors leave the
// mark in place.
brova::Error finishPendingRemoval(BlockChain& bc);

}  // namespace blockchain
