// The ledger's seams: what it needs from the rules built after it — paychecks, slashing and
// the payroll query of DB-less nodes — and the installation of its own operations into the
// chain's hooks.
//
// While a rule below is unset the ledger refuses what needs it: no paycheck or slash passes
// a check, so none can move money.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hooks.h"
#include "blockchain/model/records.h"
#include "brova/error.h"
#include "common/hash.h"
#include "kv/tx.h"

namespace blockchain {

// ---- Paychecks ----

// The first height a paycheck through `end` claims, for its payee.
inline Hook<uint32_t(const Payee& payee, uint32_t end)> claimFromFn;
// The work that the runs and attendance proofs prove for `to` over from..end.
inline Hook<brova::Result<ClaimWork>(BlockChain& bc, std::string_view to, uint32_t from,
                                     uint32_t end, const std::vector<CellRun>& runs,
                                     const std::vector<Attend>& att)>
    replayClaimFn;
// The connectors' aggregate signature over the runs of `to`.
inline Hook<brova::Error(BlockChain& bc, std::string_view to, const std::vector<CellRun>& runs,
                          ByteView sig)>
    cellSigCheckFn;

// ---- Slashing ----

// The check of a slash on the ledger of its height.
inline Hook<brova::Error(ledger& l, const TX& tx)> slashCheckFn;
// The hash of the alarm's clock block when the slash's bytes decode as one.
inline Hook<std::optional<common::Hash>(const TX& tx)> slashCBFn;
// Writes the slashes booked at h, and removes the entries of h, inside the ledger's
// transaction of ch.db.
inline Hook<brova::Error(kv::Tx& tx, uint32_t h, const std::vector<slashReg>& slashes)>
    slashRegPutFn;
inline Hook<brova::Error(kv::Tx& tx, uint32_t h)> slashRegDelFn;

// ---- Phones ----

// A connector's answer text to a payroll query; nothing when none answered.
inline Hook<std::optional<std::string>(const PRQuery& query)> prAskFn;
// A connector's answer to the "wallet" query; nothing when none answered.
inline Hook<std::optional<WalletBalance>(std::string_view did)> walletOfRemoteFn;

// ---- For the chain handle ----

// Installs walletSyncFn, walletRemoveFn, namesApplyFn, nameHistDelFn,
// partyAtFn, requesterAtFn and walletDelAllFn. The node service calls it once at start,
// before the chain is loaded; calling it again changes nothing.
void InstallLedger();

}  // namespace blockchain
