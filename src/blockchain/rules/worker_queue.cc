/*
 * Keeps the queue of drawn rows in step with the chain tip, and answers who organizes a height and
 * where a node can be dialled. A DrawSource hides where draws come from, so ChangeEpoch and
 * Rebuild run the same steps on local draws and on rows fetched from a connector. ChangeEpoch
 * moves on by one block from the rows already held, while WQ_Invariant derives the whole queue
 * from the latest block. Both make the draws they cannot do without before they touch the queue.
 */
#include "blockchain/rules/worker_queue.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"

namespace blockchain {

namespace {

constexpr size_t kRows = 3;

// Unsigned subtraction would wrap near genesis; this stops at 0, so Below(9, 4) is 5 and Below(2,
// 4) is 0.
uint32_t Below(uint32_t h, uint32_t n) { return h > n ? h - n : 0; }

// The returned function holds a reference to bc, so it must not outlive the chain handle.
DrawSource LocalDraws(BlockChain& bc) {
  return [&bc](uint32_t a, ROUsage usage) { return ChooseNewNode(bc, a, usage); };
}

// A DB-less node's draws for tip h, answered from the rows its connector sent where they
// cover the height asked, else by asking the connector for that draw.
DrawSource RemoteRows(BlockChain& bc, uint32_t h, WQAtOut fetched) {
  return [&bc, h, fetched = std::move(fetched)](uint32_t a,
                                                 ROUsage usage) -> brova::Result<DIDList> {
    if (usage == ROUsage::kWorkerQueue) {
      for (uint32_t i = 0; i < kRows && i < fetched.Rows.size(); ++i) {
        // At h = 10 the fetched rows are the draws at 7, 8 and 9. Near genesis several rows share
        // height 0, and the first match answers.
        if (RowDrawnAt(h, i) == a) return fetched.Rows[i];
      }
      // RowDrawnAt(h - 1, 0) is the draw of the row that left last: 6 at h = 10. Retired is empty
      // when the draw failed at the sender, and the request then falls through to a call of its
      // own.
      if (h > 0 && a == RowDrawnAt(h - 1, 0) && !fetched.Retired.empty()) return fetched.Retired;
    }
    return ChooseNewNode(bc, a, usage);
  };
}

// The retired row: `head`, then the tavors of the draw at max(0, h − 4).
std::vector<WorkerPair> RetiredRow(const std::string& head, const brova::Result<DIDList>& draw) {
  std::vector<WorkerPair> out{WorkerPair{head}};
  // Entry 0 of the draw is its centre, whose place `head` has taken, so copying starts at 1. After
  // a failed draw the row holds the head alone.
  if (draw && draw->size() > 1) {
    for (size_t i = 1; i < draw->size(); ++i) out.push_back(WorkerPair{(*draw)[i]});
  }
  return out;
}

brova::Error Rebuild(BlockChain& bc, const DrawSource& draw) {
  BlockPtr latest = GetLatest(bc);
  if (latest == nullptr) brova::log::Fatalf("WQ_Invariant: No latest block");
  const uint32_t h = latest->Head().Height;
  // The rows are collected on the side, so a draw that fails midway returns with the handle's
  // queue untouched.
  std::vector<std::vector<WorkerPair>> rows;
  for (uint32_t i = 0; i < kRows; ++i) {
    const uint32_t a = RowDrawnAt(h, i);
    brova::Result<DIDList> row = draw(a, ROUsage::kWorkerQueue);
    if (!row) {
      brova::Error err =
          brova::Errorf("WQ_Invariant: ChooseNewNode for height %d failed: %w", a, row.error());
      brova::log::Lvlf5("%v — the queue is left as it was", err);
      return err;
    }
    rows.push_back(Pairs(*row));
  }
  const uint32_t r = Below(h, 4);
  brova::Result<DIDList> tail = draw(r, ROUsage::kWorkerQueue);
  // Unlike the three rows above, a failed retired draw is only logged, and the rebuild goes on
  // with a shorter retired row.
  if (!tail || tail->empty()) {
    brova::Error why = tail ? brova::Error() : tail.error();
    brova::log::Lvlf5("WQ_Invariant: ChooseNewNode for retired H_%d failed: %v", r, why);
  }
  bc.WorkerQueue = std::move(rows);
  bc.Retired.WP = RetiredRow(latest->Head().NodeID, tail);
  bc.Retired.Height = h;
  return {};
}

}  // namespace

uint32_t RowDrawnAt(uint32_t h, uint32_t i) {
  // The sum is made in 64 bits because h + i can pass the top of uint32_t. At h = 10, row 2 is the
  // draw at 9; at h = 1 all three rows are the draw at 0.
  const uint64_t sum = uint64_t{h} + i;
  return sum > 3 ? static_cast<uint32_t>(sum - 3) : 0;
}

uint32_t signerDrawAt(uint32_t h) { return h >= 4 ? h - 4 : 0; }

std::vector<WorkerPair> Pairs(const DIDList& dids) {
  std::vector<WorkerPair> out;
  out.reserve(dids.size());
  for (const std::string& d : dids) out.push_back(WorkerPair{d});
  return out;
}

brova::Error ChangeEpoch(BlockChain& bc, const BlockPtr& new_block) {
  if (new_block == nullptr) return brova::Error::New("ChangeEpoch: no block");
  const uint32_t h = new_block->Head().Height;
  DrawSource draw;
  if (NoDB.load()) {
    // Fetched before any lock is taken: the connector may be slow.
    brova::Result<WQAtOut> fetched = WQAt(bc, h);
    if (!fetched) {
      brova::log::Lvlf5("ChangeEpoch: WQAt H_%d: %v — tip taken, WQ empty until the next draw",
                        h, fetched.error());
      std::lock_guard write(bc.writeMu);
      std::unique_lock chain(bc.chainLock);
      // The tip must advance even without rows. Each later change that succeeds appends one row,
      // so the queue is filled again after three of them.
      bc.WorkerQueue.assign(kRows, {});
      UpdateLatest(bc, new_block);
      return {};
    }
    draw = RemoteRows(bc, h, std::move(*fetched));
  } else {
    draw = LocalDraws(bc);
  }

  std::lock_guard write(bc.writeMu);
  std::unique_lock chain(bc.chainLock);
  BlockPtr latest = GetLatest(bc);
  // Hashes are compared rather than heights, because another block of the same height may have
  // become the latest before the locks were taken.
  if (latest == nullptr || BlockHash(*latest) != BlockHash(*new_block)) {
    brova::log::Lvlf5("ChangeEpoch: H_%d is not latest — left as it is", h);
    return {};
  }
  // For a new tip 10 the queue held the draws at 6, 7 and 8; it keeps 7 and 8 and gains the draw
  // at 9.
  const uint32_t a = Below(h, 1);
  brova::Result<DIDList> row = draw(a, ROUsage::kWorkerQueue);
  if (!row) {
    brova::Error err = brova::Errorf("ChangeEpoch: RODB Query error at H_%d: %w", a, row.error());
    brova::log::Lvlf5("%v — the queue is left as it was", err);
    return err;
  }
  // This must come before the shift, while WorkerQueue[0] is still the row that leaves.
  if (!bc.WorkerQueue.empty() && !bc.WorkerQueue[0].empty()) {
    bc.Retired.WP = RetiredRow(bc.WorkerQueue[0][0].PK, draw(Below(h, 4), ROUsage::kWorkerQueue));
  } else {
    bc.Retired.WP.clear();
  }
  bc.Retired.Height = h;
  std::vector<std::vector<WorkerPair>> next;
  // The minimum keeps the iterator arithmetic in range when the queue has fewer than two rows.
  const size_t keep = std::min<size_t>(2, bc.WorkerQueue.size());
  next.assign(bc.WorkerQueue.end() - static_cast<std::ptrdiff_t>(keep), bc.WorkerQueue.end());
  next.push_back(Pairs(*row));
  bc.WorkerQueue = std::move(next);
  // Rows and tip change under one hold of chainLock, so a reader holding it sees both or neither.
  UpdateLatest(bc, new_block);
  return {};
}

brova::Error WQ_Invariant(BlockChain& bc) {
  if (NoDB.load()) {
    // A DB-less node without a latest block falls through to Rebuild, which stops the process.
    if (BlockPtr latest = GetLatest(bc)) {
      const uint32_t h = latest->Head().Height;
      brova::Result<WQAtOut> fetched = WQAt(bc, h);
      if (!fetched) {
        brova::log::Lvlf5("WQ_Invariant: WQAt H_%d: %v — WQ empty until the next draw", h,
                          fetched.error());
        bc.WorkerQueue.assign(kRows, {});
        // An unreachable connector counts as success, so WQ_InvariantAtStart lets the node run
        // with empty rows.
        return {};
      }
      return Rebuild(bc, RemoteRows(bc, h, std::move(*fetched)));
    }
  }
  return Rebuild(bc, LocalDraws(bc));
}

brova::Error WQRebuilt(BlockChain& bc) {
  std::lock_guard write(bc.writeMu);
  std::unique_lock chain(bc.chainLock);
  return WQ_Invariant(bc);
}

void WQ_InvariantAtStart(BlockChain& bc) {
  if (brova::Error err = WQ_Invariant(bc)) brova::log::Fatalf("%v", err);
}

brova::Result<WQAtOut> wqAtLocal(BlockChain& bc, uint32_t h) {
  WQAtOut out;
  for (uint32_t i = 0; i < kRows; ++i) {
    brova::Result<DIDList> row = chooseNewNodeLocal(bc, RowDrawnAt(h, i), ROUsage::kWorkerQueue);
    if (!row) return brova::Fail(row.error());
    out.Rows.push_back(std::move(*row));
  }
  if (h > 0) {
    // At h = 0 no row has left the queue yet. Later, a failure here leaves Retired empty without
    // spoiling the three rows.
    brova::Result<DIDList> retired = chooseNewNodeLocal(bc, Below(h, 4), ROUsage::kWorkerQueue);
    if (retired) out.Retired = std::move(*retired);
  }
  return out;
}

brova::Result<WQAtOut> WQAt(BlockChain& bc, uint32_t h) {
  if (!NoDB.load()) return wqAtLocal(bc, h);
  WQAtOut out;
  if (brova::Error err = callInto(bc, "WQAt", callChooseIn{.H = h, .U = ROUsage::kWorkerQueue}, &out)) {
    return brova::Fail(err);
  }
  // An answer with another number of rows is refused whole, so callers may rely on one row for
  // each index below kRows.
  if (out.Rows.size() != kRows) {
    return brova::Fail(
        brova::Errorf("WQAt H_%d: %d rows from the OC, want %d", h, out.Rows.size(), kRows));
  }
  return out;
}

brova::Result<DIDList> organizerRowAt(BlockChain& bc, uint32_t h) {
  brova::Result<DIDList> row = ChooseNewNode(bc, h, ROUsage::kWorkerQueue);
  if (!row) return row;
  std::ranges::sort(*row);
  return row;
}

// This overload makes the draw at exactly h, while RowDrawnAt(h, i) only computes a height.
brova::Result<DIDList> RowDrawnAt(BlockChain& bc, uint32_t h) { return organizerRowAt(bc, h); }

brova::Result<DIDList> OrganizerRow(BlockChain& bc, uint32_t h) {
  return organizerRowAt(bc, Below(h, 3));
}

std::string addrOfLocal(std::string_view id) {
  brova::Result<NodePtr> row = pkAsOfLocal(id, kLatestHeight);
  // A row that is found settles the answer, even as "". The built-in address below is used just
  // when the registry gives no row, so a genesis node whose row no longer holds its IP gets none.
  if (row && *row != nullptr) {
    const Node& n = **row;
    if (n.IsFull && !n.Address.empty() && holdsIP(n.ID)) return n.Address;
    return "";
  }
  if (RegistryDID(id) == Genesis_NodeID()) return std::string(GenesisAddress());
  return "";
}

std::string AddrOf(BlockChain& bc, std::string_view id) {
  if (!NoDB.load()) return addrOfLocal(id);
  std::string out;
  if (brova::Error err = callInto(bc, "AddrOf", std::string(id), &out)) {
    brova::log::Lvlf5("_OC_ AddrOf: %v", err);
    if (RegistryDID(id) == Genesis_NodeID()) return std::string(GenesisAddress());
    return "";
  }
  return out;
}

std::string ResolveAddr(BlockChain& bc, std::string_view id) {
  std::shared_lock hold(bc.writePKMutex);
  return AddrOf(bc, id);
}

std::string Addr(BlockChain& bc, const WorkerPair& member) { return AddrOf(bc, member.PK); }

}  // namespace blockchain
