#include "service/payload/node_evidence.h"

#include <memory>

#include "service/payload/exp_pay.h"

namespace service {

void NodeEvidence::expPayLoop(const brova::network::Event& stop) {
  ExpPay traffic(s_, std::make_unique<ExpRng>());
  traffic.expPayLoop(stop);
}

}  // namespace service
