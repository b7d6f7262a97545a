/*
 * Clears a DID's wallet history from its leaf and plugs the registry's name and address lookups
 * into the package hooks.
 */
#include "blockchain/registry/registry_hooks.h"

#include <string>
#include <vector>

#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry_keys.h"
#include "kv/kv.h"

namespace blockchain {

brova::Error walletDelAll(kv::Tx& tx, std::string_view did) {
  // An installed hook replaces the key scan below entirely, and its error is passed on.
  if (auto fn = walletDelAllFn.Get()) return (*fn)(tx, did);
  auto bucket = tx.Bucket(leafb::kWalletH);
  if (!bucket) return {};
  const std::string prefix = DIDPrefix(did);
  // Keys are copied out first, so the cursor is gone before the first delete changes the bucket.
  std::vector<std::string> keys;
  {
    kv::Cursor c = bucket->Cursor();
    for (auto e = c.Seek(prefix); e && AsText(e->first).starts_with(prefix); e = c.Next()) {
      keys.emplace_back(AsText(e->first));
    }
    // A failed scan also ends the loop, so this check stops a partial key list from being deleted.
    if (c.err()) return c.err();
  }
  for (const std::string& key : keys) {
    if (brova::Error err = bucket->Delete(key)) return err;
  }
  return {};
}

void InstallRegistryHooks() {
  nameOwnerFn.Set([](std::string_view name) -> std::optional<std::string> {
    if (auto rec = NameOf(name)) return rec->PK;
    return std::nullopt;
  });
  shortestUniqueFn.Set([](std::string_view did) { return ShortestUniqueOf(did); });
}

}  // namespace blockchain
