/*
 * Tells whether this node has been cut off from the others for so long that it must stop writing
 * blocks, and remembers the first early clock block. HeardRecord keeps the last time a clock block
 * was heard in an atomic and saves it to a small file now and then, so a restart does not forget a
 * silence. loadHeard brings the saved time back, isolatedAt makes the decision from plain values,
 * and the free function isolated feeds it the worker queue. EarlyCB is a separate one-place slot
 * under its own mutex.
 */
#include "service/round/isolation.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <utility>

#include "blockchain/store/tip.h"
#include "brova/base/atomic_file.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/round/round_layer.h"
#include "utils/data_paths.h"

namespace service {

namespace {

// The file holds one decimal number and a newline; anything much longer is not ours.
constexpr size_t kHeardFileMax = 64;

int64_t UnixNs(brova::Time t) { return t.time_since_epoch().count(); }

// The file's trimmed text as a signed 64-bit decimal number; none for anything else.
std::optional<int64_t> ParseHeard(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  // from_chars accepts a minus but no plus sign, so a plus is removed first: " +1700\n" gives
  // 1700, while "12x" gives none because the number does not reach the end.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> ReadHeard(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a file that is too long shows itself by filling
  // the 65th byte. A shorter file ends the read early, which is no error; only bad() is.
  std::string text(kHeardFileMax + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kHeardFileMax) return std::nullopt;
  return text;
}

}  // namespace

std::string heardPath() {
  std::string home = utils::GetPWD();
  return home.empty() ? "" : home + "/heard.txt";
}

Isolation isolatedAt(int64_t heardNs, brova::Time start,
                     const std::vector<std::vector<blockchain::WorkerPair>>& queue,
                     std::string_view me, brova::Time now) {
  // Zero stands for nothing heard yet, and the silence is then measured from the start of the
  // process.
  const brova::Time ref = heardNs != 0 ? brova::Time(brova::Duration(heardNs)) : start;
  Isolation out;
  out.quiet = now - ref;
  if (out.quiet < timing::Of(timing::kIsolation)) return out;
  // Isolation needs someone else to be cut off from: with an empty queue, or one that lists only
  // this node, the answer stays false however long the silence.
  for (const auto& row : queue) {
    for (const blockchain::WorkerPair& w : row) {
      if (w.PK != me) {
        out.isolated = true;
        return out;
      }
    }
  }
  return out;
}

HeardRecord::HeardRecord(const brova::Clock& clock, std::string path)
    : clock_(clock), path_(std::move(path)), procStart_(clock.Now()) {}

void HeardRecord::noteHeard(brova::Time t) {
  const int64_t ns = UnixNs(t);
  // The time in memory moves on every call; the file follows only once kHeardSave has passed since
  // the last saved value. With nothing saved yet that value is 0, so the first clock block is
  // written at once.
  heardAt_.store(ns);
  int64_t saved = heardSaved_.load();
  if (ns - saved < timing::Of(timing::kHeardSave).count()) return;
  // Only the task that moves the saved value writes the file.
  if (!heardSaved_.compare_exchange_strong(saved, ns)) return;
  if (path_.empty()) return;
  (void)brova::WriteFileAtomic(path_, std::to_string(ns) + "\n", 0644);
}

void HeardRecord::loadHeard() {
  if (path_.empty()) return;
  std::optional<std::string> text = ReadHeard(path_);
  if (!text) return;
  std::optional<int64_t> v = ParseHeard(*text);
  // A time in the future is refused because it would make the silence negative and hide a real
  // isolation.
  if (!v || *v <= 0 || *v >= clock_.UnixNano()) return;
  int64_t none = 0;
  // Set only while nothing has been heard in this run, so an older time from the file cannot
  // replace a newer one. The saved value follows, which spares noteHeard an immediate rewrite.
  if (heardAt_.compare_exchange_strong(none, *v)) heardSaved_.store(*v);
}

bool HeardRecord::isolated(const std::vector<std::vector<blockchain::WorkerPair>>& queue,
                           std::string_view me, uint32_t tipHeight) {
  const Isolation iso = isolatedAt(heardAt_.load(), procStart_, queue, me, clock_.Now());
  if (iso.isolated) {
    bool was = false;
    // The exchange lets one caller log each change of state; repeated calls in the same state stay
    // silent.
    if (isolatedLogged_.compare_exchange_strong(was, true)) {
      const double minutes = std::chrono::duration<double>(iso.quiet).count() / 60;
      const int64_t heights = iso.quiet / timing::Of(timing::kHeightSpacing);
      brova::log::Lvlf5(
          "[ISOLATED] no CB from any node for %.0f min (%d heights): writing no block — H_%d "
          "holds until the network is heard (no private chain)",
          minutes, heights, tipHeight);
    }
  } else {
    bool was = true;
    if (isolatedLogged_.compare_exchange_strong(was, false)) {
      brova::log::Lvlf5("[ISOLATED] a CB heard again at H_%d — blocks resume", tipHeight);
    }
  }
  return iso.isolated;
}

void EarlyCB::noteEarlyCB(std::string_view sender, int64_t stamp) {
  std::lock_guard lock(mu_);
  // An empty sender means the place is free. The first one noted stays until takeEarlyCB, and
  // later ones are ignored.
  if (!sender_.empty()) return;
  sender_ = sender;
  notedAt_ = clock_.Now();
  stamp_ = stamp;
}

brova::Duration EarlyCB::earlySentBefore() const {
  std::lock_guard lock(mu_);
  // Without a usable stamp the answer is 0; a stamp ahead of our clock gives a negative duration.
  if (stamp_ <= 0) return brova::Duration(0);
  return clock_.Now() - brova::Time(brova::Duration(stamp_));
}

EarlyCB::Taken EarlyCB::takeEarlyCB() {
  std::lock_guard lock(mu_);
  Taken out{std::move(sender_), notedAt_};
  // A moved-from string has no guaranteed content, so it is cleared explicitly; otherwise the
  // place might not count as free again.
  sender_.clear();
  notedAt_ = {};
  stamp_ = 0;
  return out;
}

bool isolated(RoundLayer& s, const blockchain::BlockPtr& tip) {
  std::vector<std::vector<blockchain::WorkerPair>> queue;
  // Without a chain the queue stays empty, and the node is then not held to be isolated. The tip's
  // height matters for the log lines only.
  if (s.chain) queue = blockchain::SnapshotWorkerQueue(*s.chain).rows;
  return s.heard.isolated(queue, s.NodeID(), tip ? tip->Head().Height : 0);
}

}  // namespace service
