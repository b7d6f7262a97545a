// The core views of the client request table: the latest block, a block by hash or height,
// pages of blocks, small facts about the node, the registry listing, the worker queue's draw
// and its live rows, and the network clock's now.
//
// Each takes the request record and answers its reply record or an error; a failure changes
// no state. They read the chain only through its own locked operations and the features that
// guard themselves, so any number may run at once on the framework's request tasks.
#pragma once

#include <cstdint>
#include <memory>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {


// A page holds at most this many blocks: a larger size counts as this one, and the reply
// says so in its Size. Without a cap any caller could have the node read and send its whole
// chain in one message.
inline constexpr uint32_t kPageMaxBlocks = 1000;

// The tip; "Blockchain has not been actived" without one.
brova::Result<blockchain::BlockPtr> GetLatestBlock(ViewsLayer& s, const api::BlockLatestRequest& r);
// The stored block with the header hash Value: "no block %s here" for a hash this node does
// not hold, "no chain yet" without a tip.
brova::Result<blockchain::BlockPtr> GetBlockByID(ViewsLayer& s, const api::BlockByIDRequest& r);
// The block at height Value: "no chain yet", "no H_%d yet: the latest is H_%d" above the
// tip, "H_%d not readable on this node" when it cannot be read.
brova::Result<blockchain::BlockPtr> GetBlockByIndex(ViewsLayer& s,
                                                    const api::BlockByIndexRequest& r);
// Page Current of Size blocks from the top, newest first; page 1 begins at the tip. A block
// that cannot be read ends the page there with "No such block at height %d" in Error.
brova::Result<std::shared_ptr<api::PageReply>> Page(ViewsLayer& s, const api::PageRequest& r);
// "mydn" (empty), "myip" (observedAddr), "online" (goOnline), "whoami" (the node's DID);
// another type fails with "Invalid type: %s".
brova::Result<std::shared_ptr<api::MyDataReply>> GetMyData(ViewsLayer& s,
                                                           const api::MyDataRequest& r);
// The registry rows registered from height I to J with their balances and last clock-block
// heights, and the rows of their connectors not listed already.
brova::Result<std::shared_ptr<api::NodeIDReply>> ListNode(ViewsLayer& s,
                                                          const api::NodeIDRequest& r);
// The worker-queue draw of Height, with the addresses of the full servers drawn; a draw that
// fails is told in Error.
brova::Result<std::shared_ptr<api::WorkerQueueReply>> ListWorkerQueue(
    ViewsLayer& s, const api::WorkerQueueRequest& r);
// Every member of the worker queue as the chain holds it now.
brova::Result<std::shared_ptr<api::LiveWQReply>> ListLiveWorkerQueue(
    ViewsLayer& s, const api::LiveWQRequest& r);
// The network clock's now, in Unix nanoseconds.
brova::Result<std::shared_ptr<api::CNTPReply>> CNTP(ViewsLayer& s, const api::CNTPRequest& r);

}  // namespace service
