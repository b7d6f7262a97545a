#include "service/payload/kept_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "utils/data_paths.h"

namespace service {

namespace {

std::string HomeFile(std::string_view name) {
  const std::string home = utils::GetPWD();
  return utils::JoinPath(std::array<std::string_view, 2>{home, name});
}

// Writes all of `text` to fd.
brova::Error WriteAll(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return brova::PathError("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Opens `path` for appending, creating it with mode 0600.
int OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A umask cannot widen the mode, but a file that stood before may be wider.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// Removes a file; a missing one is no error.
brova::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return brova::PathError("remove", path, errno);
}

std::string UTCStamp(brova::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm parts{};
  ::gmtime_r(&tt, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return text;
}

common::Hash HashOfText(std::string_view text) {
  common::Hash h{};
  if (text.size() != 64) return h;
  brova::Result<brova::Bytes> b = brova::HexDecode(text);
  if (!b || b->size() != h.size()) return h;
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

}  // namespace

// ---- The records' helpers ----

std::string keptChunk::key() const { return chunkKey(FromH, Hash); }

std::string chunkKey(uint32_t h, std::string_view hash) { return brova::Sprintf("%d:%s", h, hash); }

std::string hashText(const common::Hash& h) {
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

std::string identKey(const blockchain::ReplayPos& pos) {
  return brova::Sprintf("%d:%d:%s", pos.FromH, pos.Ord, hashText(pos.Hash));
}

size_t keptTotal(const blockchain::Payload* p) {
  if (p == nullptr) return 0;
  return p->Nodes.size() + p->TXs.size() + p->Names.size();
}

std::shared_ptr<blockchain::Payload> replayContent(const blockchain::Payload& p) {
  auto out = std::make_shared<blockchain::Payload>();
  out->Height = p.Height;
  out->Nodes = p.Nodes;
  out->Attrs = p.Attrs;
  out->TXs = p.TXs;
  out->Names = p.Names;
  out->Replay = p.Replay;
  out->Hist = p.Hist;
  return out;
}

std::vector<blockchain::ReplayRef> chunkRefs(const keptChunk& ch) {
  std::vector<blockchain::ReplayRef> out;
  if (!ch.P) return out;
  const blockchain::Payload& p = *ch.P;
  const common::Hash own = HashOfText(ch.Hash);
  const size_t counts[3] = {p.Nodes.size(), p.TXs.size(), p.Names.size()};
  uint32_t ord = 0;
  out.reserve(counts[0] + counts[1] + counts[2]);
  for (uint32_t kind = 0; kind < 3; ++kind) {
    for (uint32_t i = 0; i < counts[kind]; ++i, ++ord) {
      blockchain::ReplayRef r{kind, i, blockchain::ReplayPos{ch.FromH, ord, own}};
      for (const blockchain::ReplayRef& was : p.Replay) {
        if (was.Kind == kind && was.Index == i) {
          r.Pos = was.Pos;
          break;
        }
      }
      out.push_back(r);
    }
  }
  return out;
}

// ---- The store ----

KeptStore::~KeptStore() {
  std::lock_guard lock(mu_);
  closeJournalLocked();
}

std::string KeptStore::keptPath() { return HomeFile(kKeptFile); }
std::string KeptStore::keptJournalPath() { return HomeFile(kKeptJournalFile); }
std::string KeptStore::keptOmitPath() { return HomeFile(kKeptOmitFile); }

void KeptStore::closeJournalLocked() {
  if (j_ >= 0) ::close(j_);
  j_ = -1;
}

KeptStore::Chunk KeptStore::keptFindLocked(std::string_view key) const {
  // The same as comparing key() with each, without formatting one per chunk.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string_view height = key.substr(0, colon);
  const std::string_view hash = key.substr(colon + 1);
  for (const Chunk& c : ch_) {
    if (c->Hash == hash && std::to_string(c->FromH) == height) return c;
  }
  return nullptr;
}

bool KeptStore::keptPushLocked(const Chunk& ch) {
  if (!ch || !ch->P) return false;
  if (ch->Seq == 0) ch->Seq = ++seq_;
  if (Chunk kept = keptFindLocked(ch->key())) {
    kept->Seq = std::min(kept->Seq, ch->Seq);
    if (!ch->Want.empty()) kept->Want = ch->Want;
    return false;
  }
  ch_.push_back(ch);
  return true;
}

void KeptStore::keptDropLocked(std::string_view key) {
  const Chunk c = keptFindLocked(key);
  if (c) ch_.erase(std::find(ch_.begin(), ch_.end(), c));
}

std::vector<KeptStore::Chunk> KeptStore::keptSortedLocked() const {
  std::vector<Chunk> out = ch_;
  std::stable_sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) {
    if (a->FromH != b->FromH) return a->FromH < b->FromH;
    return a->Seq < b->Seq;
  });
  return out;
}

void KeptStore::keptPruneIdsLocked() {
  if (ids_.size() <= kKeptMaxIds) return;
  std::vector<std::pair<uint32_t, const std::string*>> order;
  order.reserve(ids_.size());
  for (const auto& [key, h] : ids_) order.emplace_back(h, &key);
  const size_t excess = ids_.size() - kKeptMaxIds;
  // Only the lowest `excess` entries matter; the map already orders equal heights by key.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess) - 1,
                   order.end(), [](const auto& a, const auto& b) {
                     if (a.first != b.first) return a.first < b.first;
                     return *a.second < *b.second;
                   });
  std::vector<std::string> gone;
  gone.reserve(excess);
  for (size_t i = 0; i < excess; ++i) gone.push_back(*order[i].second);
  for (const std::string& k : gone) ids_.erase(k);
}

void KeptStore::keptJournalAppendLocked(const keptRec& rec) {
  const std::string path = keptJournalPath();
  if (j_ < 0) {
    j_ = OpenAppend(path);
    if (j_ < 0) {
      brova::log::Lvlf5("_KEPT_ journal: %v", brova::PathError("open", path, errno));
      return;
    }
  }
  std::string line = brova::json::Encode(rec);
  line.push_back('\n');
  brova::Error err = WriteAll(j_, line, path);
  if (!err && ::fdatasync(j_) != 0) err = brova::PathError("sync", path, errno);
  if (err) {
    brova::log::Lvlf5("_KEPT_ journal append: %v", err);
    return;
  }
  if (++jLines_ >= kKeptJournalLines) keptSave();
}

void KeptStore::keptSave() {
  if (ch_.empty() && ids_.empty()) {
    closeJournalLocked();
    for (const std::string& path : {keptPath(), keptJournalPath()}) {
      if (brova::Error err = RemoveFile(path)) brova::log::Lvlf5("_KEPT_ %v", err);
    }
    jLines_ = 0;
    return;
  }
  keptSnap snap;
  snap.V = kKeptVersion;
  snap.Seq = seq_;
  std::vector<keptChunk> items;
  for (const Chunk& c : keptSortedLocked()) items.push_back(*c);
  if (!items.empty()) snap.Items = std::move(items);
  snap.Hist = hist_;
  snap.Ids = ids_;
  // The snapshot is on disk (file and folder flushed) before the journal is emptied: a power
  // cut in between leaves the old snapshot with the whole journal, or the new one.
  if (brova::Error err = brova::WriteFileAtomic(keptPath(), brova::json::Encode(snap), 0600)) {
    brova::log::Lvlf5("_KEPT_ not saved: %v", err);
    return;
  }
  if (j_ >= 0 && ::ftruncate(j_, 0) != 0) {
    brova::log::Lvlf5("_KEPT_ journal truncate: %v",
                      brova::PathError("truncate", keptJournalPath(), errno));
  }
  jLines_ = 0;
}

void KeptStore::keptOmitAppend(const keptChunk* ch, std::string_view kind, std::string_view recJSON,
                               std::string_view why) {
  if (ch == nullptr || recJSON.empty()) return;
  keptOmit line;
  line.FromH = ch->FromH;
  line.Hash = ch->Hash;
  line.Kind = std::string(kind);
  line.Rec = brova::json::RawJSON(recJSON);
  line.Why = std::string(why);
  std::string text = brova::json::Encode(line);
  text.push_back('\n');
  const std::string path = keptOmitPath();
  const int fd = OpenAppend(path);
  if (fd < 0) {
    brova::log::Lvlf5("_KEPT_ omitted: %v", brova::PathError("open", path, errno));
    return;
  }
  brova::Error err = WriteAll(fd, text, path);
  if (!err && ::fdatasync(fd) != 0) err = brova::PathError("sync", path, errno);
  ::close(fd);
  if (err) brova::log::Lvlf5("_KEPT_ omitted: %v", err);
}

KeptStore::View KeptStore::view() {
  std::lock_guard lock(mu_);
  View v;
  for (const Chunk& c : keptSortedLocked()) v.chunks.push_back(*c);
  v.seq = seq_;
  v.hist = hist_;
  v.ids = ids_;
  return v;
}

// ---- The hooks ----

void KeptStore::notePopped(const blockchain::BlockPtr& b) {
  if (!on_.load() || !b || !b->Payload || keptTotal(b->Payload.get()) == 0) return;
  const blockchain::Payload& p = *b->Payload;
  const uint32_t h = b->Head().Height;
  auto ch = std::make_shared<keptChunk>();
  ch->FromH = h;
  ch->Hash = hashText(blockchain::BlockHash(b->Head()));
  ch->P = replayContent(p);
  ch->Prev = hashText(b->Head().PrevHash);
  size_t pending = 0;
  {
    std::lock_guard lock(mu_);
    if (!keptPushLocked(ch)) return;
    hist_[h] = ch->Hash;
    keptRec rec;
    for (const blockchain::ReplayRef& r : p.Replay) {
      const std::string key = identKey(r.Pos);
      auto it = ids_.find(key);
      if (it == ids_.end() || it->second != h) continue;
      ids_.erase(it);
      rec.Unplace.push_back(key);
    }
    rec.Items.push_back(*ch);
    rec.Hist[h] = ch->Hash;
    keptJournalAppendLocked(rec);
    pending = ch_.size();
  }
  brova::log::Lvlf5("_KEPT_ H:%d popped: chunk saved (%d rows, %d TXs, %d names; %d chunks pending)",
                    h, p.Nodes.size(), p.TXs.size(), p.Names.size(), pending);
}

void KeptStore::noteAccepted(const blockchain::BlockPtr& b) {
  if (!on_.load() || !b || !b->Payload || b->Payload->Replay.empty()) return;
  const uint32_t h = b->Head().Height;
  size_t dropped = 0;
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    keptRec rec;
    for (const blockchain::ReplayRef& r : b->Payload->Replay) {
      const std::string key = identKey(r.Pos);
      rec.Place[key] = h;
      ids_[key] = h;
    }
    for (const Chunk& c : keptSortedLocked()) {
      std::vector<std::string> want = c->Want;
      if (want.empty()) {
        for (const blockchain::ReplayRef& r : chunkRefs(*c)) want.push_back(identKey(r.Pos));
      }
      if (want.empty()) continue;
      const bool all = std::all_of(want.begin(), want.end(),
                                   [&](const std::string& k) { return ids_.contains(k); });
      if (!all) continue;
      rec.Drop.push_back(c->key());
      keptDropLocked(c->key());
    }
    keptPruneIdsLocked();
    keptJournalAppendLocked(rec);
    dropped = rec.Drop.size();
    left = ch_.size();
  }
  if (dropped > 0) {
    brova::log::Lvlf5("_KEPT_ H:%d accepted: %d chunk(s) written again and now on chain (%d left)",
                      h, dropped, left);
  }
}

// ---- The start ----

void KeptStore::keptLoad() {
  std::lock_guard lock(mu_);
  on_.store(true);
  const std::string path = keptPath();
  std::optional<std::string> text = brova::ReadAll(path);
  if (!text) {
    if (errno != ENOENT) brova::log::Lvlf5("_KEPT_ %v", brova::PathError("open", path, errno));
  } else {
    brova::Result<keptSnap> snap = brova::json::Decode<keptSnap>(*text);
    if (!snap || snap->V != kKeptVersion) {
      brova::log::Lvlf5("_KEPT_ %s is a pre-r164 store — not reloaded (its file stands)", path);
    } else {
      if (snap->Items) {
        for (keptChunk& c : *snap->Items) keptPushLocked(std::make_shared<keptChunk>(std::move(c)));
      }
      seq_ = std::max(seq_, snap->Seq);
      for (const auto& [h, hash] : snap->Hist) hist_[h] = hash;
      for (const auto& [k, h] : snap->Ids) ids_[k] = h;
    }
  }

  const std::string jpath = keptJournalPath();
  if (FILE* f = std::fopen(jpath.c_str(), "rbe")) {
    std::string line;
    bool tooLong = false;
    auto replay = [&] {
      brova::Result<keptRec> rec = brova::json::Decode<keptRec>(line);
      if (!rec) return;
      for (keptChunk& c : rec->Items) keptPushLocked(std::make_shared<keptChunk>(std::move(c)));
      for (const auto& [h, hash] : rec->Hist) hist_[h] = hash;
      for (const std::string& k : rec->Drop) keptDropLocked(k);
      for (const auto& [k, h] : rec->Place) ids_[k] = h;
      for (const std::string& k : rec->Unplace) ids_.erase(k);
      for (auto& [k, want] : rec->Want) {
        if (Chunk c = keptFindLocked(k)) c->Want = std::move(want);
      }
    };
    std::array<char, 64 * 1024> buf;
    while (!tooLong) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      while (!chunk.empty()) {
        const size_t lf = chunk.find('\n');
        const std::string_view part = chunk.substr(0, lf);
        if (line.size() + part.size() > kKeptMaxLine) {
          tooLong = true;
          break;
        }
        line.append(part);
        if (lf == std::string_view::npos) break;
        replay();
        line.clear();
        chunk.remove_prefix(lf + 1);
      }
    }
    // A last line without its line feed counts as well, unless reading stopped on an error.
    if (!tooLong && !std::ferror(f) && !line.empty()) replay();
    std::fclose(f);
  }

  size_t bytes = 0;
  for (const Chunk& c : ch_) {
    seq_ = std::max(seq_, c->Seq);
    bytes += payloadSize(*c->P);
  }
  if (!ch_.empty()) {
    brova::log::Lvlf5(
        "_KEPT_ %d popped chunks from earlier digs, to be written into the blocks going up (%d B)",
        ch_.size(), bytes);
  }
}

void KeptStore::keptAnchor(const std::function<std::string(uint32_t h)>& ours) {
  std::lock_guard lock(mu_);
  if (ch_.empty()) return;
  std::set<std::string> hashes;
  for (const Chunk& c : ch_) hashes.insert(c->Hash);
  size_t foreign = 0;
  for (const Chunk& c : ch_) {
    const bool anchored = !c->Prev.empty() && c->FromH > 0 &&
                          (hashes.contains(c->Prev) || (ours && c->Prev == ours(c->FromH - 1)));
    if (!anchored) ++foreign;
  }
  if (foreign == 0) return;
  closeJournalLocked();
  const std::string suffix = ".other-chain-" + UTCStamp(clock_.Now());
  for (const std::string& path : {keptPath(), keptJournalPath()}) {
    const std::string to = path + suffix;
    if (::rename(path.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      brova::log::Lvlf5("_KEPT_ set aside %s: %v", path, brova::PathError("rename", path, errno));
    }
  }
  brova::log::Lvlf5(
      "_KEPT_ %d of %d popped chunks are not from this chain — the store is set aside (%s), never "
      "written back",
      foreign, ch_.size(), suffix);
  ch_.clear();
  hist_.clear();
  ids_.clear();
  jLines_ = 0;
}

}  // namespace service
