// The ledger layer's package-level state: the lock that serialises applying, syncing and
// removing wallet effects (wallet.h), so two callers never apply one height and a removal
// never interleaves with an application. Lock order: the chain's writeMu and chainLock
// before it, it before the tip's latestBlockMutex and the stores' own transactions.
//
// Thread safety: each may be used from any task, holding the lock named beside it (a class
// that holds its own mutex takes it itself).
#pragma once

#include <mutex>

namespace blockchain {

std::mutex& walletMu();

}  // namespace blockchain
