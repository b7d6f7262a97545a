/*
 * Turns appended blocks into short texts for the owner. paidOnChain filters by age and hands the
 * block to incomeOnChain, which picks the transactions addressed to the node, checks them against
 * the ledger and passes them to writeIncome, transfers by way of writePaid. writeIncome decides by
 * the told mark whether a line is due and appends it with the wallet's balance. writeLatest
 * replaces a one-line file by rename, while logWrite only logs. The ledger must already hold the
 * block when paidOnChain runs, since its lines are looked up at that height.
 */
#include "service/payload/owner_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_time.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/registry_did.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/payload/payload_layer.h"
#include "service/payload/told_tx.h"
#include "utils/coin_text.h"

namespace service {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Older blocks (those fetched while catching up) give no income lines.
constexpr int64_t kIncomeAge = int64_t{86400} * kNsPerSecond;
// A block written further from its stamp than this gets no _WRITE_ line.
constexpr int64_t kWriteWindow = int64_t{300} * kNsPerSecond;

// Rounds towards minus infinity, where C++ division truncates towards zero: -1500 by 1000
// truncates to -1 with remainder -500, the signs differ, so the result is -2. Times before 1970
// need this to fall in the right second.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// gmtime_r fills a tm owned by the caller; gmtime's shared buffer would not do for tasks that run
// at once.
std::tm UTC(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

int64_t NowNs(brova::Time t) { return t.time_since_epoch().count(); }

// Writes all of data to fd.
brova::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked or be interrupted by a signal; in both cases the loop
    // carries on from done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return brova::PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

int64_t StampSeconds(int64_t stamp) {
  // A stamp of 1.4 s gives 1 and one of 1.5 s gives 2. Close to INT64_MAX adding the half second
  // would overflow, so there the value is only floored.
  const int64_t ns = blockchain::TsNs(stamp);
  // Saturated stamps stay where they are; others round half up.
  if (ns > INT64_MAX - kNsPerSecond / 2) return FloorDiv(ns, kNsPerSecond);
  return FloorDiv(ns + kNsPerSecond / 2, kNsPerSecond);
}

std::string DateText(int64_t seconds) {
  const std::tm tm = UTC(seconds);
  return brova::Sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ClockMsText(int64_t ns) {
  // Flooring at both steps keeps the fraction within 0 to 999 for negative times too: -1 ns
  // becomes millisecond -1, second -1 and fraction 999, printed as 23:59:59.999.
  const int64_t ms = FloorDiv(ns, 1'000'000);
  const std::tm tm = UTC(FloorDiv(ms, 1000));
  return brova::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                        ms - FloorDiv(ms, 1000) * 1000);
}

OwnerRecords::OwnerRecords(PayloadLayer& s, Deps d) : s_(s), d_(std::move(d)) {}

void OwnerRecords::paidOnChain(const blockchain::BlockPtr& b) {
  if (!b || !b->Header || !s_.sign || !s_.chain) return;
  int64_t age = 0;
  // A stamp so far back that the difference overflows is older than a day.
  if (__builtin_sub_overflow(NowNs(s_.netClock.netNow()), blockchain::TsNs(b->Header->Timestamp),
                             &age) ||
      age > kIncomeAge) {
    return;
  }
  incomeOnChain(s_.NodeID(), b);
}

void OwnerRecords::incomeOnChain(const std::string& me, const blockchain::BlockPtr& b) {
  if (!b || !b->Header || !s_.chain) return;
  blockchain::BlockChain& bc = *s_.chain;
  const uint32_t h = b->Head().Height;
  // Parties are looked up at the height below the block's own; height 0 has none below it and uses
  // 0.
  const uint32_t before = h > 0 ? h - 1 : 0;
  const int64_t at = StampSeconds(b->Header->Timestamp);
  // Falls back to the party as written when the lookup fails or comes back empty; an empty party
  // stays empty.
  auto resolve = [&](const std::string& party) {
    if (party.empty()) return party;
    brova::Result<std::string> did = blockchain::PartyAt(bc, party, before);
    // DIDs compare in their canonical text, as the ledger's lines name them.
    return blockchain::RegistryDID(did && !did->empty() ? *did : party);
  };
  for (const blockchain::TX* tx : b->PayloadTXs(blockchain::Requester(bc))) {
    if (resolve(tx->To) != me) continue;
    const blockchain::TXKind kind = blockchain::KindOf(*tx);
    if (kind == blockchain::TXKind::kTransfer) {
      const std::string from = resolve(tx->From);
      // The transaction alone is not enough: a transfer counts only when the ledger has an
      // incoming line for this DID at h with the same sender and amount. The break gives one write
      // per transaction however many entries match.
      for (const blockchain::LedgerEntry& e : blockchain::LinesAt(bc, me, h)) {
        if (e.K == "in" && e.O == from && e.A == tx->Balance) {
          writePaid(at, *tx);
          break;
        }
      }
    } else if (kind == blockchain::TXKind::kPaycheck) {
      // Slashes also leave From empty but pay nothing to their target: only paychecks count.
      const uint32_t end = blockchain::ClaimEnd(*tx);
      const PaidAtFn& paidAt = d_.paidAt;
      std::optional<blockchain::LedgerEntry> e =
          paidAt ? paidAt(me, h, end) : blockchain::PaidAt(bc, me, h, end);
      // Without a pay line at h for the claim's end the paycheck is passed over. The amount shown
      // comes from the transaction, the height from the ledger entry.
      if (e) {
        writeIncome(at,
                    brova::Sprintf("PAYCHECK  +%s through H_%d", utils::CoinText(tx->Balance), e->P),
                    *tx);
      }
    }
  }
}

void OwnerRecords::writePaid(int64_t at, const blockchain::TX& tx) {
  const std::string sender = s_.chain ? blockchain::ShortestUniqueOf(*s_.chain, tx.From) : tx.From;
  writeIncome(at,
              brova::Sprintf("PAID  +%s by %s (%.8s)", utils::CoinText(tx.Balance), sender, tx.From),
              tx);
}

void OwnerRecords::writeIncome(int64_t at, std::string_view what, const blockchain::TX& tx) {
  const std::string key = blockchain::TXKey(tx);
  {
    // One hold covers the lookup and the change; otherwise two tasks meeting the same transaction
    // could both find no mark and both write. It ends before paidMu_ is taken, so the two locks
    // are never nested here.
    std::lock_guard lock(d_.told != nullptr ? *d_.told : ownTold_);
    ToldTX seen;
    if (s_.local.ldGet(told_, key, seen)) {
      // A second sighting (a fork switch, say) clears the mark: a third writes again.
      s_.local.ldDel(told_, key);
      return;
    }
    s_.local.ldPut(told_, key, ToldTX{tx, 0});
  }
  // The wallet is asked when the line is written and no height is passed, so the balance is not
  // tied to the block that paid.
  const int64_t balance = s_.chain ? blockchain::WalletOf(*s_.chain, s_.NodeID()).balance : 0;
  const std::string line = brova::Sprintf("%s  %s  balance %s\n", DateText(at), what,
                                          s_.evidence->coinStrBal(balance));
  std::lock_guard lock(paidMu_);
  const std::string path = incomePath();
  // O_APPEND places the write at the file's current end, so earlier lines are not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    brova::log::Lvlf5("_PAID_ %v", brova::PathError("open", path, errno));
    return;
  }
  // One write call: readers see whole lines only.
  if (brova::Error err = WriteAll(fd, line, path)) brova::log::Lvlf5("_PAID_ %v", err);
  ::close(fd);
}

void OwnerRecords::writeLatest(const blockchain::BlockPtr& b) {
  if (!b || !b->Header) return;
  const blockchain::BlockHeader& head = *b->Header;
  std::lock_guard lock(latestMu_);
  // Tasks may run out of order; a block at or below the highest height taken is skipped, so the
  // file never goes back to an older block. As latestH_ starts at 0, a block at height 0 writes
  // nothing.
  if (head.Height <= latestH_) return;
  latestH_ = head.Height;
  const std::string kind =
      head.Type == 1 ? std::string("Sig") : brova::Sprintf("Type %d", head.Type);
  const std::string author =
      s_.chain ? blockchain::ShortestUniqueOf(*s_.chain, head.NodeID) : head.NodeID;
  const std::string line = brova::Sprintf("H_%d  %s  %s by %s\n", head.Height,
                                          DateText(StampSeconds(head.Timestamp)), kind, author);
  const std::string path = latestPath();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // fchmod sets the mode whatever umask open applied. fsync comes before the rename so that the
  // final name is not given to data that has not been flushed.
  bool ok = ::fchmod(fd, 0644) == 0 && !WriteAll(fd, line, tmp) && ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  // A failed write leaves the old file; a failed rename the temporary one beside it.
  if (ok) ::rename(tmp.c_str(), path.c_str());
}

void logWrite(const blockchain::BlockPtr& b, brova::Time at) {
  if (!b || !b->Header || b->Header->Timestamp == 0) return;
  const int64_t stamp = blockchain::TsNs(b->Header->Timestamp);
  const int64_t now = NowNs(at);
  int64_t d = 0;
  // Both ends belong to the window: exactly 300 s early or late is still logged. A difference that
  // overflows lies far outside it and is dropped as well.
  if (__builtin_sub_overflow(now, stamp, &d) || d < -kWriteWindow || d > kWriteWindow) return;
  brova::log::Lvlf5("_WRITE_ H:%-6d stamp %s  written %s  %+.3f s", b->Head().Height,
                    ClockMsText(stamp), ClockMsText(now),
                    static_cast<double>(d) / static_cast<double>(kNsPerSecond));
}

}  // namespace service
