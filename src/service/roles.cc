#include "service/roles.h"

#include "service/service.h"

// Placeholder bodies until the roles land.
namespace service {
void freezeOrganize(Service&, const blockchain::BlockPtr&) {}
blockchain::Payload commitPayload(Service&, const blockchain::BlockPtr&) { return {}; }
int64_t commitStamp(int64_t baseNs) { return baseNs; }
void commitAndSend(Service&, const blockchain::BlockPtr&) {}
blockchain::Payload genesisRowPayload(Service&, const blockchain::BlockPtr&) { return {}; }
void signAndSend(Service&, const blockchain::BlockPtr&) {}
brova::Result<FinalizedPayload> signPayload(Service&, const std::shared_ptr<blockchain::Payload>&,
                                            uint32_t, const common::Hash&) {
  return brova::Fail(brova::Error::New("signPayload: not built"));
}
std::shared_ptr<blockchain::Payload> ownOrganized(Service&, const blockchain::BlockPtr&) {
  return nullptr;
}
}  // namespace service
