#include "service/payload/node_evidence.h"

#include <memory>

#include "service/payload/exp_pay.h"
#include "service/payload/oc_sig.h"
#include "service/payload/payload_layer.h"

namespace service {

void NodeEvidence::expPayLoop(const brova::network::Event& stop) {
  ExpPay traffic(s_, std::make_unique<ExpRng>());
  traffic.expPayLoop(stop);
}

bool NodeEvidence::noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                             brova::ByteView sig) {
  return ocSigHolds(s_, h, hash, oc, sig);
}

}  // namespace service
