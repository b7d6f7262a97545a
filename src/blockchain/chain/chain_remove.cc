/*
 * Takes blocks off the top of the chain and undoes what they left in the registry, the name
 * history, the wallets and the population counts. The capitalised removers and RollbackTo take the
 * write lock and hand over to lower-case forms that expect it held. A removal runs from
 * removeHeight through removeBlock to takeBlockOff, which writes a removal mark, deletes the
 * stored block, undoes its state and clears the mark; only then does removeBlock move the tip
 * down. At start-up finishPendingRemoval completes a removal whose mark is still there.
 */
#include "blockchain/chain/chain_remove.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/chain_removal_mark.h"
#include "blockchain/store/count_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "kv/kv.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// Sets `writing` for the life of one removal.
class WritingFlag {
 public:
  // The flag is a plain store and not a count, so two of these must not overlap: the inner one's
  // end would clear it for both. removeHeight makes one per height, so within a range the flag
  // drops between heights and is not yet set while OnPop runs.
  explicit WritingFlag(BlockChain& bc) : bc_(bc) { bc_.writing.store(true); }
  ~WritingFlag() { bc_.writing.store(false); }
  WritingFlag(const WritingFlag&) = delete;
  WritingFlag& operator=(const WritingFlag&) = delete;

 private:
  BlockChain& bc_;
};

[[noreturn]] void RefuseClientWrite() { brova::log::Fatalf("%v", errClientWrite()); }

brova::Error NotFound(uint32_t h) {
  brova::Error err = brova::Errorf("removeBlock:block.Height %d not found", h);
  brova::log::Lvlf5("%v", err);
  return err;
}

// Drops the DID from the address index once the registry has no row of it left.
void ForgetIfGone(std::string_view did) {
  // A failed read keeps the index entry: only a successful answer of no row counts as gone.
  brova::Result<NodePtr> row = pkAsOfLocal(did, kLatestHeight);
  if (row && *row == nullptr) AddressDBRemove(RegistryDID(did));
}

// Everything of a deleted block that lives outside the block store. A failed wallet removal
// changed nothing and stops here.
brova::Error UndoState(BlockChain& bc, const Block& block) {
  const uint32_t h = block.Head().Height;
  // Rows and names go before the wallet step, and the counts are cut last. Taking off H_7 cuts the
  // counts with 6; for height 0 the argument stays 0, as the unsigned h - 1 would wrap.
  undoPayload(bc, block);
  if (brova::Error err = walletRemove(bc, block)) return err;
  countCut(h == 0 ? 0 : h - 1);
  return {};
}

}  // namespace

std::string Remove_Height(BlockChain& bc, uint32_t h) {
  std::lock_guard write(bc.writeMu);
  return removeHeight(bc, h);
}

// An empty answer means no refusal, not that a block went. With the tip at H_10, 10 is removed, 9
// answers "not the top", and 11 answers empty with nothing done, as does any height without a tip
// or height 0 when it is the tip.
std::string removeHeight(BlockChain& bc, uint32_t h) {
  brova::log::Lvlf5("Remove_Height: %d", h);
  // What a group of synced appends left is made durable before any of it is taken off.
  closeGroup(bc);
  WritingFlag writing(bc);
  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr) return "";
  const uint32_t tip_h = tip->Head().Height;
  if (h == tip_h && h != 0) {
    if (NoDB.load()) RefuseClientWrite();
    if (brova::Error err = removeBlock(bc, *tip)) return err.Message();
    return "";
  }
  if (h < tip_h) {
    brova::log::Lvlf5("Remove_Height: H_%d under latest H_%d — refused (a hole)", h, tip_h);
    return "not the top";
  }
  return "";
}

brova::Error Remove_HeightS(BlockChain& bc, uint32_t from, uint32_t down) {
  std::lock_guard write(bc.writeMu);
  return removeHeightS(bc, from, down);
}

brova::Error removeHeightS(BlockChain& bc, uint32_t from, uint32_t down) {
  if (NoDB.load()) RefuseClientWrite();
  if (from < down) return {};
  // Raising down to 1 keeps the genesis block whatever the caller asks for.
  const uint32_t low = down < 1 ? 1 : down;
  // Heights above the tip hold no block of the chain: nothing to pop or remove there.
  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr) return {};
  // With the tip at H_10, a call for 15 down to 8 takes off 10, 9 and 8, in that order.
  if (from > tip->Head().Height) from = tip->Head().Height;
  if (from < low) return {};
  for (uint32_t h = from; h >= low; --h) {
    // The listener hears of the block before it is removed, while it can still be read from the
    // store.
    if (BlockPtr b = Read_Height(bc, h)) bc.listener.OnPop(b);
    const std::string answer = removeHeight(bc, h);
    // A failed removal leaves the tip in place: every lower height would be refused, and
    // OnPop must not hear of blocks that stay.
    if (!answer.empty()) return brova::Errorf("removeHeightS H_%d: %s", h, answer);
    if (h == low) break;
  }
  return {};
}

// Leaves heights 0 and 1. The lock is taken anew for each height, so other writers may get in
// between. Heights above the tip answer empty and are passed over; the first real failure ends the
// loop.
void Remove_But_1(BlockChain& bc, uint32_t h) {
  for (uint32_t at = h; at >= 2; --at) {
    if (!Remove_Height(bc, at).empty()) return;
  }
}

brova::Error removeBlock(BlockChain& bc, const Block& block) {
  closeGroup(bc);
  const uint32_t h = block.Head().Height;
  // On an error the tip is left as it was; it moves only once the block's state has been taken
  // back.
  if (brova::Error err = takeBlockOff(bc, block)) return err;
  brova::log::Lvlf5("removeBlock: Removed block_%s", ShortString(&block));
  if (BlockPtr below = Read_Height(bc, h == 0 ? 0 : h - 1)) {
    UpdateLatest(bc, below);
  } else {
    brova::log::Lvlf5("removeBlock: H_%d not on disk under the removed H_%d", h == 0 ? 0 : h - 1,
                      h);
  }
  return {};
}

// The order makes a stop at any point recoverable. If the process ends after the mark but before
// the delete, the next start finds the same bytes stored and deletes them; if it ends after the
// delete, it finds the height empty and has only the state left to undo.
brova::Error takeBlockOff(BlockChain& bc, const Block& block) {
  const uint32_t h = block.Head().Height;
  brova::Result<std::optional<Bytes>> stored = blockGet(bc, h);
  if (!stored) {
    brova::log::Lvlf5("removeBlock H_%d: %v", h, stored.error());
    return stored.error();
  }
  if (!*stored) return NotFound(h);

  Bytes mark = BlockToBytes(&block);
  // A block that does not encode is marked with the bytes read from the store, so the mark is not
  // empty on that account.
  if (mark.empty()) mark = **stored;
  if (brova::Error err = writeRemovalMark(mark)) {
    brova::log::Lvlf5("removeBlock H_%d: %v", h, err);
    return err;
  }
  brova::Result<bool> found = blockDel(bc, h);
  if (!found) {
    brova::log::Lvlf5("removeBlock H_%d: %v", h, found.error());
    // With the delete failed, no state has been touched, so the mark is dropped; left in place, it
    // would make the next start remove this block.
    clearRemovalMark();
    return found.error();
  }
  if (!*found) {
    clearRemovalMark();
    return NotFound(h);
  }
  if (brova::Error err = UndoState(bc, block)) {
    // The mark stays: the next start finishes undoing this block before anything else.
    brova::log::Errorf("removeBlock H_%d: %v", h, err);
    return err;
  }
  clearRemovalMark();
  return {};
}

// Errors here are logged and not returned, so one row that fails to cut does not keep the others
// from being undone. Each cut covers height h alone, leaving a row's earlier versions in place.
void undoPayload(BlockChain& bc, const Block& block) {
  if (NoDB.load() || block.Payload == nullptr) return;
  const Payload& payload = *block.Payload;
  const uint32_t h = block.Head().Height;
  // The height whose registry state the block was built on, used below to resolve name parties and
  // to find earlier connectors.
  const uint32_t before = h == 0 ? 0 : h - 1;

  for (auto tx = payload.Names.rbegin(); tx != payload.Names.rend(); ++tx) {
    for (const std::string* party : {&tx->To, &tx->From}) {
      if (party->empty()) continue;
      brova::Result<std::string> did = PartyAt(bc, *party, before);
      // A party that cannot be resolved is cut under the text the payload gives.
      const std::string id = did ? *did : *party;
      if (brova::Error err = pkCutRange(bc, id, h, h)) {
        brova::log::Lvlf5("removeBlock H_%d: %s name: %v", h, utils::Short(id), err);
      }
    }
  }
  if (brova::Error err = nameHistDel(h)) {
    brova::log::Lvlf5("removeBlock H_%d: name history: %v", h, err);
  }

  // Walks from the last row to the first; the test comes before the decrement, so an empty list
  // ends at once instead of wrapping.
  for (size_t i = payload.Nodes.size(); i-- > 0;) {
    const std::string& id = payload.Nodes[i].ID;
    if (id.empty()) continue;
    brova::Error err;
    brova::Result<RegHeight> reg = pkRegHeightLocal(id);
    // Only a DID first registered by this block is removed whole. One registered at H_40 that has
    // another registration row in H_50 still reads 40 here, so undoing H_50 cuts just that version
    // and keeps the older ones.
    if (AttrOf(&payload, static_cast<int64_t>(i)) == Attr::REGISTRATION && reg && reg->found &&
        reg->reg == h) {
      err = pkRemove(bc, id);
    } else {
      err = pkCutRange(bc, id, h, h);
    }
    if (err) brova::log::Lvlf5("removeBlock H_%d: %s: %v", h, utils::Short(id), err);
    ForgetIfGone(id);
  }

  // The rows whose centres the block's rows mirrored into: those a row names as connectors
  // now and those it named before.
  std::set<std::string> mirrored;
  // The row's own DID is left out because the loop above has already dealt with it.
  const auto collect = [&](const std::string& own, const std::optional<std::vector<std::string>>& cols) {
    if (!cols) return;
    for (const std::string& entry : *cols) {
      std::string did = RegistryDID(ColEntryID(entry));
      if (!did.empty() && did != own) mirrored.insert(std::move(did));
    }
  };
  for (const Node& row : payload.Nodes) {
    if (row.ID.empty()) continue;
    const std::string own = RegistryDID(row.ID);
    collect(own, row.Connectors);
    // A connector that the block dropped is named only in the earlier row, yet its centres may
    // have changed in this block too.
    brova::Result<NodePtr> prev = pkAsOfLocal(row.ID, before);
    if (prev && *prev != nullptr) collect(own, (*prev)->Connectors);
  }
  for (const std::string& did : mirrored) {
    if (brova::Error err = pkCutRange(bc, did, h, h)) {
      brova::log::Lvlf5("removeBlock H_%d: %s mirror: %v", h, utils::Short(did), err);
    }
    ForgetIfGone(did);
  }
}

// Works in two passes: the DIDs with versions above top are gathered in read-only views, and the
// cuts start once those views have ended. A leaf that cannot be opened is skipped, and one that
// fails midway is logged, with the DIDs found so far still cut.
void sweepRegistryAbove(BlockChain& bc, uint32_t top) {
  if (NoDB.load() || top == kLatestHeight) return;
  std::set<std::string> dids;
  for (const LeafIndex& leaf : leafFiles()) {
    brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(leaf, false, 0);
    if (!db || *db == nullptr) continue;
    brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
      for (std::string_view name : {leafb::kRowV, leafb::kNameV}) {
        std::optional<kv::Bucket> bucket = tx.Bucket(name);
        if (!bucket) continue;
        brova::Error e = bucket->ForEach([&](kv::ByteView key, kv::ByteView) -> brova::Error {
          const std::string_view text = AsText(key);
          const size_t zero = text.find('\0');
          // A versioned key is the DID, a zero byte and at least four more bytes: with the zero at
          // index 20, anything shorter than 25 bytes is passed over.
          if (zero == std::string_view::npos || text.size() < zero + 5) return {};
          const std::string_view did = text.substr(0, zero);
          const std::optional<uint32_t> at = KeyHeight(text, text.substr(0, zero + 1));
          // The set holds its own copy of the DID, which outlives the view that the key belongs
          // to.
          if (at && *at > top) dids.emplace(did);
          return {};
        });
        if (e) return e;
      }
      return {};
    });
    if (err) brova::log::Errorf("sweep above H_%d: leaf %d/%d: %v", top, leaf.d, leaf.f, err);
  }
  for (const std::string& did : dids) {
    if (brova::Error err = pkCutRange(bc, did, top + 1, kLatestHeight)) {
      brova::log::Errorf("sweep above H_%d: %s: %v", top, utils::Short(did), err);
    }
    ForgetIfGone(did);
  }
}

// Uses the lower-case remover because the lock is already held. The answer comes from the tip
// itself and not from the removal's error; a tip already below h answers false, since nothing can
// be rolled back to it.
bool RollbackTo(BlockChain& bc, uint32_t h) {
  std::lock_guard write(bc.writeMu);
  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr || tip->Head().Height < h) return false;
  if (tip->Head().Height == h) return true;
  // A removal that stops early leaves the tip above h, which the answer below tells.
  if (brova::Error err = removeHeightS(bc, tip->Head().Height, h + 1)) {
    brova::log::Lvlf5("RollbackTo H_%d: %v", h, err);
  }
  tip = GetLatest(bc);
  return tip != nullptr && tip->Head().Height == h;
}

// Finds the top stored height by doubling, then halving, which relies on the heights from 1 up
// having no holes. With 1 to 5 stored, hi stops at 8, probe goes 4, 8, 6 and low ends at 4; the
// scan then reads 4 and 5 and stops at 6. With nothing stored above height 0 the answer is null.
// The caller must not hold the write lock, as Remove_HeightS takes it.
BlockPtr Disk_Latest(BlockChain& bc) {
  const auto stored = [&](uint32_t h) {
    brova::Result<bool> in = Height_In_Disk(bc, h);
    return in && *in;
  };
  uint32_t hi = 1;
  while (hi != 0 && stored(hi)) hi *= 2;  // 2^32 wraps to 0: no height is left to probe
  uint32_t low = 1;
  uint32_t probe = static_cast<uint32_t>((uint64_t{hi} + 1) / 2);
  for (;;) {
    if (stored(probe)) {
      low = probe;
      probe = hi;
    }
    // The sum is made in 64 bits because two large heights could overflow 32.
    const uint32_t mid = static_cast<uint32_t>((uint64_t{probe} + low) / 2);
    if (mid == low || mid == low + 1) break;
    hi = probe;
    probe = mid;
  }
  BlockPtr last;
  uint32_t h = low;
  for (; h < probe && stored(h); ++h) {
    if (BlockPtr b = Read_Height(bc, h)) last = std::move(b);
  }
  brova::log::Lvlf5("Disk_Latest:Remove_HeightS: %d: %d", probe, h);
  if (brova::Error err = Remove_HeightS(bc, probe, h)) {
    brova::log::Lvlf5("Disk_Latest: %v", err);
  }
  return last;
}

// Runs before the chain is replayed, so it leaves the tip alone: LoadBlock sets it afterwards from
// what is still stored.
brova::Error finishPendingRemoval(BlockChain& bc) {
  std::optional<Bytes> mark = readRemovalMark();
  if (!mark) return {};
  BlockPtr block = BlockFromBytes(*mark);
  if (block == nullptr || block->Head().Height == 0) {
    brova::log::Errorf("LoadBlock: the removal mark %s holds no removable block: dropped",
                       removalMarkPath());
    clearRemovalMark();
    return {};
  }
  const uint32_t h = block->Head().Height;
  brova::Result<std::optional<Bytes>> stored = blockGet(bc, h);
  if (!stored) return brova::Errorf("LoadBlock: the interrupted removal of H_%d: %w", h, stored.error());
  // Different bytes at the height mean another block has been stored there since, and that one
  // must stay.
  if (*stored && **stored != *mark) {
    brova::log::Lvlf5("LoadBlock: the removal mark of H_%d is older than the block there: dropped", h);
    clearRemovalMark();
    return {};
  }
  if (*stored) {
    brova::Result<bool> found = blockDel(bc, h);
    if (!found) return brova::Errorf("LoadBlock: the interrupted removal of H_%d: %w", h, found.error());
  }
  brova::log::Lvlf5("LoadBlock: finishing the interrupted removal of H_%d", h);
  // The mark stays until the block's state is taken back: the next start tries again.
  if (brova::Error err = UndoState(bc, *block)) {
    return brova::Errorf("LoadBlock: the interrupted removal of H_%d: %w", h, err);
  }
  clearRemovalMark();
  return {};
}

}  // namespace blockchain
