// Block sync, the serving side: a full server answers a peer's locator ("getblocks") with an
// inventory of the heights and hashes after the highest block both chains share, cut into
// "inv" messages, and a request for one block ("getdata") with that block. A server that is
// itself syncing answers "busy" and ends the session; a node that is not a full server answers
// neither.
//
// Thread safety: nothing here keeps state between requests. Every function may be called from
// any number of session tasks at once; the chain is read through its own locks and the
// syncing flag under syncMu.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "blockchain/chain/locator.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/net/session.h"
#include "service/sync/sync_messages.h"

namespace service {

// True when this node holds a block at `height` whose header hash is `hash`: the phone ring's
// block in phone mode, else the stored one.
bool haveBlock(SyncLayer& s, uint32_t height, const common::Hash& hash);

// The heights and header hashes after the first locator entry this node holds (from height 1
// when none is held), up to the stop height (the tip when 0 or above it), at most
// kMaxInventory. Errors: "chain not initialized", "chain hole at H=%d".
brova::Result<std::vector<invItem>> buildInventory(SyncLayer& s,
                                                   const blockchain::BlockLocator& locator,
                                                   const blockchain::HashLocator& stop);

// Builds the inventory of the request and writes it in pieces of kInvPiece items, "complete"
// on the last; an empty one as one piece with null items. The first build or send error.
brova::Error sendInventory(SyncLayer& s, Session& sess, const getBlocksMsg& req);

// Logs the refusal of a request while this node syncs and answers {"type":"busy"}; a failed
// send is of no consequence, the session ends anyway.
void refuseWhileSyncing(SyncLayer& s, Session& sess, std::string_view what);

// The session loop's handlers of "getblocks" and "getdata": true when the session must end.
bool serveGetblocks(SyncLayer& s, const std::shared_ptr<Session>& sess, brova::ByteView frame);
bool serveGetdata(SyncLayer& s, const std::shared_ptr<Session>& sess, brova::ByteView frame);

}  // namespace service
