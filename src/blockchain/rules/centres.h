// Centres and their connectors. A node's column (its row's Connectors) names the full servers
// that hold sessions to it; the registry keeps the reverse view in each connector's Centers,
// with the address at which it reaches each centre. The mirror derives every Centers list a
// block changes from the block's rows; the connector pick is the oracle against which nodes
// draw and check column changes.
//
// Entries are texts: "DID|height" or "DID@host:port|height", an IPv6 host in brackets.
//
// Thread safety: the text helpers are pure. centersMirror reads the registry as of h - 1 and
// is called by the appending task under the chain's writeMu; ConnectorPick may be called from
// any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/block_rows.h"
#include "brova/base/error.h"

namespace blockchain {

// The ports written into Centers entries: the UDP port when both ends are full servers, the
// session port otherwise.
inline constexpr std::string_view kFullToFullPort = "17939";
inline constexpr std::string_view kSessionPort = "28633";
// A Centers entry lives this many heights per ServerStar at its own height.
inline constexpr uint32_t kCentreLifePerStar = 4320;

// "id|h" without a host (the port is then not used), else "id@host:port|h".
std::string FormatColEntry(std::string_view id, std::string_view host, std::string_view port,
                           uint32_t h);

// The height after the last "|", when it is a decimal unsigned 32-bit number.
std::optional<uint32_t> centerEntryHeight(std::string_view entry);

// The host of the row's address when it is an IP address; "" otherwise and for no row.
std::string ColHost(const Node* node);

// The entries of other DIDs, in order, then `entry`.
std::vector<std::string> UpsertCenter(const std::vector<std::string>& list, const std::string& entry);
// The entries whose DID is not `centre` (empty: no list).
std::vector<std::string> DropCenter(const std::vector<std::string>& list, std::string_view centre);
// The entries still live at the tip: tip ≤ height + ServerStar(height) × 4320, in 32-bit
// arithmetic as every node computes it. Entries without a height go.
std::vector<std::string> PruneCenters(BlockChain& bc, const std::vector<std::string>& list,
                                      uint32_t tip);
// The same rule with the star cell at each entry's height from `star_at`: a process without
// a chain store (a command-line view) prunes with the fallback star cell.
std::vector<std::string> PruneCentersBy(const std::vector<std::string>& list, uint32_t tip,
                                        const std::function<uint32_t(uint32_t)>& star_at);

// Every Centers list the block at h changes, computed against the registry as of h − 1: each
// row DID of the payload (its own new list, possibly empty), every DID a row newly names as a
// connector and every DID a row stops naming. No payload: nothing.
std::optional<std::map<std::string, std::vector<std::string>>> centersMirror(BlockChain& bc,
                                                                               const Payload* payload,
                                                                               uint32_t h);
// centersMirror reading the rows as of h - 1 through `rows`, which the block's application
// then reads again without another look at the store.
std::optional<std::map<std::string, std::vector<std::string>>> centersMirror(BlockChain& bc,
                                                                               const Payload* payload,
                                                                               uint32_t h,
                                                                               BlockRows& rows);

// A new connector for `centre` at h: the first DID of the centre's star-cell draw that is
// neither the centre nor taken, as its current registry row (the genesis node as a built-in
// row). DB-less: the named call "ConnectorPick"; an empty or undecodable answer is no row.
brova::Result<std::shared_ptr<Node>> ConnectorPick(BlockChain& bc, std::string_view centre,
                                                   uint32_t h, const std::set<std::string>& taken);
brova::Result<std::shared_ptr<Node>> connectorPickLocal(BlockChain& bc, std::string_view centre,
                                                        uint32_t h,
                                                        const std::set<std::string>& taken);

// The genesis node's row as the pick builds it: full, at its built-in address, registered at
// 0, an empty column.
Node GenesisPickRow();

}  // namespace blockchain
