// The replay of kept popped records (kept_store.h) into the payload an organizer packs: the
// oldest chunks, combined in the order they were kept, each record labelled with its first
// origin and judged afresh (already on the chain, written twice, refused by the ledger's
// replay filter) so that none lands twice.
//
// Thread safety: replayChunkPayload holds the store's lock for its whole run; the chain's row
// and landed lookups and the filter it calls under it take no lock of the store. rowLanded
// may be called from any task.
#pragma once

#include <optional>

#include "blockchain/model/records.h"
#include "service/core/forward.h"
#include "service/payload/kept_store.h"

namespace service {

// At most this many records and bytes of record JSON in one combination; the first chunk is
// always taken whole.
inline constexpr size_t kReplayMaxRecords = 4096;
inline constexpr size_t kReplayMaxBytes = 460800;

// Whether the chain already holds the row's content: its current row has the same connectors,
// address, domain and full flag.
bool rowLanded(PayloadLayer& s, const blockchain::Node& n);

// The whole payload to pack on `latest` when kept records wait (its rows, attributes,
// transactions, names, replay references and hist), none when there is nothing to write.
std::optional<blockchain::Payload> replayChunkPayload(PayloadLayer& s, KeptStore& kept,
                                                      const blockchain::BlockPtr& latest);

}  // namespace service
