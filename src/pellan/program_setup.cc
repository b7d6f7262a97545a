#include "pellan/program_setup.h"

#include <mutex>

#include "api/records.h"
#include "api/root_suite.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/suite.h"
#include "service/registration.h"

namespace pellan {

void SetUpProgram() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Node keys are BN256 points: identities and envelopes carry them under their kind tags.
    brova::RegisterBn256Kinds();
    brova::RegisterSuite(brova::Bn256());
    (void)api::Suite();  // a missing Ed25519 suite stops the program here, not at first use
    api::RegisterMessages();
    service::RegisterService();
  });
}

}  // namespace pellan
