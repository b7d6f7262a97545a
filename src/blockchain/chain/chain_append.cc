#include "blockchain/chain/chain_append.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/address_lookup.h"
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

// A DID's row as of h - 1, and the version stored at exactly h when there is one (an
// earlier run of the same block wrote it), read in one transaction of the DID's leaf.
struct RowsAround {
  NodePtr before;
  NodePtr at;  // null when no version is stored at h
};

RowsAround ReadAround(std::string_view did, uint32_t h) {
  RowsAround out;
  const std::string id = RegistryDID(did);
  brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(pkIndex(id), false, 0);
  if (!db || *db == nullptr) return out;
  const auto read = [&](kv::Tx& tx, uint32_t height, NodePtr& into) -> brova::Error {
    brova::Result<std::optional<RowVersion>> v = rowAt(tx, id, height);
    if (!v) return v.error();
    if (!*v) return {};
    brova::Result<Node> row = rowNode(tx, id, (*v)->value, height);
    if (!row) return row.error();
    into = std::make_shared<Node>(std::move(*row));
    return {};
  };
  brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
    brova::Result<std::optional<RowVersion>> v = rowAt(tx, id, h);
    if (!v) return v.error();
    if (*v && (*v)->height == h) {
      if (brova::Error e = read(tx, h, out.at)) return e;
      return h == 0 ? brova::Error() : read(tx, h - 1, out.before);
    }
    // Nothing at h: the version below it is the row before h.
    if (h == 0 || !*v) return {};
    brova::Result<Node> row = rowNode(tx, id, (*v)->value, h - 1);
    if (!row) return row.error();
    out.before = std::make_shared<Node>(std::move(*row));
    return {};
  });
  if (err) return {};  // a failed read counts as no row
  return out;
}

// Stores `row` as the DID's version at h, unless the registry already reads it so at h: a
// replay meets the versions that the first run of the same block wrote.
brova::Error PutVersion(BlockChain& bc, const Node& row, uint32_t h, const RowsAround& around) {
  const NodePtr& now = around.at != nullptr ? around.at : around.before;
  if (now != nullptr && SameRow(*now, row)) return {};
  return updateNode(bc, row, h);
}

}  // namespace

bool Append_Block(BlockChain& bc, BlockPtr block) {
  if (NoDB.load()) brova::log::Fatalf("%v", errClientWrite());
  if (block == nullptr) return false;
  std::lock_guard write(bc.writeMu);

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
  applyBlockState(bc, *block);
  recountFull(bc, h);

  UpdateLatest(bc, block);
  bc.listener.OnAppended(block);
  return true;
}

void applyBlockState(BlockChain& bc, const Block& block) {
  applyPK(bc, block);
  walletSync(bc, block.Head().Height);
  namesApply(bc, block);
}

void applyPK(BlockChain& bc, const Block& block) {
  if (NoDB.load() || block.Payload == nullptr) return;
  const Payload& payload = *block.Payload;
  const uint32_t h = block.Head().Height;

  const std::optional<std::map<std::string, std::vector<std::string>>> centres =
      centersMirror(bc, &payload, h);
  std::set<std::string, std::less<>> row_ids;
  for (const Node& row : payload.Nodes) {
    if (!row.ID.empty()) row_ids.insert(row.ID);
  }

  for (size_t i = 0; i < payload.Nodes.size(); ++i) {
    if (payload.Nodes[i].ID.empty()) continue;
    Node row = payload.Nodes[i];
    if (centres) {
      auto it = centres->find(row.ID);
      row.Centers = it != centres->end() ? it->second : std::vector<std::string>{};
    }
    const Attr attr = AttrOf(&payload, static_cast<int64_t>(i));
    const RowsAround around = ReadAround(row.ID, h);
    const NodePtr& existing = around.before;

    brova::Error err;
    if (existing == nullptr) {
      if (attr != Attr::REGISTRATION) {
        brova::log::Lvlf5("applyPK H_%d: %s %s, but not in PKDB — skipped", h,
                          utils::Short(row.ID), AttrString(attr));
        continue;
      }
      row.RegHeight = h;
      if (brova::Error ins = pkInsert(bc, row)) {
        brova::log::Fatalf("applyPK H_%d: inserting %s: %v", h, utils::Short(row.ID), ins);
      }
    } else {
      if (attr == Attr::REGISTRATION) {
        static const std::vector<std::string> kNone;
        row.Connectors = mergeCols(row.ID, existing->Connectors.value_or(kNone),
                                   row.Connectors.value_or(kNone));
      }
      err = PutVersion(bc, row, h, around);
    }
    if (err) {
      brova::log::Lvlf5("applyPK error: %v", err);
      continue;
    }
    bc.nodeManager->Remove(row.ID);
    AddressDBInsert(RegistryDID(row.ID));
  }

  if (!centres) return;
  for (const auto& [did, list] : *centres) {
    if (row_ids.contains(did)) continue;
    const RowsAround around = ReadAround(did, h);
    if (around.before == nullptr || around.before->Centers == list) continue;
    Node row = *around.before;
    row.Centers = list;
    if (brova::Error err = PutVersion(bc, row, h, around)) {
      brova::log::Lvlf5("applyPK: mirror %s: %v", utils::Short(did), err);
    }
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
