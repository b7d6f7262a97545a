/*
 * Stateless helpers: random values, the data directory, process CPU time, and searches over lists
 * whose entries may be null. The block searches compare computed hashes, not pointers, so a
 * separate copy of the same block counts as a match. cpoolContent turns a payload into one line of
 * text for a reader.
 */
#include "service/base/helpers.h"

#include <time.h>

#include <array>
#include <set>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/housekeeping.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "utils/process_env.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

std::string newNonce() {
  std::array<uint8_t, 16> b;
  utils::Rng.Fill(b);
  return brova::HexEncode(b);
}

std::vector<std::string> pickK(const std::vector<std::string>& list, int k) {
  // With five entries, k = 5 or k = 0 returns the list in its own order; only 1 to 4 reach the
  // shuffle. The cast comes after the sign test, since a negative k would turn into a huge size.
  if (k <= 0 || static_cast<size_t>(k) >= list.size()) return list;
  std::vector<std::string> out = list;
  // The first k places of a Fisher-Yates pass from the front.
  for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
    // Each step draws from the places not yet fixed. With five entries and k = 2, the first draw
    // covers places 0 to 4 and the second 1 to 4. As k is below the size here, the bound is at
    // least 2.
    std::swap(out[i], out[i + utils::Rng.below(out.size() - i)]);
  }
  out.resize(static_cast<size_t>(k));
  return out;
}

std::string nodeDataDir() {
  // A persona made current at run time changes the table only; the chain's own lookup sees
  // the start environment, which is right whenever the table has not changed it.
  if (std::string dir = utils::Env().Get(utils::kDataPathVar); !dir.empty()) return dir;
  return blockchain::stateFilesDir();
}

int64_t cpuUsed() {
  // Linux counts in nanoseconds here; user and kernel time of every thread together.
  struct timespec ts {};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  // Widened to 64 bits before the multiplication: 2 seconds and 5 nanoseconds give 2000000005.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool actsAsWQM(const std::vector<std::vector<blockchain::WorkerPair>>& queue,
               std::string_view selfID) {
  for (const auto& row : queue) {
    for (const blockchain::WorkerPair& m : row) {
      if (m.PK == selfID) return true;
    }
  }
  return false;
}

bool MB_In(const BlockList& blocks, const blockchain::Block* b) {
  if (b == nullptr) return false;
  // Hashed once before the loop; only the list's entries are hashed per step.
  const common::Hash want = blockchain::BlockHash(*b);
  for (const auto& x : blocks) {
    if (x && blockchain::BlockHash(*x) == want) return true;
  }
  return false;
}

BlockList Get_MBs_Height(const BlockList& blocks, uint32_t h) {
  BlockList out;
  for (const auto& x : blocks) {
    if (x && x->Head().Height == h) out.push_back(x);
  }
  return out;
}

std::shared_ptr<blockchain::Block> Get_MBs_Hash(const BlockList& blocks,
                                                const common::Hash& hash) {
  for (const auto& x : blocks) {
    if (x && blockchain::BlockHash(*x) == hash) return x;
  }
  return nullptr;
}

bool CB_In(const ClockBlockList& list, const blockchain::ClockBlock* cb) {
  // The null test must come first, as the hash call dereferences cb.
  if (cb == nullptr) return false;
  brova::Result<common::Hash> want = blockchain::BlockHash(*cb);
  if (!want) return false;  // a clock block without a hash matches none
  return Get_CBs_Hash(list, *want) != nullptr;
}

std::shared_ptr<blockchain::ClockBlock> Get_CBs_Hash(const ClockBlockList& list,
                                                     const common::Hash& hash) {
  for (const auto& x : list) {
    if (!x) continue;
    brova::Result<common::Hash> h = blockchain::BlockHash(*x);
    // An entry whose hash cannot be computed is passed over, and the search goes on to the next.
    if (h && *h == hash) return x;
  }
  return nullptr;
}

ClockBlockList cbsOf(const ClockBlockList& list, const common::Hash& blockHash) {
  ClockBlockList out;
  for (const auto& x : list) {
    // Header is a pointer of its own and may be null even in an entry that is present; such an
    // entry matches no block.
    if (x && x->Header && x->Header->NewBlockHash == blockHash) out.push_back(x);
  }
  return out;
}

std::string cpoolContent(const blockchain::Payload* p) {
  if (p == nullptr) return "-";
  // Keyed by kind and index together, because nodes, transactions and names are each numbered from
  // 0: a replayed transaction 0 must not mark node 0. Duplicate references collapse in the set.
  std::set<std::pair<uint32_t, uint32_t>> replayed;
  for (const blockchain::ReplayRef& r : p->Replay) replayed.emplace(r.Kind, r.Index);
  auto mark = [&](uint32_t kind, size_t i) {
    return replayed.contains({kind, static_cast<uint32_t>(i)}) ? "R" : "";
  };
  auto join = [](const std::vector<std::string>& items) {
    std::string s;
    // The space goes in front of every item but the first, so no blank trails; an empty list gives
    // empty brackets in the summary.
    for (const std::string& x : items) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  std::vector<std::string> regs, updates, txs, names;
  for (size_t i = 0; i < p->Nodes.size(); ++i) {
    const blockchain::Node& n = p->Nodes[i];
    // A replayed node with RegHeight 120 ends in "@120R". The text is built before the split
    // below, so i is still the node's place in p->Nodes, which both the mark and AttrOf need.
    std::string item = brova::Sprintf("%s@%d%s", utils::Short(n.ID), n.RegHeight,
                                      mark(blockchain::kReplayRow, i));
    if (blockchain::AttrOf(p, static_cast<int64_t>(i)) == blockchain::Attr::REGISTRATION) {
      regs.push_back(std::move(item));
    } else {
      updates.push_back(std::move(item));
    }
  }
  for (size_t j = 0; j < p->TXs.size(); ++j) {
    const blockchain::TX& t = p->TXs[j];
    txs.push_back(brova::Sprintf("%s>%s:%d%s", utils::Short(t.From), utils::Short(t.To),
                                 t.Balance, mark(blockchain::kReplayTX, j)));
  }
  for (size_t k = 0; k < p->Names.size(); ++k) {
    const blockchain::TX& t = p->Names[k];
    names.push_back(brova::Sprintf("%s:%s>%s%s", t.Name, utils::Short(t.From),
                                   utils::Short(t.To), mark(blockchain::kReplayName, k)));
  }
  // Four bytes of the hash are enough to label the line; the view points into the payload and
  // copies nothing.
  const brova::ByteView head(p->Hash.data(), 4);
  return brova::Sprintf("%x committer %s | regs %d [%s] | updates %d [%s] | txs %d [%s] | "
                        "names %d [%s]",
                        head, utils::Short(p->CommitterID), regs.size(), join(regs),
                        updates.size(), join(updates), txs.size(), join(txs), names.size(),
                        join(names));
}

}  // namespace service
