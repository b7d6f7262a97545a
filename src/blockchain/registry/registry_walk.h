// Walks over the whole node registry: every row, rows by registration height, the count of
// DIDs, and the lists of full nodes' seed hosts and IPs. They read leaf after leaf, so their
// results come leaf by leaf, not in a global order, unless they sort.
//
// Thread safety: may be called from any task. Each leaf is read in one read transaction, so a
// walk that runs beside the chain's writers sees every leaf consistent but not all leaves at
// one height.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

// Calls fn with every DID's latest row, leaf by leaf and inside a leaf by registration height,
// then DID. A leaf that cannot be opened, a row that does not decode and fn's error stop the
// walk with that error.
brova::Error pkForEachLocal(const std::function<brova::Error(const Node& row)>& fn);

// pkForEachLocal for callers to whom the order of the rows is no matter: the leaves open now
// first, then the others in the reverse of pkForEachLocal's order, so that the leaves a
// fixed-order walk reads first are the ones this walk leaves open. Where the open-file limit
// keeps fewer leaves open than there are, two fixed-order walks one after the other open
// every leaf twice.
brova::Error pkForEachLocalAnyOrder(const std::function<brova::Error(const Node& row)>& fn);

// Calls fn with the latest row and the noted clock-block height of every DID registered from
// `from` to `to`, both included; errors stop the walk as in pkForEachLocal.
brova::Error pkRangeLocal(uint32_t from, uint32_t to,
                          const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn);

// pkRangeLocal over the rows whose stored form (the row's JSON) holds `needle`: the others are
// passed over before they are decoded, their names and clock-block note unread. An empty
// needle passes every row. The leaves open now come first, in no fixed order: where the
// open-file limit keeps fewer leaves open than there are, a walk in one fixed order closes
// every leaf before it comes round again.
brova::Error pkRangeHolding(uint32_t from, uint32_t to, std::string_view needle,
                            const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn);

// The public form of pkRangeLocal: fails at once with errNoLocalPKDB ("a DB-less client has
// no local PKDB") on a node without a chain database.
brova::Error PKRange(uint32_t from, uint32_t to,
                     const std::function<brova::Error(const Node& row, uint32_t last_cb)>& fn);

// The number of registered DIDs; errNoLocalPKDB on a DB-less node.
brova::Result<uint64_t> pkCount();

// The seed host of a row: its domain in lower case when it has one, else the host of its
// host:port address, else the whole address; "" for no row.
std::string SeedOf(const Node* row);

// The distinct seed hosts of the full rows, ascending. Leaves and rows that cannot be read are
// skipped. DB-less: the named call "FullSeeds".
std::vector<std::string> FullSeeds(BlockChain& bc);
std::vector<std::string> fullSeedsLocal();

// The distinct IPs of the full rows whose address is an IP with a port, ascending. DB-less:
// none.
std::vector<std::string> FullIPs();

}  // namespace blockchain
