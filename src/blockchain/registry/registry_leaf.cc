#include "blockchain/registry/registry_leaf.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "kv/kv.h"
#include "utils/atomic_file.h"
#include "utils/data_paths.h"

namespace blockchain {

const brova::Error& errLocalKernel() {
  static const brova::Error err = brova::Error::New("a DB-less client reads no local kernel file");
  return err;
}

const brova::Error& errNoLocalPKDB() {
  static const brova::Error err = brova::Error::New("a DB-less client has no local PKDB");
  return err;
}

const brova::Error& errLeafNotFound() {
  static const brova::Error err = brova::Error::New("pkleaf: PK not present");
  return err;
}

namespace {

// Leaves hold a few rows each: a small first map, doubled by the store when it fills.
constexpr size_t kLeafMapSize = size_t{1} << 20;

// One open leaf and its place in the order of use. Callers get the store through `lease`
// (aliasing pointers that share its count), so the table sees when nobody outside holds it.

uint64_t Leading64(const unsigned char* digest) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
  return v;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The bucket set-up of a leaf's first open in this process.
brova::Error SetUpLeaf(kv::Tx& tx, uint32_t height_tag) {
  for (std::string_view old : {"pk", "srv", "srvoff"}) {
    if (tx.Bucket(old)) {
      if (brova::Error err = tx.DeleteBucket(old)) return err;
    }
  }
  for (std::string_view name : {leafb::kRowV, leafb::kNameV, leafb::kTag, leafb::kFull}) {
    if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
  }
  auto meta = tx.CreateBucketIfNotExists(leafb::kMeta);
  if (!meta) return meta.error();
  if (!meta->Get("tag")) return meta->Put("tag", BE32(height_tag));
  return {};
}

// The highest limit worth asking for: the kernel's ceiling, at most 2^20.
rlim_t FileLimitCeiling() {
  rlim_t ceiling = rlim_t{1} << 20;
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) ceiling = std::min<rlim_t>(ceiling, n);
  return ceiling;
}

// How many leaves may be open at once: three quarters of the open-file limit, at four
// descriptors a leaf (LMDB's data file, its meta-page writer and its lock file, and the
// store's own file lock). Where the limit could be raised far enough this is above the 9797
// leaves there can be.
size_t LeafBudget() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(16, static_cast<size_t>(lim.rlim_cur) * 3 / 16);
}

// Closes the least recently used leaves that only the table holds until the table is within
// its budget. Needs `t.mu` held; copies of a table entry are only made under it, so an entry
// held by the table alone cannot be picked up while it is closed.
void TrimLeaves(LeafTable& t) {
  const size_t budget = LeafBudget();
  for (auto it = t.uses.end(); t.open.size() > budget && it != t.uses.begin();) {
    --it;
    auto leaf = t.open.find(*it);
    if (leaf == t.open.end() || !leaf->second.Idle()) continue;
    (void)leaf->second.db->Close();  // gives up the table's share only
    t.open.erase(leaf);
    it = t.uses.erase(it);
  }
}

// Enters a newly opened leaf as the most recently used and lends it out.
std::shared_ptr<kv::DB> Enter(LeafTable& t, const std::string& key, std::shared_ptr<kv::DB> db) {
  t.uses.push_front(key);
  // The lease owns its own copy of the handle: aliasing it counts the borrowers alone.
  auto holder = std::make_shared<std::shared_ptr<kv::DB>>(db);
  std::shared_ptr<kv::DB> lease(holder, holder->get());
  auto [it, added] = t.open.insert_or_assign(key, OpenLeaf{std::move(db), std::move(lease), t.uses.begin()});
  return it->second.Lend();
}

// Closes and forgets one leaf of the table, if it is there.
void Forget(LeafTable& t, const std::string& key) {
  if (auto it = t.open.find(key); it != t.open.end()) {
    (void)it->second.db->Close();  // gives up the table's share only
    t.uses.erase(it->second.use);
    t.open.erase(it);
  }
}

}  // namespace

LeafIndex pkIndex(std::string_view did) {
  // The digests with the digest fetched once: the one-shot SHA256 looks it up every call, and
  // every row read and write finds its leaf here.
  const common::Hash first = Sha256(did);
  const common::Hash second = Sha256(ByteView(first.data(), first.size()));
  return LeafIndex{static_cast<uint32_t>(Leading64(first.data()) % kLeafDirs),
                   static_cast<uint32_t>(Leading64(second.data()) % kLeafFilesPerDir)};
}

std::string leafPath(LeafIndex leaf) {
  // Every leaf open and lookup names its leaf: the cleaned folder is kept per task and home,
  // and the two numbers, which cleaning leaves as they are, go on its end.
  thread_local std::string home, folder;
  std::string now = utils::GetPWD();
  if (folder.empty() || now != home) {
    folder = utils::GetFilePath("pk");
    home = std::move(now);
  }
  std::string path = folder;
  path.push_back('/');
  path.append(std::to_string(leaf.d));
  path.push_back('/');
  path.append(std::to_string(leaf.f));
  return path;
}

std::string leafRoot() { return utils::GetAbsPath("pk"); }

void RaiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every leaf of a full registry open at once, a few descriptors each, and room for
    // sockets beside them.
    constexpr rlim_t kWanted = 65536;
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= kWanted) return;
    const rlim_t ceiling = FileLimitCeiling();
    struct rlimit want = lim;
    want.rlim_cur = std::min(ceiling, std::max<rlim_t>(kWanted, lim.rlim_cur));
    if (lim.rlim_max != RLIM_INFINITY && want.rlim_cur > lim.rlim_max) want.rlim_max = want.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      brova::log::Lvlf5("[PKDB] open-file limit raised from %d to %d", lim.rlim_cur, want.rlim_cur);
      return;
    }
    // Without the privilege to lift the hard limit, the soft one can still reach it.
    want = lim;
    want.rlim_cur = lim.rlim_max;
    if (want.rlim_cur != lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      brova::log::Lvlf5("[PKDB] open-file limit raised from %d to %d", lim.rlim_cur, want.rlim_cur);
    }
  });
}

namespace {

// How every leaf store is opened.
kv::Options leafOptions() {
  kv::Options options;
  options.mode = 0600;
  options.timeout = std::chrono::seconds(5);
  options.initial_map_size = kLeafMapSize;
  return options;
}

}  // namespace

brova::Result<std::shared_ptr<kv::DB>> openLeaf(LeafIndex leaf, bool create, uint32_t height_tag) {
  if (NoDB.load()) return brova::Fail(errLocalKernel());
  RaiseFileLimit();
  const std::string key = leafPath(leaf);
  LeafTable& t = Leaves();
  std::unique_lock lock(t.mu);
  // Another task opening the same leaf: its outcome first.
  t.opened.wait(lock, [&] { return !t.opening.contains(key); });
  if (auto it = t.open.find(key); it != t.open.end()) {
    t.uses.splice(t.uses.begin(), t.uses, it->second.use);
    return it->second.Lend();
  }
  std::string path = key;
  const bool made = !FileExists(path);
  if (made) {
    if (!create) return std::shared_ptr<kv::DB>();
    // The folders under the table's lock: two tasks making the same height-tagged folder at
    // once would fail one of them.
    path = utils::GetPathWithHeight(height_tag, "pk", std::to_string(leaf.d),
                                    std::to_string(leaf.f));
    t.set_up.erase(key);
  }
  // A leaf closed to save descriptors and opened again is not set up twice.
  const bool set_up = t.set_up.contains(key);
  // The store is opened and set up outside the lock, so that other leaves open meanwhile.
  t.opening.insert(key);
  lock.unlock();
  brova::Result<std::shared_ptr<kv::DB>> db = kv::Open(path, leafOptions());
  brova::Error err = db ? brova::Error() : db.error();
  if (!err && !set_up) {
    err = (*db)->Update([&](kv::Tx& tx) { return SetUpLeaf(tx, height_tag); });
    if (err) (void)(*db)->Close();  // the set-up's error is the one reported
  }
  lock.lock();
  t.opening.erase(key);
  t.opened.notify_all();
  // The file exists now (or its open failed): the cached list of leaf files is stale.
  if (made) ++t.gen;
  if (err) return brova::Fail(err);
  t.set_up.insert(key);
  std::shared_ptr<kv::DB> lent = Enter(t, key, *db);
  TrimLeaves(t);  // the new leaf is lent out already, so it stays
  return lent;
}

brova::Result<bool> walkLeaf(LeafIndex leaf, const kv::TxFn& fn) {
  if (NoDB.load()) return brova::Fail(errLocalKernel());
  RaiseFileLimit();
  const std::string key = leafPath(leaf);
  LeafTable& t = Leaves();
  std::unique_lock lock(t.mu);
  t.opened.wait(lock, [&] { return !t.opening.contains(key); });
  if (auto it = t.open.find(key); it != t.open.end()) {
    // A walk's read is no use that should keep the leaf open: the order of use stays.
    std::shared_ptr<kv::DB> db = it->second.Lend();
    lock.unlock();
    if (brova::Error err = db->View(fn)) return brova::Fail(err);
    return true;
  }
  if (!FileExists(key)) return false;
  // Marked as being opened for the whole read: an opener for writing must not be handed this
  // read-only store, nor open the file a second time while it is open.
  t.opening.insert(key);
  lock.unlock();
  kv::Options options = leafOptions();
  options.read_only = true;
  options.without_readers = true;
  brova::Result<std::shared_ptr<kv::DB>> db = kv::Open(key, options);
  brova::Error err = db ? (*db)->View(fn) : db.error();
  if (db) (void)(*db)->Close();
  lock.lock();
  t.opening.erase(key);
  t.opened.notify_all();
  if (err) return brova::Fail(err);
  return true;
}

bool leafOpen(LeafIndex leaf) {
  const std::string key = leafPath(leaf);
  LeafTable& t = Leaves();
  std::lock_guard lock(t.mu);
  return t.open.contains(key);
}

size_t openLeafCount() {
  LeafTable& t = Leaves();
  std::lock_guard lock(t.mu);
  return t.open.size();
}

brova::Error dropLeaf(LeafIndex leaf) {
  const std::string path = leafPath(leaf);
  const std::string d = std::to_string(leaf.d);
  const std::string f = std::to_string(leaf.f);
  LeafTable& t = Leaves();
  std::unique_lock lock(t.mu);
  t.opened.wait(lock, [&] { return !t.opening.contains(path); });
  Forget(t, path);
  t.set_up.erase(path);
  ++t.gen;
  bool gone = false;
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) return utils::PathError("remove", path, errno);
    gone = true;
  }
  // The store's lock file beside the leaf goes with it.
  ::unlink((path + "-lock").c_str());
  if (gone) {
    brova::log::Lvlf5("[PKDB] leaf pk/%s/%s already gone", d, f);
    if (!FileExists(utils::DirPath(path))) return {};
  }
  if (!utils::RemoveDirWithTag(path).empty()) {
    brova::log::Lvlf5("[PKDB] leaf pk/%s/%s emptied — removed, and its directory pk/%s (only its TAG left)",
                      d, f, d);
  } else {
    brova::log::Lvlf5("[PKDB] leaf pk/%s/%s emptied — removed", d, f);
  }
  return {};
}

std::vector<uint64_t> numericEntries(const std::string& dir) {
  std::vector<uint64_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    uint64_t n = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (err == std::errc{} && end == name.data() + name.size() && !name.empty()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<LeafIndex> leafFiles(const std::string& root) {
  LeafTable& t = Leaves();
  std::lock_guard lock(t.mu);
  if (t.list_valid && t.list_root == root && t.list_gen == t.gen) return t.list;
  std::vector<LeafIndex> list;
  for (uint64_t d : numericEntries(root)) {
    // Entries outside the leaf ranges are not leaves, whatever their names.
    if (d >= kLeafDirs) continue;
    for (uint64_t f : numericEntries(root + "/" + std::to_string(d))) {
      if (f < kLeafFilesPerDir) list.push_back({static_cast<uint32_t>(d), static_cast<uint32_t>(f)});
    }
  }
  t.list_valid = true;
  t.list_root = root;
  t.list_gen = t.gen;
  t.list = list;
  return list;
}

std::vector<LeafIndex> leafFiles() { return leafFiles(leafRoot()); }

uint64_t leafFilesGen() {
  LeafTable& t = Leaves();
  std::lock_guard lock(t.mu);
  return t.gen;
}

void closeLeaves() {
  LeafTable& t = Leaves();
  std::unique_lock lock(t.mu);
  t.opened.wait(lock, [&] { return t.opening.empty(); });
  for (auto& [path, leaf] : t.open) (void)leaf.db->Close();  // the table's share only
  t.open.clear();
  t.uses.clear();
  t.set_up.clear();
  ++t.gen;
}

}  // namespace blockchain
