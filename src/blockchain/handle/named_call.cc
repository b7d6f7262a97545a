/*
 * Builds the error callInto returns when there is no remote.
 */
#include "blockchain/handle/named_call.h"

namespace blockchain {

brova::Error noOCToAsk(std::string_view name) { return brova::Errorf("%s: no OC to ask", name); }

}  // namespace blockchain
