#include "blockchain/chain/chain_append.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/block_rows.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/population.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/base/record.h"
#include "kv/kv.h"
#include "kv/sync_group.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// Whether the registry's row `stored` already is what storing `row` would make of it. The
// registry keeps the first version's registration height and takes names from their own
// events, so neither counts.
bool SameRow(const Node& stored, Node row) {
  row.ID = RegistryDID(row.ID);
  row.RegHeight = stored.RegHeight;
  row.Names = stored.Names;
  row.NamesHeight = stored.NamesHeight;
  return brova::Equal(stored, row);
}

}  // namespace

namespace {

void Step(BlockChain& bc, std::string_view step) {
  if (bc.groupStep) bc.groupStep(step);
}

// The append under the write lock; `grouped` lets the state commits join the open group.
bool AppendLocked(BlockChain& bc, BlockPtr block, bool grouped) {
  const uint32_t h = block->Head().Height;
  if (BlockPtr tip = GetLatest(bc)) {
    const uint32_t tip_h = tip->Head().Height;
    if (h != tip_h + 1 || block->Head().PrevHash != BlockHash(*tip)) {
      brova::log::Lvlf5("Append_Block: H_%d not on latest H_%d", h, tip_h);
      return false;
    }
  } else if (h != 0) {
    return false;
  }

  const Bytes bytes = BlockToBytes(block.get());
  if (bytes.empty()) brova::log::Fatalf("Append_Block: H_%d does not encode", h);
  if (brova::Error err = blockPut(bc, h, bytes)) {
    brova::log::Fatalf("Append_Block: storing H_%d: %v", h, err);
  }
  if (grouped) {
    Step(bc, "stored");
    if (bc.group == nullptr) bc.group = std::make_shared<kv::SyncGroup>();
  }
  {
    std::optional<kv::SyncGroup::Scope> scope;
    if (grouped) scope.emplace(*bc.group);
    applyBlockState(bc, *block);
    recountFull(bc, h);
  }
  if (grouped) Step(bc, "applied");

  UpdateLatest(bc, block);
  bc.listener.OnAppended(block);
  if (grouped && ++bc.groupBlocks >= kGroupBlocks) closeGroup(bc);
  return true;
}

}  // namespace

bool Append_Block(BlockChain& bc, BlockPtr block) {
  if (NoDB.load()) brova::log::Fatalf("%v", errClientWrite());
  if (block == nullptr) return false;
  std::lock_guard write(bc.writeMu);
  closeGroup(bc);
  return AppendLocked(bc, std::move(block), false);
}

bool Append_Grouped(BlockChain& bc, BlockPtr block) {
  if (NoDB.load()) brova::log::Fatalf("%v", errClientWrite());
  if (block == nullptr) return false;
  std::lock_guard write(bc.writeMu);
  return AppendLocked(bc, std::move(block), true);
}

void CloseGroup(BlockChain& bc) {
  std::lock_guard write(bc.writeMu);
  closeGroup(bc);
}

void closeGroup(BlockChain& bc) {
  if (bc.group == nullptr) return;
  Step(bc, "flush");
  if (brova::Error err = bc.group->Flush()) {
    // The blocks are stored durably and the start-up load derives their state again.
    brova::log::Errorf("Append_Block: syncing the state of %d grouped blocks: %v",
                       bc.groupBlocks, err);
  }
  bc.group.reset();
  bc.groupBlocks = 0;
}

void applyBlockState(BlockChain& bc, const Block& block) {
  applyPK(bc, block);
  walletSync(bc, block.Head().Height, &block);
  namesApply(bc, block);
}

void applyPK(BlockChain& bc, const Block& block) {
  if (NoDB.load() || block.Payload == nullptr) return;
  const Payload& payload = *block.Payload;
  const uint32_t h = block.Head().Height;

  // One read of each row, shared by the mirror and the rows below; one commit per leaf.
  BlockRows rows(h);
  const std::optional<std::map<std::string, std::vector<std::string>>> centres =
      centersMirror(bc, &payload, h, rows);
  std::set<std::string, std::less<>> row_ids;
  for (const Node& row : payload.Nodes) {
    if (!row.ID.empty()) row_ids.insert(row.ID);
  }

  // What each write is, to report its outcome as the row-by-row writers did.
  enum class Kind { kInsert, kRow, kMirror };
  struct Queued {
    Kind kind;
    std::string id;  // as the payload wrote it
    size_t write;
  };
  std::vector<Queued> queued;
  // The rows of the payload that apply (written or already so), for the pool and the index.
  std::vector<std::pair<std::string, std::optional<size_t>>> applied;
  // Whether the registry already reads `row` at h: a replay meets the versions that the first
  // run of the same block wrote.
  const auto already = [&](const Node& row) {
    const Node* now = rows.At(row.ID);
    if (now == nullptr) now = rows.Before(row.ID);
    return now != nullptr && SameRow(*now, row);
  };

  for (size_t i = 0; i < payload.Nodes.size(); ++i) {
    if (payload.Nodes[i].ID.empty()) continue;
    Node row = payload.Nodes[i];
    if (centres) {
      auto it = centres->find(row.ID);
      row.Centers = it != centres->end() ? it->second : std::vector<std::string>{};
    }
    const Attr attr = AttrOf(&payload, static_cast<int64_t>(i));
    // The DID's current row: what an earlier row of this payload wrote, else its row before
    // the block, so that several registration rows of one DID merge into one column.
    const Node* existing = rows.At(row.ID);
    if (existing == nullptr) existing = rows.Before(row.ID);
    if (existing == nullptr) {
      if (attr != Attr::REGISTRATION) {
        brova::log::Lvlf5("applyPK H_%d: %s %s, but not in PKDB — skipped", h,
                          utils::Short(row.ID), AttrString(attr));
        continue;
      }
      row.RegHeight = h;
      const std::string id = row.ID;
      const size_t w = rows.Insert(std::move(row));
      queued.push_back(Queued{Kind::kInsert, id, w});
      applied.emplace_back(id, w);
      continue;
    }
    if (attr == Attr::REGISTRATION) {
      // Fills checked against different parents (rival blocks, a payload packed before its
      // parent landed) may together name more connectors than a star cell holds; a column
      // past its cap could never be updated again, so the merge stops growing at the cap.
      static const std::vector<std::string> kNone;
      row.Connectors = mergeCols(row.ID, existing->Connectors.value_or(kNone),
                                 row.Connectors.value_or(kNone),
                                 ColumnCap(bc, existing->IsFull, h));
    }
    const std::string id = row.ID;
    if (already(row)) {
      applied.emplace_back(id, std::nullopt);
      continue;
    }
    const size_t w = rows.Update(std::move(row));
    queued.push_back(Queued{Kind::kRow, id, w});
    applied.emplace_back(id, w);
  }

  if (centres) {
    for (const auto& [did, list] : *centres) {
      if (row_ids.contains(did)) continue;
      const Node* before = rows.Before(did);
      if (before == nullptr || before->Centers == list) continue;
      Node row = *before;
      row.Centers = list;
      if (already(row)) continue;
      queued.push_back(Queued{Kind::kMirror, did, rows.Update(std::move(row))});
    }
  }

  const std::vector<BlockRows::Outcome> outcomes = rows.Commit(bc);
  std::vector<bool> failed(outcomes.size(), false);
  for (const Queued& q : queued) {
    const brova::Error& err = outcomes[q.write].err;
    if (!err) continue;
    failed[q.write] = true;
    if (q.kind == Kind::kInsert) {
      brova::log::Fatalf("applyPK H_%d: inserting %s: %v", h, utils::Short(q.id), err);
    }
    if (!err.Is(errLeafNotFound())) {
      brova::log::Fatalf("updateNode %s at H_%d: %v", utils::Short(RegistryDID(q.id)), h, err);
    }
    const std::string text = brova::Sprintf("updateNode: %s not in PKDB", utils::Short(RegistryDID(q.id)));
    brova::log::Lvl5{text};
    const brova::Error wrapped = brova::Error::Wrap(text, err);
    if (q.kind == Kind::kRow) {
      brova::log::Lvlf5("applyPK error: %v", wrapped);
    } else {
      brova::log::Lvlf5("applyPK: mirror %s: %v", utils::Short(q.id), wrapped);
    }
  }
  for (const auto& [id, w] : applied) {
    if (w && failed[*w]) continue;
    bc.nodeManager->Remove(id);
    AddressDBInsert(RegistryDID(id));
  }
}

void AtTip(BlockChain& bc, const std::function<void(const BlockPtr& tip)>& fn) {
  std::lock_guard write(bc.writeMu);
  fn(GetLatest(bc));
}

bool IsWriting(const BlockChain& bc) { return bc.writing.load(); }

bool MB_In(const std::vector<BlockPtr>& list, const Block& block) {
  const common::Hash want = BlockHash(block);
  for (const BlockPtr& b : list) {
    if (b != nullptr && BlockHash(*b) == want) return true;
  }
  return false;
}

bool CB_In(const std::vector<std::shared_ptr<ClockBlock>>& list, const ClockBlock& cb) {
  const brova::Result<common::Hash> want = BlockHash(cb);
  if (!want) return false;
  for (const std::shared_ptr<ClockBlock>& c : list) {
    if (c == nullptr) continue;
    const brova::Result<common::Hash> h = BlockHash(*c);
    if (h && *h == *want) return true;
  }
  return false;
}

}  // namespace blockchain
