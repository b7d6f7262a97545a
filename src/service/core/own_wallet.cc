#include "service/core/own_wallet.h"

#include <mutex>

#include "service/core/service_core.h"

namespace service {

std::optional<OwnWallet> storedOwnWallet(ServiceCore& s) {
  OwnWallet w;
  std::lock_guard lock(s.ownWalletMu);
  if (!s.local.ldGet(kOwnWalletBucket, s.NodeID(), w)) return std::nullopt;
  return w;
}

bool keepOwnWallet(ServiceCore& s, const OwnWallet& w) {
  std::lock_guard lock(s.ownWalletMu);
  OwnWallet held;
  if (s.local.ldGet(kOwnWalletBucket, s.NodeID(), held) && held.H >= w.H) return false;
  return s.local.ldPut(kOwnWalletBucket, s.NodeID(), w);
}

}  // namespace service
