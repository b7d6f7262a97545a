// The chain layer's package-level state: the peer that the sync code follows, which fork
// choice names in its log lines. The sync code (in the node service) stores both, fork choice
// reads them; each is a single value safe to read and write from any task.
#pragma once

#include <atomic>
#include <cstdint>

#include "blockchain/model/atomic_text.h"

namespace blockchain {

// The tip height of the peer the sync path follows; 0 until first stored. Atomic: no lock.
inline std::atomic<uint32_t> PeerTip{0};
// That peer's DID; "" until first stored. AtomicText holds its own mutex.
inline AtomicText PeerDID;

}  // namespace blockchain
