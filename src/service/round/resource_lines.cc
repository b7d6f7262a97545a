/*
 * Samples the process and the service's tables and writes two log lines per call of resourceLines.
 * logRes turns CPU time and traffic into rates by comparing them with the base kept in resLast, so
 * it needs an earlier call before it can print. logMem keeps no state: it copies one size after
 * another, each lock released before the next is taken, and formats the line with no lock held.
 */
#include "service/round/resource_lines.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/net/chunking.h"
#include "service/net/message_layer.h"
#include "service/net/udp_manager.h"
#include "service/round/round_layer.h"

namespace service {

namespace {

// The number behind "Threads:" in /proc/self/status; 0 when it cannot be read.
int64_t threads() {
  const std::optional<std::string> st = brova::ReadAll("/proc/self/status");
  if (!st) return 0;
  const size_t at = st->find("\nThreads:");
  if (at == st->npos) return 0;
  // The 9 skipped characters are the newline and "Threads:"; the stream skips the blanks before
  // the number itself.
  std::istringstream in(st->substr(at + 9));
  int64_t n = 0;
  in >> n;
  return in ? n : 0;
}

}  // namespace

int64_t rssMB() {
  const std::optional<std::string> statm = brova::ReadAll("/proc/self/statm");
  if (!statm) return -1;
  std::istringstream in(*statm);
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return -1;
  // statm counts pages, hence the page size: 2560 pages of 4096 bytes are 10485760 bytes, shifted
  // down to 10 MiB.
  return (resident * ::sysconf(_SC_PAGESIZE)) >> 20;
}

int64_t heapBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  // Large blocks that malloc maps directly are not part of uordblks, so hblkhd is added.
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

int64_t liveTasks(ServiceCore& s) { return std::max<int64_t>(1, threads() + s.tasks.running()); }

std::pair<std::string, int64_t> perType(const net::TrafficMap& m) {
  std::vector<std::pair<std::string_view, int64_t>> kv(m.begin(), m.end());
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  int64_t total = 0;
  for (const auto& [k, v] : kv) {
    total += v;
    // Rounds each type on its own: 1535 bytes print as 1, 1536 as 2. The total stays in exact
    // bytes, so the printed parts need not add up to it.
    text += brova::Sprintf(" %s %d", k, (v + 512) / 1024);
  }
  return {std::move(text), total};
}

void logRes(RoundLayer& s, uint32_t h) {
  const brova::MonoTime now = s.clock.Mono();
  const int64_t cpu = cpuUsed();
  std::optional<brova::MonoTime> prevAt;
  int64_t prevCPU = 0;
  {
    std::lock_guard lock(s.resLast.mu);
    // Leaves before the base moves and before the traffic is taken, so the next line still covers
    // the whole span. It also keeps dt below at 1 s or more, so the divisions are sound.
    if (s.resLast.at && now - *s.resLast.at < std::chrono::seconds(1)) return;
    prevAt = s.resLast.at;
    prevCPU = s.resLast.cpu;
    s.resLast.at = now;
    s.resLast.cpu = cpu;
  }
  // Taken even on the first call, so that the counters start afresh together with the new base.
  const net::TrafficMaps maps = s.traffic->take();
  if (!prevAt) return;
  const double dt = std::chrono::duration<double>(now - *prevAt).count();
  const auto [outText, outTotal] = perType(maps.out);
  const auto [inText, inTotal] = perType(maps.in);
  // The CPU share is not divided by the number of cores: 3 s of CPU time in 2 s print as 150%.
  brova::log::Lvlf5(
      "_RES_ H:%d cpu %d%% rss %dMB heap %dMB gor %d | out %dKB/s in %dKB/s %ds | out%s | in%s",
      h, static_cast<int64_t>(100.0 * (static_cast<double>(cpu - prevCPU) / 1e9) / dt), rssMB(),
      heapBytes() >> 20, liveTasks(s), static_cast<int64_t>((outTotal / 1024.0) / dt),
      static_cast<int64_t>((inTotal / 1024.0) / dt), static_cast<int64_t>(dt), outText, inText);
}

void logMem(RoundLayer& s, uint32_t h) {
  size_t signedN = 0, committed = 0;
  {
    std::lock_guard lock(s.mu);
    signedN = s.finalizedPool.size();
    // Counts the payloads of every committer, not the committers.
    for (const auto& [who, list] : s.committedPool) committed += list.size();
  }
  size_t cbs = 0, goodMB = 0;
  {
    std::lock_guard lock(s.cbMu);
    cbs = s.CBs.size();
    goodMB = s.goodMBs.size();
  }
  const net::Admission::Sizes seen = s.messages ? s.messages->admission().sizes()
                                                : net::Admission::Sizes{};
  size_t seenCB = 0;
  {
    std::lock_guard lock(s.seenCBn.mu);
    seenCB = s.seenCBn.m.size();
  }
  size_t orgs = 0;
  {
    std::lock_guard lock(s.orgs.mu);
    orgs = s.orgs.m.size();
  }
  const size_t dd = s.orgSigs.size();
  size_t tx = 0;
  {
    std::lock_guard lock(s.pendingTX.mu);
    tx = s.pendingTX.txs.size();
  }
  size_t pk = 0;
  {
    std::lock_guard lock(s.pendingPK.mu);
    pk = s.pendingPK.rows.size();
  }
  const size_t chunks = s.udpManager ? s.udpManager->assembler().pending() : 0;
  const size_t gt = s.netClock.globalTimestamps();
  size_t colSess = 0, centerSess = 0;
  {
    std::lock_guard lock(s.colSessMu);
    colSess = s.colSess.size();
  }
  {
    std::lock_guard lock(s.centerSessMu);
    centerSess = s.centerSess.size();
  }
  brova::log::Lvlf5(
      "_MEM_ H:%d go %d ended %d signed %d committed %d cbs %d unprvn %d goodMB %d seenCB %d "
      "seenMsg %d fwd %d orgs %d dd %d tx %d pk %d chunks %d gt %d sess %d/%d",
      h, liveTasks(s), net::goEnded(), signedN, committed, cbs, seen.unPrvnCBs, goodMB, seenCB,
      seen.seenMsgs, seen.fwdCount, orgs, dd, tx, pk, chunks, gt, colSess, centerSess);
}

// The memory line is written even when logRes returns early.
void RoundLayer::resourceLines(uint32_t h) {
  logRes(*this, h);
  logMem(*this, h);
}

}  // namespace service
