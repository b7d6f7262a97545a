/*
 * Counts message sightings per height and handler outcomes per word, then turns them into summary
 * lines. The free functions pick the counter in RelayLayer; note and add collect under a lock,
 * while log and line take the collected counts out under it and format them afterwards. Reading is
 * therefore destructive: a second call does not see the same counts.
 */
#include "service/relay/seen_counts.h"

#include <optional>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/relay/relay_layer.h"

namespace service {

namespace {

std::string PayloadKey(const common::Hash& h) {
  // Payloads whose hashes share these 4 bytes count as one in the distinct totals.
  return brova::Sprintf("%x", brova::ByteView(h.data(), 4));
}

SeenCount& Family(RelayLayer& s, SeenKind kind) {
  return kind == SeenKind::kSigned ? s.signedN : s.committedN;
}

}  // namespace

void SeenCount::note(uint32_t h, const std::string& signer, bool taken,
                     const common::Hash& payloadHash) {
  const std::string key = PayloadKey(payloadHash);
  std::lock_guard lock(mu_);
  auto it = byH_.find(h);
  if (it == byH_.end()) {
    // Only a new height is refused when the table is full; heights already held go on counting
    // until log frees room.
    if (byH_.size() >= kMaxHeights) return;
    it = byH_.emplace(h, SignedSeen{}).first;
  }
  SignedSeen& c = it->second;
  ++c.msgs;
  c.payloads.insert(key);
  c.signer.insert(signer);
  if (taken) {
    ++c.taken;
    c.takenPayloads.insert(key);
  }
}

std::string SeenCount::log(std::string_view tag, std::string_view who, uint32_t h,
                           std::string_view rows) {
  std::optional<SignedSeen> c;
  {
    std::lock_guard lock(mu_);
    // After 10 is written, 10 and 9 give "". Height 0 passes this check and sets logged_ back to
    // 0, so lower heights can be written again.
    if (h != 0 && logged_ >= h) return "";
    logged_ = h;
    if (auto it = byH_.find(h); it != byH_.end()) c = std::move(it->second);
    // Heights above h stay for their own line; the entry of h was moved out just before.
    byH_.erase(byH_.begin(), byH_.upper_bound(h));
  }
  std::string line;
  if (!c) {
    line = brova::Sprintf("%s H:%d rows=%s opened 0", tag, h, rows);
  } else {
    line = brova::Sprintf("%s H:%d rows=%s opened %d (payloads %d, %s %d) | taken %d (payloads %d)",
                          tag, h, rows, c->msgs, c->payloads.size(), who, c->signer.size(),
                          c->taken, c->takenPayloads.size());
  }
  brova::log::Lvlf5("%s", line);
  return line;
}

void SignedInStats::add(std::string_view why) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(why);
  // The string is built only for a word's first use; the map's transparent comparison looks up the
  // view directly.
  if (it == counts_.end()) it = counts_.emplace(std::string(why), 0).first;
  ++it->second;
}

std::string SignedInStats::line(uint32_t h) {
  std::map<std::string, int, std::less<>> c;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the shared map in one step, so an outcome added meanwhile lands in the next
    // line.
    c.swap(counts_);
  }
  const auto n = [&c](std::string_view w) {
    auto it = c.find(w);
    return it == c.end() ? 0 : it->second;
  };
  return brova::Sprintf("_SIGNEDIN_ H:%d stored %d dropped: light %d, parent %d, row %d, verify %d",
                        h, n("stored"), n("light"), n("parent"), n("row"), n("verify"));
}

void noteSeen(RelayLayer& s, SeenKind kind, uint32_t h, const std::string& signer, bool taken,
              const common::Hash& payloadHash) {
  Family(s, kind).note(h, signer, taken, payloadHash);
}

void logSeen(RelayLayer& s, SeenKind kind, std::string_view tag, std::string_view who, uint32_t h,
             std::string_view rows) {
  Family(s, kind).log(tag, who, h, rows);
}

void signedIn(RelayLayer& s, std::string_view why) { s.signedInStats.add(why); }

std::string finalizedInLine(RelayLayer& s, uint32_t h) { return s.signedInStats.line(h); }

}  // namespace service
