// Payload packing: at the start of Time_2 on tip T an organizer packs the payload of label
// T+2 (packOrganize) from the staged rows and the pending transactions, in a fixed order and
// within a fixed budget (4096 entries, 65536 bytes of JSON), labelling what is replayed from
// earlier chains. packCore makes the choice and needs the chain database; a node without one
// asks its connectors ("PackCore") and packs nothing when they do not answer.
//
// Thread safety: no state between calls; every call reads the pools as they are. Each pool
// lock (pending transactions, staged rows, the service's `mu`) is taken alone and briefly.
// packCore keeps its state in locals and may run on several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/record.h"
#include "service/core/forward.h"

namespace service {

// The budget of one payload.
inline constexpr size_t kPackMaxEntries = 4096;
inline constexpr size_t kPackMaxBytes = 65536;

// One transaction with where it stood in the chain it is replayed from (zero when live).
struct packItem {
  blockchain::TX TX;
  blockchain::ReplayPos Pos;

  BROVA_RECORD(packItem, "service.packItem",
               BROVA_FIELD(TX, "tx"),
               BROVA_FIELD(Pos, "pos"));
};

// The inputs of the choice (also the body of the "PackCore" call).
struct packIn {
  std::vector<blockchain::Node> Rows;
  std::map<std::string, uint32_t> Staged;  // row ID -> attribute
  uint32_t Target = 0;                     // the payload's label, T+2
  uint32_t H = 0;                          // where its transactions are checked, T+3
  std::vector<packItem> Replayed;
  std::vector<blockchain::TX> Live;
  std::vector<blockchain::TX> Prior;

  BROVA_RECORD(packIn, "service.packIn",
               BROVA_FIELD(Rows, "rows"),
               BROVA_FIELD(Staged, "staged"),
               BROVA_FIELD(Target, "target"),
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(Replayed, "replayed", brova::kOmitEmpty),
               BROVA_FIELD(Live, "live", brova::kOmitEmpty),
               BROVA_FIELD(Prior, "prior", brova::kOmitEmpty));
};

// The choice (the answer of "PackCore").
struct packOut {
  std::vector<blockchain::Node> Rows;
  std::vector<packItem> Pick;

  BROVA_RECORD(packOut, "service.packOut",
               BROVA_FIELD(Rows, "rows"),
               BROVA_FIELD(Pick, "pick"));
};

// The organization packed for label T+2, as a payload (rows, attributes, transactions, names,
// replay references and hist set; nothing else), or the kept-record replay's chunk as it
// came (replayChunkPayload). None without a tip. `ahead` holds the transactions of this
// node's own organization of label T+1: they, and those of the committed payloads of that
// label, are on their way into the block after the unlanded one and are not packed again
// (they stay in the pool).
std::optional<blockchain::Payload> packOrganize(PayloadLayer& s, const blockchain::BlockPtr& tip,
                                                const std::vector<blockchain::TX>& ahead = {});
packOut packCore(PayloadLayer& s, const packIn& in);
// The indexes of the admitted candidates (see the source for the counting).
std::vector<size_t> admitTXsLocal(PayloadLayer& s, const std::vector<blockchain::TX>& prior,
                                  const std::vector<blockchain::TX>& taken, uint32_t h,
                                  size_t entries, const std::vector<blockchain::TX>& candidates,
                                  size_t bytes);
// The payload that is to land in the block after the tip; null when none is known.
std::shared_ptr<blockchain::Payload> unlandedPayload(PayloadLayer& s, const blockchain::BlockPtr& tip);
bool rowUnlanded(PayloadLayer& s, const blockchain::BlockPtr& tip, const std::string& id);

// A transaction with its replay position.
struct replayItem {
  blockchain::TX tx;
  blockchain::ReplayPos pos;
};
struct ReplayChecks {
  std::function<bool(const replayItem&)> skip;  // absent: no
  std::function<bool(const std::vector<replayItem>& taken, const replayItem&)> ok;  // absent: yes
  std::function<bool(const replayItem&)> fit;   // absent: yes
};
// The taken items, and the source height of the last name transaction taken (0 for none).
std::pair<std::vector<replayItem>, uint32_t> replayPrefix(const std::vector<replayItem>& items,
                                                          const ReplayChecks& checks);
// The name transactions without the registrations several requesters claim at the label.
std::vector<blockchain::TX> uncontested(PayloadLayer& s, const std::vector<blockchain::TX>& names,
                                        uint32_t label);

}  // namespace service
