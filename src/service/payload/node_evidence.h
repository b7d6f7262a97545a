// The node's evidence and pay features as far as this program carries them: the test payment
// traffic (exp_pay.h). Every other member answers as NoEvidence does.
//
// Thread safety: expPayLoop runs on the one task the service starts for it, with its own
// traffic state; the other members are NoEvidence's.
#pragma once

#include "brova/network/sync.h"
#include "service/core/evidence.h"
#include "service/core/forward.h"

namespace service {

class NodeEvidence : public NoEvidence {
 public:
  // The service outlives this object's calls: its tasks end before it goes.
  explicit NodeEvidence(PayloadLayer& s) : s_(s) {}

  // The traffic with a generator seeded now, until `stop`.
  void expPayLoop(const brova::network::Event& stop) override;

 private:
  PayloadLayer& s_;
};

}  // namespace service
