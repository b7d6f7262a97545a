// Column entries and connector draws: the text form of a column entry ("ID@host:port|h",
// "ID@[v6]:port|h", "ID|h"), the size limit of a column, and the operations the committer,
// the verifiers, the rotation and the listings apply to columns: stamping, the registration
// fill and its group check, the agentic fill from idle full servers, the oracle check and
// draw, the listing of a node's connectors and the order of trying them.
//
// Thread safety: computations over registry rows and the chain's draw; no state of their
// own, no locks of their own. Callable from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "blockchain/rules/population.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// One listed connector: its DID, its dial address as the registry gives it, and the height
// at which it entered the column (0 when the entry has none).
struct Connector {
  std::string id;
  std::string addr;
  uint32_t h = 0;
};

// The row's column entries; none for an absent column.
const std::vector<std::string>& columnOf(const blockchain::Node& row);

using blockchain::kClientColumnLimit;

// The entry height: the decimal after the last "|"; none without one or when it is not an
// unsigned 32-bit number.
std::optional<uint32_t> colEntryHeight(std::string_view entry);
// The ID of every entry, same length and order ("" for an unreadable one).
std::vector<std::string> colIDs(const std::vector<std::string>& column);
// The column limit of a full server's row at height h (the star cell of the IP band).
uint32_t fullColumnLimit(PeersLayer& s, uint32_t h);
// fullColumnLimit for a full server's row, else kClientColumnLimit.
uint32_t columnLimit(PeersLayer& s, bool full, uint32_t h);

// The column in entry form, same length and order: a connector already in `existing` keeps
// its entry height, a new one takes newH; host and full flag are the connector's row as of
// baseH (no readable row: no host, not full). Never fails.
std::vector<std::string> stampColumn(PeersLayer& s, bool ownerFull, const blockchain::Node* existing,
                                     const std::vector<std::string>& column, uint32_t newH,
                                     uint32_t baseH);
// The registration items of each node of the payload at height h, as a group: one address,
// domain and persona, no more connectors than a star cell holds, and against the node's row
// as of h − 1 the same address and domain and no connector dropped. The first violation.
brova::Error regGroupCheck(PeersLayer& s, const blockchain::Payload& p, uint32_t h);
// The IDs of the existing column, then the carried ones not yet in it, cut to `limit` when
// limit > 0; grew when the list has more IDs than the existing column gave.
std::pair<std::vector<std::string>, bool> regFill(const blockchain::Node* existing,
                                                  const std::vector<std::string>& carried,
                                                  int limit);
// The column topped up to `limit` with the idle IDs not yet in it, in their order; unchanged
// when limit <= 0 or the column is full already.
std::vector<std::string> agenticFill(const std::vector<std::string>& column, int limit,
                                     const std::vector<std::string>& idle);
// The full servers of the local registry with an address, other than `owner`, not excluded
// and in no row of the current worker queue, ascending; none on a node without a database.
std::vector<std::string> idleFullServers(PeersLayer& s, const std::set<std::string>& exclude,
                                         const std::string& owner);
// No error when every connector the candidate adds to `existing` is the oracle's draw for
// it at one of the heights target down to target − 5 (not below 0), each drawn with the
// connectors kept and matched before it excluded.
brova::Error connectorsByOracle(PeersLayer& s, const blockchain::Node* existing,
                                const blockchain::Node& candidate, uint32_t target);
// The oracle's next connector for `centre` at h, the column's IDs excluded; the pick's error
// as it is, and a failed draw when the pick yields no row.
brova::Result<blockchain::Node> drawConnector(PeersLayer& s, const std::string& centre,
                                              const std::vector<std::string>& column, uint32_t h);
// The connectors of the node's current row that have a dial address, in column order; none
// for an unknown node or a failed read.
std::vector<Connector> connectorsOf(PeersLayer& s, const std::string& did);
// The order to try connectors in: higher entry height first, equal heights by ID ascending.
std::vector<size_t> youngestFirst(const std::vector<Connector>& list);

}  // namespace service
