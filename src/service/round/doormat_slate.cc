/*
 * Decides once per run whether download/ must be emptied and filled afresh, and does so.
 * slateStart records the tip the run began with; slateTick compares a later tip with it under
 * Slate::mu, and doormatSlate does the slow file work after that lock is released. slateStart has
 * to come before the deciding tick, since a start tip still at 0 makes a tip of 60 or more look
 * like a return.
 */
#include "service/round/doormat_slate.h"

#include <dirent.h>

#include <array>
#include <cstring>
#include <vector>

#include "blockchain/registry/registry.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/peers/seed_lists.h"
#include "service/round/round_layer.h"
#include "utils/data_paths.h"
#include "utils/remove_tree.h"

namespace service {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0644;

// The names in a folder; none when it cannot be listed.
std::vector<std::string> entries(const std::string& dir) {
  // The names are collected and the handle closed before the caller deletes, so no removal
  // disturbs a running readdir.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

// A missing chain or a failed lookup also counts as no row.
bool hasRow(RoundLayer& s) {
  if (!s.chain) return false;
  const brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, s.NodeID());
  return row && *row;
}

}  // namespace

void slateStart(RoundLayer& s, uint32_t tip) {
  std::lock_guard lock(s.slate.mu);
  s.slate.startTip = tip;
}

void slateTick(RoundLayer& s, const blockchain::BlockPtr& latest) {
  if (!latest || !latest->Header) return;
  const uint32_t tip = latest->Head().Height;
  // Read before the slate's lock: no two locks at once.
  const bool behind = s.isSyncing() || uint64_t(tip) + 2 < s.cleaning.netTop.load();
  uint32_t start = 0;
  {
    std::lock_guard lock(s.slate.mu);
    // A node that is behind leaves decided false, so a later tick asks again: at network top 100,
    // tip 97 waits and tip 98 decides.
    if (s.slate.decided || behind) return;
    s.slate.decided = true;
    start = s.slate.startTip;
  }
  // From start 100, tip 159 changes nothing and tip 160 is a return; the 64-bit sum cannot wrap
  // for a start near the top of the range.
  if (!hasRow(s)) {
    doormatSlate(s, tip, "a join");
  } else if (uint64_t(tip) >= uint64_t(start) + kSlateAway) {
    doormatSlate(s, tip, brova::Sprintf("a return after %d heights away", tip - start));
  }
}

void doormatSlate(RoundLayer& s, uint32_t h, const std::string& why) {
  const std::string home = utils::GetPWD();
  // Without a known home there is no doormat to clean: never a folder relative to the
  // working directory.
  if (home.empty()) return;
  std::vector<std::string> hosts;
  // Gathered before the folder is emptied. A full server gathers none and so gets the folder but
  // no list file.
  if (!s.IsFullServer()) {
    eachSeed(false, [&](const std::string& host) {
      hosts.push_back(host);
      return true;
    });
  }
  const std::string dir = utils::JoinPath(std::array<std::string_view, 2>{home, "download"});
  int removed = 0;
  for (const std::string& name : entries(dir)) {
    if (!utils::RemoveTreeNoFollow(dir + "/" + name)) ++removed;
  }
  if (!utils::MakeDirAll(dir, kDirMode) && !hosts.empty()) {
    std::string text;
    for (const std::string& host : hosts) text += host + "\n";
    (void)brova::WriteFileAtomic(dir + "/bootstrappers.csv", text, kFileMode);  // not reported
  }
  brova::log::Lvlf5("_DOORMAT_ H:%d %s: the doormat cleaned (%d entries) and set up again", h,
                    why, removed);
  s.Go([rel = s.releases] { rel->pullUntilDone(); });
}

}  // namespace service
