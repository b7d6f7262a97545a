// The owner's records of what the chain brings this node, for the watcher and the web UI to
// read without asking the node: income.txt gains one line for every payment and paycheck to
// this node that lands in a block (each transaction once, remembered in the "told" bucket),
// latest.txt holds one line about the newest block, and the _WRITE_ line tells how late a
// block was written against its own stamp. Only a node with a chain database appends blocks,
// so only it writes them.
//
// Thread safety: paidOnChain and writeLatest run on tasks of their own for every appended
// block, several at once. A told mark's read-then-write holds the "told" lock shared with the
// per-height cleaner; income.txt appends hold paidMu_, one whole line per write call;
// latestH_ and latest.txt are guarded by latestMu_. logWrite keeps no state. paidAt is set at
// construction and never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

class OwnerRecords {
 public:
  // The chain's pay line of `did` at h that pays through p, or none.
  using PaidAtFn = std::function<std::optional<blockchain::LedgerEntry>(
      const std::string& did, uint32_t h, uint32_t p)>;

  struct Deps {
    std::string dir;           // the node's data directory
    std::mutex* told = nullptr;  // the "told" bucket's lock, shared with the cleaner
    PaidAtFn paidAt;           // the chain's PaidAt when not given
  };
  // The service outlives this object's calls.
  OwnerRecords(PayloadLayer& s, Deps d);

  // For an appended block: the income lines when the block is at most a day old by the
  // network clock (a stamp ahead of it always passes).
  void paidOnChain(const blockchain::BlockPtr& b);
  // The income lines of one block for the DID me.
  void incomeOnChain(const std::string& me, const blockchain::BlockPtr& b);
  // "PAID  +%s by %s (%.8s)" for a received transfer, then writeIncome. `at` is Unix seconds.
  void writePaid(int64_t at, const blockchain::TX& tx);
  // One line of income.txt, unless the transaction's told mark was there (which it clears).
  void writeIncome(int64_t at, std::string_view what, const blockchain::TX& tx);
  // latest.txt for a block above the highest written in this process.
  void writeLatest(const blockchain::BlockPtr& b);

  std::string incomePath() const { return d_.dir + "/income.txt"; }
  std::string latestPath() const { return d_.dir + "/latest.txt"; }

 private:
  PayloadLayer& s_;
  const Deps d_;
  const std::string told_ = "told";
  std::mutex ownTold_;  // used when Deps gives no told lock
  std::mutex paidMu_;
  std::mutex latestMu_;
  uint32_t latestH_ = 0;  // guarded by latestMu_
};

// A block stamp as Unix seconds, rounded to the whole second.
int64_t StampSeconds(int64_t stamp);
// "yyyy/mm/dd hh:mm:ss" in UTC of Unix seconds.
std::string DateText(int64_t seconds);
// "hh:mm:ss.mmm" in UTC of Unix nanoseconds.
std::string ClockMsText(int64_t ns);

// "_WRITE_ H:%-6d stamp %s  written %s  %+.3f s" when the block was written (at) within
// 300 s of its stamp; nothing for a stamp of 0.
void logWrite(const blockchain::BlockPtr& b, brova::Time at);

}  // namespace service
