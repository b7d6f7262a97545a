// Names on the chain: the registration fee, the names a DID holds, the ledger checks of name
// transactions and their application — the fee's debit and its pooling for the organizer row,
// then the move of ownership in the registry with the name history's entry.
//
// A registration is a name transaction without To whose Balance is the fee; a give names the
// recipient in To and moves no money. The ledger checks do not judge a name's text (NameErr
// does, where a name is asked for).
//
// Thread safety: the checks run on a ledger that belongs to one task; namesApply runs on the
// appending task under the chain's writeMu.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

// The fee of a name registration: 100 coins.
inline constexpr uint64_t kNameFee = 100 * kCoin;

// The fee of a registration at a height: kNameFee at every height.
uint64_t NamePrice(uint32_t h);

// The names of the DID's newest registry row; on a DB-less node a connector's answer (none
// when the call fails).
std::vector<std::string> NamesOf(BlockChain& bc, std::string_view pk);
std::vector<std::string> namesOfLocal(std::string_view pk);

// The admission check of a name transaction on the ledger of its height.
brova::Error nameCheck(ledger& l, const TX& tx);
// The author's wallet and funds: the only check of a name transaction when its block is
// applied.
brova::Error nameFunds(ledger& l, const TX& tx);
// Books an applied name transaction: a registration's fee is debited and pooled for the
// organizer row of h - 1, which collects it with its attendance.
void nameApply(ledger& l, const Block& block, const TX& tx);

// Applies a block's name transactions to the registry and the name history: every entry of
// the block is written before any ownership moves, so each holds the record from before the
// block. Parties resolve as of h - 1. Failures are logged and the rest goes on.
//
// A replay of the block (the start-up load) writes the same entries again: the record before
// the block is read through the history, not from the name's current record.
void namesApply(BlockChain& bc, const Block& block);

}  // namespace blockchain
