// The registry rows of one block's application: each DID's row as it stood before the block
// (as of h - 1) and the version stored at exactly h, each read once; and the block's row
// writes, committed in one write transaction per leaf, with the change step of every written
// row (the IP and name indexes, then the listener) run once the leaves are written, the
// indexes in one transaction each.
//
// A block of a hundred rows thus costs one durable commit per leaf it touches and one per
// index, instead of three per row; and the centres mirror and the row application share one
// read of each row.
//
// Thread safety: a BlockRows belongs to the task that applies the block, which holds the
// chain's writeMu; it is not shared. Prefetch reads and Commit writes leaves in parallel on
// the registry's kept tasks (leaf_tasks.h), each leaf by one task, and both return when those
// tasks are done with them. The decoded rows that reads share across blocks (block_rows.cc)
// are guarded by their own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registry_leaf.h"
#include "brova/base/error.h"
#include "kv/tx.h"

namespace blockchain {

class BlockRows {
 public:
  explicit BlockRows(uint32_t h) : h_(h) {}
  BlockRows(const BlockRows&) = delete;
  BlockRows& operator=(const BlockRows&) = delete;

  uint32_t Height() const { return h_; }

  // The DID's row as of h - 1 (null: none, or a read that failed). Read on first ask, in one
  // read transaction of the leaf together with the version at h, then kept.
  const Node* Before(std::string_view did);
  // The version at exactly h as the queued writes leave it: the last one queued, else one an
  // earlier run of the block stored; null when there is none.
  const Node* At(std::string_view did);
  // Reads the rows of those DIDs not read yet, several leaves at once and each leaf's DIDs in
  // one read transaction of it; Before and At then answer from what was read.
  void Prefetch(const std::vector<std::string>& dids);

  // Queues the first version of a new DID at its RegHeight; the write does nothing when the
  // DID has a row by then (as pkInsert). A DID without a row takes it as At(did). Returns the
  // write's index.
  size_t Insert(Node row);
  // Queues a new version of the DID at h, keeping its first version's registration height (as
  // pkUpdate); it becomes At(did). Returns the write's index.
  size_t Update(Node row);

  // What became of each queued write, by index.
  struct Outcome {
    bool written = false;  // the store holds the write (an insert of a known DID writes nothing)
    brova::Error err;      // errLeafNotFound for an update of a DID without a row, or the
                           // leaf's store error (then every write of that leaf failed)
  };

  // Writes the queued rows, one write transaction per leaf, the leaves in parallel; then, in
  // the order the writes were queued, runs the change step of every written row: the IP and
  // name indexes (one transaction each; a failure is logged and the per-row update tried
  // instead), then the listener's OnRowChanged. Queued writes are cleared.
  std::vector<Outcome> Commit(BlockChain& bc);

 private:
  // Rows shared with the decoded rows that reads keep (block_rows.cc): never changed.
  struct Read {
    std::shared_ptr<const Node> before;
    std::shared_ptr<const Node> at;
  };
  struct Write {
    bool insert = false;
    Node row;  // ID canonical
    LeafIndex leaf;
  };

  // The rows of one canonical DID, read from its leaf.
  Read ReadRows(const std::string& did) const;
  // The rows of canonical DIDs of one leaf into out[0..], in one read transaction of it; a
  // DID whose read fails has no rows.
  void ReadLeaf(LeafIndex leaf, const std::vector<const std::string*>& dids, Read* out) const;
  // The rows of one canonical DID inside a read transaction of its leaf.
  Read ReadIn(kv::Tx& tx, const std::string& did) const;
  Read& Load(std::string_view did);

  uint32_t h_;
  // Looked up by DID text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Read, TextHash, std::equal_to<>> reads_;
  std::vector<Write> writes_;
};

}  // namespace blockchain
