/*
 * Keeps a table of messages by hash and prints it round by round. rxFirst or rxOwn makes an entry,
 * rxDup and rxPayload only add to one that exists, and rxSummary removes the older entries and
 * logs them. A copy that comes after its entry was printed is therefore not counted.
 */
#include "service/net/rx_records.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace service::net {

// An id in rows 0 and 2 gives 0,2; a row counts once even if it lists the id twice.
std::string myRows(const WorkerQueueRows& queue, std::string_view id) {
  std::string out;
  for (size_t i = 0; i < queue.size(); ++i) {
    const bool in = std::any_of(queue[i].begin(), queue[i].end(),
                                [&](const blockchain::WorkerPair& m) { return m.PK == id; });
    if (!in) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out.empty() ? "-" : out;
}

// The caller holds mu_. A full table still accepts a key it already has, since replacing that
// entry does not make it grow.
bool RxRecords::roomLocked(const common::Hash& key) const {
  return table_.size() < kRxMaxEntries || table_.contains(key);
}

void RxRecords::rxFirst(std::string_view author, uint32_t latest, const common::Hash& key,
                        const UDPMessage& m) {
  RxEntry e{m.Type, m.Height, std::string(author), 1, latest, clock_.UnixMilli(), {}};
  std::lock_guard lock(mu_);
  if (!roomLocked(key)) return;
  // This also replaces an own entry: copies goes from 0 to 1, and from then on rxDup counts for
  // the key.
  table_[key] = std::move(e);
}

void RxRecords::rxOwn(std::string_view type, uint32_t h, std::string_view author,
                      uint32_t latest, const common::Hash& key) {
  std::lock_guard lock(mu_);
  if (table_.contains(key) || !roomLocked(key)) return;
  table_.emplace(key, RxEntry{std::string(type), h, std::string(author), 0, latest,
                              clock_.UnixMilli(), {}});
}

void RxRecords::rxDup(const common::Hash& key) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it != table_.end() && it->second.copies > 0) ++it->second.copies;
}

void RxRecords::rxPayload(const common::Hash& key, const common::Hash& payloadHash) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end() || !it->second.ph.empty()) return;
  it->second.ph = brova::Sprintf("%x", ByteView(payloadHash.data(), 4));
}

void RxRecords::rxSummary(uint32_t h, std::string_view rows) {
  std::vector<std::pair<common::Hash, RxEntry>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = table_.begin(); it != table_.end();) {
      // Strictly below: at h = 10 an entry made at tip 9 is taken, while one already made at tip
      // 10 waits for a later summary.
      if (it->second.round < h) {
        taken.emplace_back(it->first, std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The hash table has no useful order, so the entries are sorted to make lines comparable. This
  // runs after mu_ is released, so arrivals are not held up.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.typ, a.second.h, a.second.author) <
           std::tie(b.second.typ, b.second.h, b.second.author);
  });
  std::string line =
      brova::Sprintf("_RX_ H:%d k=1/6 cont=true rows=%s n=%d |", h, rows, taken.size());
  for (const auto& [key, e] : taken) {
    line += brova::Sprintf(" %s/%d/%s/%x/%d/%d", e.typ, e.h, utils::Short(e.author),
                           ByteView(key.data(), 4), e.copies, e.ms);
    if (!e.ph.empty()) line += "/" + e.ph;
  }
  brova::log::Lvlf5("%s", line);
}

std::optional<RxEntry> RxRecords::entry(const common::Hash& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t RxRecords::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace service::net
