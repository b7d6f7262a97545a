/*
 * Builds the chain handle with its three pools in place, and ends the process when a client node
 * is given no way to reach the chain.
 */
#include "blockchain/handle/chain_handle.h"

#include "brova/log/log.h"

namespace blockchain {

BlockChain::BlockChain(ChainListener& listener, RemoteChain* remote)
    : listener(listener),
      remote(remote),
      nodeManager(std::make_unique<NodeManager>()),
      dnPoolManager(std::make_unique<DNPool>()),
      txManager(std::make_unique<TXPool>()) {
  if (NoDB.load() && remote == nullptr) {
    brova::log::Fatal("BlockChain: a node without a chain database needs a RemoteChain to reach its connectors");
  }
}

void SetDBlessPhone() {
  // Phone goes first, so a task that finds NoDB set finds Phone set too.
  Phone.store(true);
  NoDB.store(true);
}

const brova::Error& errClientWrite() {
  static const brova::Error err = brova::Error::New("a DB-less client executes no write function");
  return err;
}

}  // namespace blockchain
