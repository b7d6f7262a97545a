/*
 * Builds the wallet lock on first call and never destroys it.
 */
#include "blockchain/ledger/registries.h"

#include "common/no_destructor.h"

namespace blockchain {

std::mutex& walletMu() {
  static common::NoDestructor<std::mutex> mu;
  return *mu;
}

}  // namespace blockchain
