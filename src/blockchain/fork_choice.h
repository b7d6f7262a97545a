// Fork choice: what happens to the local chain when a block is offered for a height. The
// block may follow the tip, open a split with the local chain, or, at a split, be compared
// with the local block at the first diverging height by the beauty order of rival blocks.
//
// ProcessBlock never appends. When it accepts, the local chain has been cut back (if it had
// to be) so that the offered block can follow the tip; the caller verifies the block, its
// link to the tip included, and appends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "blockchain/chain_handle.h"
#include "blockchain/hooks.h"
#include "blockchain/records.h"

namespace blockchain {

// A block counts as signed when it has an author, a signature (present, even if empty) and
// a payload.
bool IsSigned(const Block& b);

// True when "theirs" is the more beautiful: a signed block before an unsigned one (two
// unsigned ones keep ours), then the better organizer payload (OrgCompare), then the lower
// signature bytes, then the lower author ID. Mind the order of the arguments: their
// signature before their author, our author before our signature.
bool GlobalBetter(const Payload* their_payload, const std::optional<Bytes>& their_sig,
                  std::string_view their_author, const Payload* our_payload,
                  std::string_view our_author, const std::optional<Bytes>& our_sig);
bool GlobalBetter(const Block& theirs, const Block& ours);

// The step of the order that tells a and b apart: "signed", "score", "hash", "signature",
// "equal" or "author".
std::string_view BeautyStep(const Block& a, const Block& b);

// The height of the last block the offered block shares with the local chain: the tip, the
// local block below the offered one, or a stored block with the offered block's previous
// hash; 0 (genesis) when none is found. The caller holds the chain's locks.
uint32_t findCommonAncestor(BlockChain& bc, const Block& block);

// "_COMMON_ ancestor H_%d, ours H_%d, theirs H_%d, %s won%s".
void logCommon(uint32_t ancestor, uint32_t ours, uint32_t theirs, bool theirs_won);

// Judges the offered block under writeMu and chainLock: accepted (no error) when it can
// follow the tip, after cutting the local chain back to the split when it wins there;
// otherwise a refusal that leaves the chain as it was: "ProcessBlock: gap ahead at H_%d",
// "split at H_%d not compared (first block offered H_%d): not switched",
// ErrOursMoreBeautiful. A block at tip + 1 is accepted without looking at its link: the
// caller's verification refuses one that does not link to the tip.
brova::Error ProcessBlock(BlockChain& bc, const BlockPtr& block);

}  // namespace blockchain
