// Draws over the node registry: every choice of nodes the chain makes (the worker-queue rows,
// the candidate connectors of a star cell) is a set of registered DIDs computed from a seed by
// walking the registry's leaves in an order the seed fixes. Nodes with the same registry reach
// the same set without exchanging a message; a node without a chain database asks a connector.
//
// Only DIDs registered at least ten heights below the draw's height can be drawn, so a draw
// never depends on the registry's latest changes, which nodes may not have applied alike yet.
//
// Thread safety: draws may be made from any task at once; they read leaves in read
// transactions and share only the draw cache (registries.h), which guards itself. A
// LeafWalker belongs to the one draw that made it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/registries.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "kv/db.h"

namespace blockchain {


// Draws see only DIDs registered at or below h − kDrawLag (0 below that).
inline constexpr uint32_t kDrawLag = 10;
// The star cell of a client centre.
inline constexpr int kClientStar = 5;

// The DIDs of a leaf's bucket ("tag" or "full") registered at or below h, in key order
// (registration height, then DID); kLatestHeight gives every key.
brova::Result<DIDList> leafPrefix(kv::DB& leaf, std::string_view bucket, uint32_t h);

// One walk over the leaves for any number of queries. It remembers which leaf files exist and
// the candidate lists of the leaves it read, so the many queries of one draw mostly reuse
// them; what it keeps grows with the files that exist, not with every possible leaf, since a
// draw is made for every block. Belongs to one draw: not for sharing between tasks.
class LeafWalker {
 public:
  LeafWalker(std::string_view bucket, uint32_t base);
  LeafWalker(const LeafWalker&) = delete;
  LeafWalker& operator=(const LeafWalker&) = delete;

  // The DID the query lands on: the first non-empty leaf from the query's starting leaf,
  // and in it the entry the query picks; the genesis DID when every leaf is empty. A leaf
  // that cannot be opened or read ends the walk with its error.
  brova::Result<std::string> Answer(ByteView query);

 private:
  // The list of the existing leaf leaves_[at], read on first use.
  brova::Result<const DIDList*> ListAt(size_t at);

  std::string bucket_;
  uint32_t base_;
  std::string root_;
  std::vector<LeafIndex> leaves_;              // the existing leaf files, by d then f
  std::vector<uint32_t> dirStart_;             // folder d: leaves_[dirStart_[d], dirStart_[d + 1])
  std::vector<std::optional<DIDList>> lists_;  // per existing leaf, as in leaves_
  std::vector<std::shared_ptr<kv::DB>> open_;  // kept open for the walk
};

// The size of the set a draw aims for: 23 or 31 for the worker queue (the centre and 22 or
// 30 tavors), the star-cell band for a full centre, 5 for a client centre. Any usage other
// than the two star cells sizes as the worker queue.
int roSetSize(uint32_t h, ROUsage usage);

// The uncached draw. Star-cell usages are seeded by the block hash at h (at least 4 bytes:
// "no block hash at H_%d for a star-cell question"), the worker queue by h + 1. The set
// keeps the order of first appearance and may be smaller than its size.
brova::Result<DIDList> roSetLocal(uint32_t h, ROUsage usage, ByteView block_hash);

// The cached local draw; star-cell usages need the local block at h ("no block H_%d for a
// star-cell question"). A draw is cached only while the block store's top is at least
// h − kDrawLag, so that a draw is never kept from a registry that has not reached it yet.
brova::Result<DIDList> chooseNewNodeLocal(BlockChain& bc, uint32_t h, ROUsage usage);

// chooseNewNodeLocal with a database; the named call "ChooseNewNode" without one.
brova::Result<DIDList> ChooseNewNode(BlockChain& bc, uint32_t h, ROUsage usage);

// Any registered DID, full or not, registered at or below h − kDrawLag, picked by the query
// (the genesis DID when there is none). "a client keeps no ROPKDB" without a database.
brova::Result<std::string> RandomExistingDID(BlockChain& bc, uint32_t h, ByteView query);

// Deletes the obsolete draw index data/ro.db; true when there was one.
bool removeROdb();

}  // namespace blockchain
