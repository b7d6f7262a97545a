#include "blockchain/chain/chain_load.h"

#include <optional>
#include <string>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/housekeeping.h"
#include "blockchain/rules/population.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/count_store.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/atomic_file.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {

// One stored height as the loader needs to tell it apart: a store that fails to read, an
// empty height, bytes that do not decode, or a block.
struct Stored {
  std::optional<Bytes> bytes;
  BlockPtr block;
};

brova::Result<Stored> ReadStored(BlockChain& bc, uint32_t h) {
  BlockReads.fetch_add(1);
  brova::Result<std::optional<Bytes>> got = blockGet(bc, h);
  if (!got) return brova::Fail(brova::Errorf("LoadBlock: reading H_%d: %w", h, got.error()));
  Stored out;
  out.bytes = std::move(*got);
  if (out.bytes) out.block = BlockFromBytes(*out.bytes);
  return out;
}

// Keeps the bytes of a stored block that no longer decodes, named by height and content, in
// the data folder's "unreadable" folder; answers the file.
brova::Result<std::string> SaveAside(uint32_t h, const Bytes& bytes) {
  const common::Hash sum = Sha256(ByteView(bytes));
  const std::string name = brova::Sprintf("H_%d-%x.blk", h, ByteView(sum.data(), 4));
  const std::string path = utils::GetRealPath("unreadable", name);
  if (path.empty()) return brova::Fail(brova::Errorf("LoadBlock: no folder for %s", name));
  if (brova::Error err = utils::WriteFileAtomic(path, ByteView(bytes), 0600)) {
    return brova::Fail(err);
  }
  return path;
}

// Clears the heights from top down to above the linked tip t, taking back their state.
brova::Error DropAbove(BlockChain& bc, uint32_t t, uint32_t top) {
  for (uint32_t h = top; h > t; --h) {
    brova::Result<Stored> at = ReadStored(bc, h);
    if (!at) return at.error();
    if (!at->bytes) continue;
    if (at->block != nullptr) {
      if (brova::Error err = takeBlockOff(bc, *at->block)) return err;
      continue;
    }
    // Its rows cannot be read, so everything the registry holds above the height below goes;
    // the heights above were taken off already. The bytes are kept first: nothing is deleted
    // that was not saved.
    brova::Result<std::string> saved = SaveAside(h, *at->bytes);
    if (!saved) return saved.error();
    brova::log::Errorf("LoadBlock: H_%d on disk does not decode: its %d bytes moved to %s", h,
                       at->bytes->size(), *saved);
    sweepRegistryAbove(bc, h - 1);
    if (brova::Error err = nameHistDel(h)) {
      brova::log::Lvlf5("removeBlock H_%d: name history: %v", h, err);
    }
    Block headless;
    headless.Header->Height = h;
    if (brova::Error err = walletRemove(bc, headless)) return err;
    countCut(h - 1);
    brova::Result<bool> del = blockDel(bc, h);
    if (!del) return del.error();
  }
  return {};
}

}  // namespace

brova::Error otherUniverseError(std::string_view folder) {
  return brova::Errorf(
      "an older universe's chain was on disk: moved to %s; restart to begin at genesis", folder);
}

brova::Result<BlockPtr> LoadBlock(BlockChain& bc) {
  brova::log::Lvl5("LoadBlock: STARTING");
  if (removeROdb()) brova::log::Lvl5("LoadBlock: ro.db (the old draw index) deleted");
  if (Phone.load()) return phoneLoad(bc);

  if (brova::Error err = finishPendingRemoval(bc)) return brova::Fail(err);

  brova::Result<Stored> first = ReadStored(bc, 0);
  if (!first) return brova::Fail(first.error());
  BlockPtr block0 = first->block;
  if (first->bytes && (block0 == nullptr || BlockHash(*block0) != BlockHash(*GetGenesisBlock()))) {
    return brova::Fail(otherUniverseError(otherUniverseAside()));
  }

  if (!first->bytes) {
    if (!Append_Block(bc, GetGenesisBlock())) {
      brova::log::Fatal("LoadBlock: Append_Block already exists");
    }
    return GetLatest(bc);
  }

  applyBlockState(bc, *block0);
  UpdateLatest(bc, block0);
  BlockPtr prev = block0;
  for (uint32_t h = 1;; ++h) {
    brova::Result<Stored> at = ReadStored(bc, h);
    if (!at) return brova::Fail(at.error());
    if (at->block == nullptr || at->block->Head().PrevHash != BlockHash(*prev)) break;
    applyBlockState(bc, *at->block);
    recountFull(bc, h);
    UpdateLatest(bc, at->block);
    prev = at->block;
  }
  const uint32_t t = prev->Head().Height;

  brova::Result<std::optional<uint32_t>> top = blockTop(bc);
  if (!top) return brova::Fail(brova::Errorf("LoadBlock: the top height: %w", top.error()));
  if (*top && **top > t) {
    brova::log::Lvlf5(
        "LoadBlock: H_%d..H_%d on disk above the linked tip H_%d — not on the chain, removed",
        t + 1, **top, t);
    if (brova::Error err = DropAbove(bc, t, **top)) return brova::Fail(err);
  }

  walletSync(bc, t);
  return GetLatest(bc);
}

BlockPtr phoneLoad(BlockChain& bc) {
  if (BlockPtr tip = readLast(kTipPrefix)) {
    ringPut(tip->Head().Height, BlockToBytes(tip.get()));
    loadKept(*tip);
    UpdateLatest(bc, tip);
    return tip;
  }
  BlockPtr genesis = GetGenesisBlock();
  UpdateLatest(bc, genesis);
  return genesis;
}

}  // namespace blockchain
