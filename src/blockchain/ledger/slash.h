// Slashing: the chain's judgement of a slash transaction, which fines the author of an alarm
// that the chain proves wrong, and the register of alarms already slashed.
//
// An alarm is a clock block of version 0: its NodeID is the alarmer, RelSum the header hash
// of the block it objects to, NewBlock the block it offers for that height instead. A slash
// carries the alarm's JSON in Slash, the alarmer in SlashOf and the submitter in To.
//
// The register lives in ch.db, bucket "slash": key the alarm's 32-byte clock-block hash,
// value BE32 of the height of the block that applied the slash followed by the alarmer's DID.
// It is written and cut back inside the wallet application's own transaction, so a slash
// and its registration land and go together.
//
// Thread safety: the checks run on a ledger of one task; slashSeen may be called from any
// task (one read transaction); slashRegPut and slashRegDel run inside the caller's write
// transaction, under the wallet lock.
#pragma once

#include <cstdint>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"
#include "kv/tx.h"

namespace blockchain {

// The alarm a slash carries: its JSON decoded as a clock block, which must have a header and
// a NewBlock with a header ("not a clockblock"). A decoding error is returned unchanged.
brova::Result<ClockBlock> SlashCB(ByteView raw);

// ---- On the ledger of the applying height ----

// The check of a slash transaction; the first failure refuses with its "slash: ..." text.
// Passes without looking on a phone or a node without a database.
brova::Error slashCheck(ledger& l, const TX& tx);
// Whether the chain proves the alarm wrong: its block has an author outside the entitled
// row, or it objects to this chain's own block at its height with a rival for the same
// parent that is not the more beautiful of the two.
bool slashMalicious(ledger& l, const ClockBlock& cb);
// Whether the alarm is slashed, in the register or earlier in this ledger; answers are kept
// in the ledger's memo.
bool slashTaken(ledger& l, const common::Hash& alarm);

// ---- Register ----

// Whether the register holds the alarm; false on a phone or a node without a database, and
// when the bucket is missing.
bool slashSeen(BlockChain& bc, const common::Hash& alarm);
bool SlashSeen(BlockChain& bc, const common::Hash& alarm);

// Writes the slashes booked at h inside the caller's write transaction of ch.db.
brova::Error slashRegPut(kv::Tx& tx, uint32_t h, const std::vector<slashReg>& regs);
// Removes every registration of h. Reads the whole bucket: slashes are rare.
brova::Error slashRegDel(kv::Tx& tx, uint32_t h);

}  // namespace blockchain
