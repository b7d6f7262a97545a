#include "blockchain/handle/chain_handle.h"

namespace blockchain {

BlockChain::BlockChain()
    : nodeManager(std::make_unique<NodeManager>()),
      dnPoolManager(std::make_unique<DNPool>()),
      txManager(std::make_unique<TXPool>()) {}

void SetDBlessPhone() {
  Phone.store(true);
  NoDB.store(true);
}

const brova::Error& errClientWrite() {
  static const brova::Error err = brova::Error::New("a DB-less client executes no write function");
  return err;
}

}  // namespace blockchain
