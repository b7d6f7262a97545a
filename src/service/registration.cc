/*
 * Files the node service with the overlay framework and its messages with the network layer, in a
 * fixed order: registries, service, then storage, chain and web3 records.
 */
#include "service/registration.h"

#include <mutex>

#include "blockchain/model/records.h"
#include "brova/base/bn256_suite.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"
#include "brova/overlay/service_registry.h"
#include "service/core/registries.h"
#include "service/core/service_core.h"
#include "service/core/storage.h"
#include "service/service.h"

namespace service {

void RegisterService() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so whoever returns finds the whole
  // set-up done.
  std::call_once(once, [] {
    (void)programRegistries();
    if (auto id = brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(), newService);
        !id) {
      brova::log::Fatalf("%v", id.error());
    }
    // The storage record first, then the chain's records, then the web3 messages.
    brova::network::RegisterMessage<storage>();
    blockchain::RegisterChainMessages();
    brova::network::RegisterMessage<blockchain::Web3RequestMessage>();
    brova::network::RegisterMessage<blockchain::Web3ReplyMessage>();
  });
}

}  // namespace service
