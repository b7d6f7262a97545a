#include "blockchain/ledger/registries.h"

#include "kv/no_destructor.h"

namespace blockchain {

std::mutex& walletMu() {
  static kv::NoDestructor<std::mutex> mu;
  return *mu;
}

}  // namespace blockchain
