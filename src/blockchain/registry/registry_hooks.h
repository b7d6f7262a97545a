// What the node registry needs from parts of the chain package that are not built with it:
// the wallet history's deletion (the ledger owns the "walleth" bucket), and the installation
// of the registry's own answers into the package hooks of hooks.h.
#pragma once

#include <string_view>

#include "blockchain/model/hooks.h"
#include "brova/error.h"
#include "kv/tx.h"

namespace blockchain {

// Deletes a DID's wallet history inside a write transaction of its leaf. The ledger installs
// its own; while unset, walletDelAll applies the bucket's key rule itself.
inline Hook<brova::Error(kv::Tx& tx, std::string_view did)> walletDelAllFn;

// When the leaf has a "walleth" bucket, deletes every key of it that starts with the DID's
// bytes and 0x00; the first failing delete ends it with its error. No bucket: nothing to do.
brova::Error walletDelAll(kv::Tx& tx, std::string_view did);

// Installs the name index as nameOwnerFn and the address index as shortestUniqueFn, so that
// NameOwner, ShortestUnique and the texts built on them see registered names and known DIDs.
// The node service calls it once at start.
void InstallRegistryHooks();

}  // namespace blockchain
