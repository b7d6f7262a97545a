// The handle layer's package-level state: the flags that decide whether this node keeps a
// chain database, and the count of local block reads. Each is an atomic word: no lock, safe
// to read and write from any task.
#pragma once

#include <atomic>
#include <cstdint>

namespace blockchain {

// The node keeps no chain database: reads become named calls to a connector and the writers
// refuse with errClientWrite.
inline std::atomic<bool> NoDB{false};
// Blocks live in the phone block ring instead of the chain database.
inline std::atomic<bool> Phone{false};
// Every local block read adds one.
inline std::atomic<uint64_t> BlockReads{0};

}  // namespace blockchain
