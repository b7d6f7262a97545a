// What the chain handle needs from the block-processing and ledger rules, which are built
// beside it: the wallet, name, count and centre effects that every appended block has and
// every removed block takes back, and the start-up housekeeping.
//
// The rules install these at start. While one is unset the handle goes on without it, as a
// node whose ledger has nothing to do would: an unset effect does nothing, an unset
// centre mirror leaves rows' centres as they arrive, an unset party resolver keeps the text
// as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/hooks.h"
#include "blockchain/model/records.h"
#include "brova/error.h"

namespace blockchain {

// DID -> its list of centre entries as of a block.
using CentresMap = std::map<std::string, std::vector<std::string>>;

// Applies the wallet effects of the stored blocks from the wallet progress mark up to and
// including the height.
inline Hook<void(BlockChain& bc, uint32_t h)> walletSyncFn;
// Applies a block's name transactions.
inline Hook<void(BlockChain& bc, const Block& block)> namesApplyFn;
// Takes a removed block's wallet effects back; an error means nothing changed, and the
// removal stops there (its mark stays, so the next start finishes it).
inline Hook<brova::Error(BlockChain& bc, const Block& block)> walletRemoveFn;
// Brings the population counts of a height up to date.
inline Hook<void(uint32_t h)> recountFullFn;
// The centre entries of every DID the payload changes, against the rows as of h - 1; no map
// for an absent payload. Reads only.
inline Hook<std::optional<CentresMap>(BlockChain& bc, const Payload* payload, uint32_t h)>
    centersMirrorFn;
// Removes the name-history entries recorded at the height.
inline Hook<brova::Error(uint32_t h)> nameHistDelFn;
// The DID a party text stands for as of the height; an error for a name without an owner.
inline Hook<brova::Result<std::string>(std::string_view party, uint32_t h)> partyAtFn;
// Moves a chain of another genesis out of the way and answers the folder it went to.
inline Hook<std::string()> otherUniverseAsideFn;
// Deletes the obsolete draw index; true when it did.
inline Hook<bool()> removeROdbFn;

// The calls the handle makes, each doing nothing (or the neutral answer) while unset.
void walletSyncHook(BlockChain& bc, uint32_t h);
void namesApplyHook(BlockChain& bc, const Block& block);
brova::Error walletRemoveHook(BlockChain& bc, const Block& block);
void recountFullHook(uint32_t h);
std::optional<CentresMap> centersMirrorHook(BlockChain& bc, const Payload* payload, uint32_t h);
brova::Error nameHistDelHook(uint32_t h);
brova::Result<std::string> partyAtHook(std::string_view party, uint32_t h);
bool removeROdbHook();

}  // namespace blockchain
