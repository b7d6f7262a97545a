// The node's evidence and pay features as far as this program carries them: the test payment
// traffic (exp_pay.h) and the tests of a connector's co-signature (oc_sig.h), which keep
// nothing yet. Every other member answers as NoEvidence does.
//
// Thread safety: expPayLoop runs on the one task the service starts for it, with its own
// traffic state; noteOCSig keeps no state; the other members are NoEvidence's.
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
  // Whether the co-signature passes its two tests; nothing is kept or counted yet.
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView sig) override;

 private:
  PayloadLayer& s_;
};

}  // namespace service
