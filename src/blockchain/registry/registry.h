// The node registry: every DID's row as a history of versions, so that any part of the system
// can read a row as it stood at any height. Rows live in the leaves of registry_leaf.h; a
// leaf also holds the DIDs' name events, the registration indexes "tag" and "full", the
// height of each DID's latest clock block and the ledger's wallet history.
//
// Every successful change of a row updates the IP and name indexes and then calls the
// handle's listener (OnRowChanged). On a DB-less node (NoDB) there are no leaves: the public reads
// become named calls to a connector and the writers fail with errLocalKernel.
//
// DIDs given to these functions are brought to their canonical text (RegistryDID) first.
//
// Thread safety: reads may be called from any task; each is one read transaction of the
// DID's leaf (getPKByIdLocal also takes the read side of the handle's writePKMutex). The
// row writers (pkInsert, pkUpdate, updateNode, pkNames, pkCutRange, pkRemove) are called by
// the chain handle's appends and removals under its writeMu, one write transaction per
// operation; their change step (the indexes, then the listener) runs after the transaction,
// still on the writing task. PKNoteCB comes from message handlers on any task and writes
// through the store's batched writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "brova/base/error.h"
#include "kv/cursor.h"
#include "kv/tx.h"

namespace blockchain {

// A row as read: null when the DID has no row at the height asked.
using NodePtr = std::shared_ptr<Node>;

// ---- Reads inside a transaction of the DID's leaf ----

// One stored version: its value (BE32 registration height, then the row's JSON) and the
// height it is valid from.
struct RowVersion {
  std::string value;
  uint32_t height = 0;
};

// The greatest version of the DID at or below h; kLatestHeight reads the latest.
brova::Result<std::optional<RowVersion>> rowAt(kv::Tx& tx, std::string_view did, uint32_t h);

// A stored version seen in place: key and value stay valid inside the transaction.
struct VersionView {
  std::string_view key;
  std::string_view value;
  uint32_t height = 0;
};
// The entry's version when its key is one of the DID's ("rowv" key: DID, 0x00, BE32 height).
std::optional<VersionView> versionOf(const std::optional<kv::Cursor::Entry>& e, std::string_view did);
// rowAt in place, on a cursor of the leaf's "rowv" bucket, which is left on the version found
// (its Prev is the entry before).
brova::Result<std::optional<VersionView>> versionAt(kv::Cursor& c, std::string_view did, uint32_t h);

// The height of the DID's latest version and the first 4 bytes of its value (fewer when the
// value is shorter), without copying the rest.
struct LatestVersion {
  uint32_t height = 0;
  std::string reg;
};
brova::Result<std::optional<LatestVersion>> latestIn(kv::Tx& tx, std::string_view did);

// The names the DID held as of h, each once as "name|height of its latest addition", in the
// order of their first addition (a name given up and taken again keeps its first place), and
// the height of the last name event at or below h (0: none).
struct NamesAsOf {
  std::vector<std::string> names;
  uint32_t height = 0;
};
brova::Result<NamesAsOf> namesAt(kv::Tx& tx, std::string_view did, uint32_t h);

// The row of a stored version, with its names as of h from the name events.
brova::Result<Node> rowNode(kv::Tx& tx, std::string_view did, std::string_view value, uint32_t h);

// The DID's noted clock-block height: the "lastcb" value when it is exactly 4 bytes, else 0.
uint32_t lastCBIn(kv::Tx& tx, std::string_view did);

// ---- Public reads ----

// The latest row; no row (and no error) for an unknown DID.
brova::Result<NodePtr> GetPKById(BlockChain& bc, std::string_view did);
brova::Result<NodePtr> pkGet(BlockChain& bc, std::string_view did);
// The row as it stood at height h.
brova::Result<NodePtr> PKAsOf(BlockChain& bc, std::string_view did, uint32_t h);
brova::Result<NodePtr> pkAsOf(BlockChain& bc, std::string_view did, uint32_t h);
brova::Result<NodePtr> pkAsOfLocal(std::string_view did, uint32_t h);
// The latest row read under the registry's read lock (the handle's writePKMutex); local only.
brova::Result<NodePtr> getPKByIdLocal(BlockChain& bc, std::string_view did);

struct RegHeight {
  uint32_t reg = 0;
  bool found = false;
};
// The DID's registration height; found = false for a DID without a row.
brova::Result<RegHeight> pkRegHeight(BlockChain& bc, std::string_view did);
brova::Result<RegHeight> pkRegHeightLocal(std::string_view did);
// The same inside a transaction of the canonical DID's leaf.
brova::Result<RegHeight> regHeightIn(kv::Tx& tx, std::string_view id);

// The height of the DID's latest noted clock block; 0 when none or unknown.
uint32_t PKLastCB(BlockChain& bc, std::string_view did);
uint32_t pkLastCBLocal(std::string_view did);

// The DID's leaf coordinates.
LeafIndex PK_Index(std::string_view did);

// ---- Writes (local only) ----

// The halves of pkInsert and pkUpdate that run inside a write transaction of the DID's leaf,
// for callers that write several rows in one transaction; the row has its canonical DID.
// insertIn answers whether it inserted (false: the DID has a version). updateIn writes the
// row as the version at h with the first version's registration height, which it sets in
// `row` (so the row is then the version written); errLeafNotFound without a first version.
// An error leaves nothing written. Neither runs the change step.
brova::Result<bool> insertIn(kv::Tx& tx, const Node& stored);
brova::Error updateIn(kv::Tx& tx, Node& row, uint32_t h);

// Stores a new DID's first version at its RegHeight; nothing when the DID has a row.
brova::Error pkInsert(BlockChain& bc, const Node& row);
// Stores a new version at h, keeping the first version's registration height whatever the
// row carries; errLeafNotFound for a DID without a row. A version at h is replaced.
brova::Error pkUpdate(BlockChain& bc, const Node& row, uint32_t h);
// pkUpdate for the chain handle: a DID without a row is the error "updateNode: %s not in
// PKDB" (logged), any other storage error stops the process.
brova::Error updateNode(BlockChain& bc, const Node& row, uint32_t h);
brova::Error UpdateNode(BlockChain& bc, const Node& row, uint32_t h);
// Records that the DID took (added) or gave up a name at h.
brova::Error pkNames(BlockChain& bc, std::string_view did, std::string_view name, uint32_t h,
                     bool added);
// Deletes the DID's versions and name events from `from` to `to`, both included; a DID left
// without versions is removed (pkRemove).
brova::Error pkCutRange(BlockChain& bc, std::string_view did, uint32_t from, uint32_t to);
// Deletes everything of the DID in its leaf, and the leaf itself when it was its last DID.
brova::Error pkRemove(BlockChain& bc, std::string_view did);
// Notes h as the height of the DID's latest clock block; writes only when it changed and the
// DID has a row. Failures are ignored.
void PKNoteCB(std::string_view did, uint32_t h);

// The connectors of a DID that registers again: the existing entries not naming the owner,
// then the incoming ones naming neither the owner nor a DID already listed, while the column
// holds fewer than `cap` (0: no cap). The cap only stops growth: existing entries all stay.
std::vector<std::string> mergeCols(std::string_view owner, const std::vector<std::string>& existing,
                                   const std::vector<std::string>& incoming, size_t cap = 0);

// The pending rows' check (NodeManager::AppendWithCheck) against the DID's latest registry
// row: the local row under the registry's read lock, or on a DB-less node a connector's.
brova::Result<bool> AppendNodeWithCheck(BlockChain& bc, Node row);

// When the leaf has a "walleth" bucket (the ledger's wallet history), deletes every key of it
// that starts with the DID's bytes and 0x00; the first failing delete ends it with its error.
// No bucket: nothing to do. pkRemove calls it inside its write transaction.
brova::Error walletDelAll(kv::Tx& tx, std::string_view did);

// The change step after a row changed: the IP and name indexes, then the listener's
// OnRowChanged.
void rowChanged(BlockChain& bc, const std::string& did);

}  // namespace blockchain
