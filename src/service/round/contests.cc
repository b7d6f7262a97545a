#include "service/round/contests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/base/helpers.h"

namespace service {

namespace {

constexpr std::string_view kContestsFile = "contests.txt";

const blockchain::Block& OrEmpty(const blockchain::Block* b) {
  static const blockchain::Block kNone;
  return b != nullptr ? *b : kNone;
}

}  // namespace

std::string lineSafe(std::string_view text) {
  const std::string quoted = brova::Sprintf("%q", text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string contestStamp(brova::Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int milli = static_cast<int>(ms - int64_t{secs} * 1000);
  std::tm parts{};
  ::gmtime_r(&secs, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return brova::Sprintf("%s.%03d", text, milli);
}

std::string hex8(const common::Hash& h) { return brova::HexEncode(brova::ByteView(h.data(), 4)); }

std::vector<contestSig> blockSigs(const blockchain::Block* b, std::string_view fork) {
  std::vector<contestSig> out;
  if (b == nullptr || b->Header == nullptr) return out;
  if (!b->Header->NodeID.empty() && b->Signature && !b->Signature->empty()) {
    out.push_back({b->Header->NodeID, "author", std::string(fork), *b->Signature});
  }
  if (const blockchain::Payload* p = b->Payload.get();
      p != nullptr && !p->CommitterID.empty() && !p->CommitterSig.empty()) {
    out.push_back({p->CommitterID, "committer", std::string(fork), p->CommitterSig});
  }
  return out;
}

std::string sigLines(uint32_t h, const std::vector<contestSig>& entries) {
  // Per member, its signatures on each side (the first word of the fork text), as text.
  struct Sides {
    std::set<std::string> ours, theirs;
  };
  const auto key = [](const contestSig& e) { return std::string(e.sig.begin(), e.sig.end()); };
  std::map<std::string, Sides> sides;
  for (const contestSig& e : entries) {
    Sides& m = sides[e.member];
    (e.fork.starts_with("ours") ? m.ours : m.theirs).insert(key(e));
  }
  const auto both = [](const Sides& m) {
    const auto outside = [](const std::set<std::string>& a, const std::set<std::string>& b) {
      return std::ranges::any_of(a, [&](const std::string& sig) { return !b.contains(sig); });
    };
    return !m.ours.empty() && !m.theirs.empty() && outside(m.ours, m.theirs) &&
           outside(m.theirs, m.ours);
  };
  std::string out;
  std::set<std::pair<std::string, std::string>> written;
  for (const contestSig& e : entries) {
    if (!written.emplace(e.member, key(e)).second) continue;
    out += brova::Sprintf("SIG H %d %s %s %s %s%s\n", h, lineSafe(e.member), e.role,
                          lineSafe(e.fork), brova::HexEncode(e.sig),
                          both(sides[e.member]) ? " BOTH" : "");
  }
  return out;
}

void appendContestRecord(std::string_view record) {
  const std::string path = nodeDataDir() + "/" + std::string(kContestsFile);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: O_APPEND places it whole at the end, so writers never interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, record.data(), record.size());
  ::close(fd);
}

void recordContest(ServiceCore& s, const blockchain::Block* ours, const blockchain::Block* theirs,
                   bool theirsWon, std::string_view why) {
  const blockchain::Block& o = OrEmpty(ours);
  const blockchain::Block& t = OrEmpty(theirs);
  const common::Hash oh = blockchain::BlockHash(o.Head());
  const common::Hash th = blockchain::BlockHash(t.Head());
  std::vector<contestSig> entries = blockSigs(ours, "ours " + hex8(oh));
  std::vector<contestSig> theirSigs = blockSigs(theirs, "theirs " + hex8(th));
  entries.insert(entries.end(), theirSigs.begin(), theirSigs.end());

  const uint32_t h = o.Head().Height;
  const common::Hash& parent = o.Head().PrevHash;
  std::string record = brova::Sprintf(
      "CONTEST %s H %d parent %s | ours %s | theirs %s | step %s | %s | won %s\n",
      contestStamp(s.clock.Now()), h, brova::HexEncode(brova::ByteView(parent.data(), parent.size())),
      brova::HexEncode(brova::ByteView(oh.data(), oh.size())),
      brova::HexEncode(brova::ByteView(th.data(), th.size())), blockchain::BeautyStep(o, t),
      lineSafe(why), theirsWon ? "theirs (switch)" : "ours (kept)");
  record += sigLines(h, entries);
  appendContestRecord(record);
}

}  // namespace service
