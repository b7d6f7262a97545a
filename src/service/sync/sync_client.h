// The requesting side of block sync: a full server that is behind picks the addresses under
// which a node can be reached (dropping its own), dials each with the DID it expects there,
// and pulls the missing blocks up to a target height: one inventory request ("getblocks"), at
// most eight block requests in flight. A block that arrives is held while the next message is
// here already (up to one group of appends, kGroupBlocks, or kSyncHeldBytes of frames); the
// held blocks then go through the gate of synced blocks in the order they came, their
// signatures checked together (applySyncedGroup), before anything else is read or acted on. When every address fails, up
// to three other full servers heard at or above the target are tried. Blocks from the rival
// cache take the same gate, a group at a time.
//
// Thread safety: a run is driven by its caller's task and owns its session; the only task it
// adds is a watcher that closes the session when the cancel event is set. Several runs may
// go at once (the guarded sync decides when one starts); chain changes are serialised by the
// gate and the chain's own locks. PeerTip is written atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/network/sync.h"
#include "service/core/forward.h"

namespace service {

// At most this many block requests wait for their block.
inline constexpr int kSyncInFlight = 8;
// Received blocks are held for one group of checks until their frames reach this many bytes.
inline constexpr size_t kSyncHeldBytes = size_t{16} << 20;
// Read time-outs in a row that end a run.
inline constexpr int kSyncIdleReads = 3;

// Syncs up to h from the node `target`: its registered addresses (the hint first when it is
// not among them), then at most three full servers heard at or above h.
brova::Error syncFromNode(SyncLayer& s, const std::string& target, uint32_t h,
                          std::string_view hint);
// One attempt at one address: the dial proves the DID `nodeID` ("peer ID mismatch: expected
// %s, got %s" when another node answers), then the run; ended early when the service stops.
brova::Error syncFromAddr(SyncLayer& s, const std::string& nodeID, std::string_view addr,
                          uint32_t h);
// The exchange on an open session until the tip reaches `target` or the run fails; a block
// above the target is passed over. Setting `cancel` ends it with "context canceled". The
// session is closed when it returns.
brova::Error runSyncLoop(SyncLayer& s, const brova::network::Event& cancel,
                         const SessionPtr& sess, uint32_t target);
// Applies cached blocks in order as synced blocks from "cache"; a block held already is
// passed over. The worker queue is rebuilt when at least one block was applied.
brova::Error syncFromCache(SyncLayer& s, const Blocks& blocks);


}  // namespace service
