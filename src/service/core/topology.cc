/*
 * Gives the address query an error, not an empty success.
 */
#include "service/core/topology.h"

#include "service/core/not_built.h"

namespace service {

brova::Result<std::string> NoTopology::observedAddr() {
  return brova::Fail(NotBuilt("observedAddr"));
}

}  // namespace service
