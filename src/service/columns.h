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
#include "brova/base/error.h"
#include "service/forward.h"

namespace service {

// One listed connector: its DID, its dial address as the registry gives it, and the height
// at which it entered the column (0 when the entry has none).
struct Connector {
  std::string id;
  std::string addr;
  uint32_t h = 0;
};

// The entry height: the decimal after the last "|"; none without one or when it is not an
// unsigned 32-bit number.
std::optional<uint32_t> colEntryHeight(std::string_view entry);
// The ID of every entry, same length and order ("" for an unreadable one).
std::vector<std::string> colIDs(const std::vector<std::string>& column);
// The column limit of a full server's row at height h (the star cell of the IP band).
uint32_t fullColumnLimit(Service& s, uint32_t h);

std::vector<std::string> stampColumn(Service& s, bool ownerFull, const blockchain::Node* existing,
                                     const std::vector<std::string>& column, uint32_t newH,
                                     uint32_t baseH);
brova::Error regGroupCheck(Service& s, const blockchain::Payload& p, uint32_t h);
std::pair<std::vector<std::string>, bool> regFill(const blockchain::Node* existing,
                                                  const std::vector<std::string>& carried,
                                                  int limit);
std::vector<std::string> agenticFill(const std::vector<std::string>& column, int limit,
                                     const std::vector<std::string>& idle);
std::vector<std::string> idleFullServers(Service& s, const std::set<std::string>& exclude,
                                         const std::string& owner);
brova::Error connectorsByOracle(Service& s, const blockchain::Node* existing,
                                const blockchain::Node& candidate, uint32_t target);
brova::Result<blockchain::Node> drawConnector(Service& s, const std::string& centre,
                                              const std::vector<std::string>& column, uint32_t h);
std::vector<Connector> connectorsOf(Service& s, const std::string& did);
std::vector<size_t> youngestFirst(const std::vector<Connector>& list);

}  // namespace service
