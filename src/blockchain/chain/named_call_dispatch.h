// The serving end of named calls: a full server answers a client's chain read by name, with
// the input and answer records of named_call.h as JSON.
//
// Answers are computed from a snapshot of the tip, never under the chain write lock, so a
// client's read never waits for an append and never holds one up. Reads that take a height
// are answered as of at most the snapshot's height, and so are the reads of a DID's latest
// row: a block being appended (stored, its rows being written, not yet the tip) is not seen
// until it is the tip. The derived indexes (IPs, names, short forms, seeds) have no history
// and answer as they stand.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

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
