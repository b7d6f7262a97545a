// The serving end of named calls: a full server answers a client's chain read by name, with
// the input and answer records of named_call.h as JSON.
//
// Answers are computed from a snapshot of the tip, never under the chain write lock, so a
// client's read never waits for an append and never holds one up. Reads that take a height
// are answered as of at most the snapshot's height, and so are the reads of a DID's latest
// row: a block being appended (stored, its rows being written, not yet the tip) is not seen
// until it is the tip. The derived indexes (IPs, names, short forms, seeds) have no history
// and answer as they stand.
//
// The operations behind "nAt", "WQAt", "ROSet", "AddrOf", "ChooseNewNode" and
// "ConnectorPick" belong to the chain rules, which install them in the hooks below; a name
// whose hook is unset is answered with an error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/hooks.h"
#include "blockchain/model/records.h"
#include "brova/error.h"

namespace blockchain {

// The population count at the greatest multiple of p below h.
inline Hook<uint64_t(uint32_t h, uint32_t p)> natLocalFn;
// The three worker-queue rows drawn for h - 3 .. h - 1 and the retired row.
inline Hook<brova::Result<WQAtOut>(BlockChain& bc, uint32_t h)> wqAtLocalFn;
// The draw for a height and usage over the registry's full rows, seeded by a block hash.
inline Hook<brova::Result<std::vector<std::string>>(uint32_t h, ROUsage u, ByteView roh)>
    roSetLocalFn;
// A DID's dial address, "" when it has none.
inline Hook<std::string(std::string_view did)> addrOfLocalFn;
// The draw for a height and usage, seeded by the stored block there.
inline Hook<brova::Result<std::vector<std::string>>(BlockChain& bc, uint32_t h, ROUsage u)>
    chooseNewNodeLocalFn;
// A connector for a centre at a height, none of the taken ones.
inline Hook<brova::Result<Node>(BlockChain& bc, std::string_view center, uint32_t h,
                                const std::set<std::string>& taken)>
    connectorPickLocalFn;

// Bounds of the inputs.
inline constexpr size_t kMaxRoHash = 64;

// An answer and the tip it was computed with (null before the chain is loaded).
struct CallAnswer {
  std::string json;
  BlockPtr tip;
};

// Answers the named call: decodes the input of a known name (the JSON decoder's error for an
// input that does not fit), checks its bounds, runs the local operation and encodes its
// value; a missing row or block is null. Errors: "unknown function %q" for any other name
// (names match exactly), the bounds' own texts, and the local operation's error. Changes no
// chain state and takes no chain lock.
brova::Result<CallAnswer> CallAtTip(BlockChain& bc, std::string_view name, std::string_view input);

// CallAtTip without the tip.
brova::Result<std::string> Call(BlockChain& bc, std::string_view name, std::string_view input);

}  // namespace blockchain
