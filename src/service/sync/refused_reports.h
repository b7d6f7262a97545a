// Refused-block reports: a full server that refuses a synced block for a fault of the block
// itself records it in contests.txt (REFUSED) and reports it in a "REFUSED" datagram to the
// connectors of its own row; a worker-queue member that takes such a report records it as
// well (REPORTED). One guard, shared by both sides, records each block once per node while
// its height is within 66 of the tip.
//
// A report is only taken from its reporter: over a session the proven DID must be the
// reporter, a datagram must come from the IP of the reporter's registered address. Anything
// else, and every report that does not verify, is dropped without a line; nothing is
// answered or forwarded.
//
// Thread safety: RefusedSeen holds one mutex for its map work only; the functions may be
// called from any task at once (the sync-apply path, the direct-alarm handler, the UDP
// workers). Writing, signing checks and sends run outside the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// The data of a "REFUSED" envelope.
struct RefusedMsg {
  uint32_t H = 0;
  brova::Bytes Block;  // BlockToBytes of the refused block
  std::string Why;
  std::string Reporter;  // the reporter's full node ID

  BROVA_RECORD(RefusedMsg, "service.RefusedMsg",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(Block, "block"),
               BROVA_FIELD(Why, "why"),
               BROVA_FIELD(Reporter, "reporter"));
};

// The limits of a report: its encoded block (both sides), the envelope data a receiver takes
// and the reason.
inline constexpr size_t kRefusedBlockMax = 524'288;
inline constexpr size_t kRefusedDataMax = 1'048'576;
inline constexpr size_t kRefusedWhyMax = 512;

// False when the reason blames the block's place ("Retired_H", "height mismatch",
// "PrevHash mismatch" anywhere in it), not the block.
bool blockAtFault(std::string_view why);

class RefusedSeen {
 public:
  // Forgets the blocks more than 66 heights below tip; then true (and hash is remembered at
  // h) the first time hash is offered.
  bool refusedBlockOnce(uint32_t h, uint32_t tip, const common::Hash& hash);

 private:
  std::mutex mu_;
  std::map<common::Hash, uint32_t> seen_;  // guarded by mu_
};

// Appends a REFUSED or REPORTED record of b (head line and SIG lines) to contests.txt; the
// reason, the reporter and the author are escaped onto their line.
void writeRefused(SyncLayer& s, std::string_view kind, const blockchain::Block& b,
                  std::string_view why, std::string_view reporter);

// Records a block this node refused and reports it to the connectors of its own row.
void reportRefused(SyncLayer& s, RefusedSeen& seen, const blockchain::BlockPtr& b,
                   std::string_view why);

// Takes a colleague's report: `ip` is the datagram's source IP, `id` the session's proven
// DID (empty for a datagram).
void handleRefused(SyncLayer& s, RefusedSeen& seen, brova::ByteView data, std::string_view ip,
                   std::string_view id);

}  // namespace service
