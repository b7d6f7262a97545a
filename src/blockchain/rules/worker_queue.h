// The worker queue: which nodes work for the next heights. At tip t it holds three rows, row
// i the worker-queue draw at max(0, t + i − 3); entry 0 of a row is its centre, the others
// its tavors. Beside them the retired row, the one that left the queue last. Every confirmed
// block shifts the queue by one row; start-up, a sync or a rollback rebuild it from draws.
//
// Draw errors are refused where they arise: the queue is left as it was, the error logged and
// returned. Only the start-up caller stops the process on one (WQ_InvariantAtStart), since a
// node that cannot draw at start has no queue to work with, while one failing leaf read on a
// running node must not end it.
//
// Thread safety: the queue lives in the chain handle, guarded by chainLock. ChangeEpoch and
// WQRebuilt take writeMu, then the write side of chainLock; WQ_Invariant takes no lock, for
// callers that hold both (or the start-up, before other tasks run). The draws behind WQAt,
// OrganizerRow and AddrOf may be made from any task; ResolveAddr takes the read side of
// writePKMutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/records.h"
#include "blockchain/rules/draws.h"
#include "brova/base/error.h"

namespace blockchain {

// Where the rows come from: a draw at height a for a usage.
using DrawSource = std::function<brova::Result<DIDList>(uint32_t a, ROUsage usage)>;

// The height whose draw row i holds at tip h: max(0, h + i − 3), without wrap-around.
uint32_t RowDrawnAt(uint32_t h, uint32_t i);
// The draw that holds the signers of a block at height h: h − 4, or 0 for h ≤ 3 (row 0 at
// the block's parent).
uint32_t signerDrawAt(uint32_t h);

// Shifts the queue for the new tip, which the caller has already written and made the latest
// block: the old rows 1 and 2 move up, the draw at h − 1 becomes row 2, and the old row 0's
// centre heads the retired row with the tavors of the draw at h − 4. A block that is not the
// latest changes nothing. Takes writeMu, then chainLock.
brova::Error ChangeEpoch(BlockChain& bc, const BlockPtr& new_block);

// Rebuilds the three rows and the retired row from draws for the current tip, whose author
// heads the retired row. Takes no lock. No latest block stops the process.
brova::Error WQ_Invariant(BlockChain& bc);
// WQ_Invariant under writeMu and chainLock.
brova::Error WQRebuilt(BlockChain& bc);
// WQ_Invariant for the node's start: a draw error stops the process.
void WQ_InvariantAtStart(BlockChain& bc);

// The rows for tip h: local draws with a database, the named call "WQAt" without one.
brova::Result<WQAtOut> WQAt(BlockChain& bc, uint32_t h);
// The draws at h − 3, h − 2, h − 1 and, for h > 0, the retired row (the draw at h − 4,
// empty when that draw fails).
brova::Result<WQAtOut> wqAtLocal(BlockChain& bc, uint32_t h);

// The draw at exactly h, sorted by bytes (so its first entry is not the centre).
brova::Result<DIDList> organizerRowAt(BlockChain& bc, uint32_t h);
brova::Result<DIDList> RowDrawnAt(BlockChain& bc, uint32_t h);
// The row drawn for height h, sorted: organizerRowAt(h − 3), at 0 for h ≤ 2. It is row 0 of
// the queue at tip h; OrganizerRow(h + 2) is row 2 at tip h, whose members attend h.
brova::Result<DIDList> OrganizerRow(BlockChain& bc, uint32_t h);

// A full node's dial address ("host:port"), or "" when it has none it holds: the row must
// be full, have an address and hold its IP in the IP index. The genesis node without a
// readable row answers its built-in address. DB-less: the named call "AddrOf".
std::string AddrOf(BlockChain& bc, std::string_view id);
std::string addrOfLocal(std::string_view id);
// AddrOf under the read side of the registry lock.
std::string ResolveAddr(BlockChain& bc, std::string_view id);
// AddrOf of the member's PK.
std::string Addr(BlockChain& bc, const WorkerPair& member);

// The rows as worker pairs, and back.
std::vector<WorkerPair> Pairs(const DIDList& dids);

}  // namespace blockchain
