#include "service/round/round_logs.h"

#include <chrono>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "service/round/round_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

int64_t Count(const std::map<std::string, int64_t, std::less<>>& m, std::string_view tag) {
  auto it = m.find(tag);
  return it == m.end() ? 0 : it->second;
}

double Seconds(brova::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void RoundLogs::noteFate(std::string_view why) {
  std::lock_guard lock(mu_);
  auto it = fates_.find(why);
  if (it == fates_.end()) it = fates_.emplace(std::string(why), 0).first;
  ++it->second;
}

void RoundLogs::logMaj(const blockchain::Block* latest, const blockchain::Block* elected,
                       int onLatest, int otherParent, bool floor, brova::Duration netLocal) {
  std::map<std::string, int64_t, std::less<>> n;
  {
    std::lock_guard lock(mu_);
    n.swap(fates_);
  }
  std::string what;
  if (elected != nullptr) {
    what = brova::Sprintf("%s T%d", utils::Short(elected->Head().NodeID), elected->Head().Type);
  }
  if (floor) {
    std::string why;
    if (otherParent > 0) {
      why = brova::Sprintf(
          "all %d counted CBs build on another parent — we are on another branch", otherParent);
    } else if (Count(n, "old") + Count(n, "dup") + Count(n, "gap") > 0) {
      why = "CBs arrived, none for our latest+1";
    } else if (Count(n, "wq") + Count(n, "nosig") + Count(n, "badsig") + Count(n, "hdr") > 0) {
      why = "CBs arrived, all refused";
    } else {
      why = "no CB arrived at all";
    }
    what = elected != nullptr ? "FLOOR (" + what + "): " + why
                              : "HOLD (no founders' H_1 held, no floor block): " + why;
  }
  const uint32_t h = latest != nullptr ? latest->Head().Height + 1 : 0;
  brova::log::Lvlf5(
      "_MAJ_ H:%-6d in %d (on latest %d, other parent %d) | old %d gap %d wq %d nosig %d badsig "
      "%d hdr %d dup %d | %s | net-local %+.3f s",
      h, onLatest + otherParent, onLatest, otherParent, Count(n, "old"), Count(n, "gap"),
      Count(n, "wq"), Count(n, "nosig"), Count(n, "badsig"), Count(n, "hdr"), Count(n, "dup"),
      what, Seconds(netLocal));
}

void RoundLogs::syncStarted() { syncT0_.store(clock_.UnixNano()); }

bool RoundLogs::logSyncDone(bool ok, uint32_t from, uint32_t to, bool theirs, bool cache) {
  const int64_t t0 = syncT0_.exchange(0);
  std::string took;
  if (t0 != 0) took = brova::Sprintf(", in %.3f s", Seconds(brova::Duration(clock_.UnixNano() - t0)));
  brova::log::Lvlf5("_SYNC_ done %s from H_%d to H_%d, %s won, %s%s", ok ? "success" : "failure",
                    from, to, theirs ? "theirs" : "ours", cache ? "cache" : "communication", took);
  return ok && theirs && from != to;
}

void noteFate(RoundLayer& s, std::string_view why) { s.roundLogs.noteFate(why); }

void logMaj(RoundLayer& s, const blockchain::BlockPtr& latest, const blockchain::BlockPtr& elected,
            int onLatest, int otherParent, bool floor) {
  s.roundLogs.logMaj(latest.get(), elected.get(), onLatest, otherParent, floor,
                     s.netClock.netNow() - s.clock.Now());
}

void logSyncDone(RoundLayer& s, bool ok, uint32_t from, uint32_t to, bool theirs, bool cache) {
  if (s.roundLogs.logSyncDone(ok, from, to, theirs, cache)) seedRecruit(s);
}

}  // namespace service
