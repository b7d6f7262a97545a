// Which of the first eight connectors of this node's own row a datagram's sender is.
//
// Thread safety: keeps no state; any task may call it (the own row has its own cache).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/forward.h"

namespace service {

// Bit i for the first of column positions 0..7 whose DID is the sender's non-empty id, or
// whose registered address has the sender's non-empty ip as its host; 0 for none, for a
// node without an own row and for entries without a DID or an address.
uint8_t ocBit(PeersLayer& s, std::string_view ip, const std::string& id);

}  // namespace service
