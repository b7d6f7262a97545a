// The two tests a connector's co-signature must pass before anything is kept or moved on
// it: its signer is a connector of this node's own row, and the signature over the cell
// message verifies against that connector's DID.
//
// Thread safety: keeps no state; any task may call it (the own row has its own cache).
#pragma once

#include <cstdint>
#include <string>

#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// True when oc is non-empty, the node has a signer and an own row, oc is the DID of one of
// that row's connector entries and sig is oc's over CellMsg(h, own ID, oc, hash).
bool ocSigHolds(PeersLayer& s, uint32_t h, const common::Hash& hash, const std::string& oc,
                brova::ByteView sig);

}  // namespace service
