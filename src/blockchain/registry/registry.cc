#include "blockchain/registry/registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registry_did.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "kv/kv.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// True when the DID has at least one version in the leaf.
bool hasVersion(kv::Tx& tx, std::string_view did) {
  auto rows = tx.Bucket(leafb::kRowV);
  if (!rows) return false;
  const std::string prefix = DIDPrefix(did);
  kv::Cursor c = rows->Cursor();
  auto e = c.Seek(prefix);
  if (!e) return false;
  const std::string_view key = AsText(e->first);
  return key.size() == prefix.size() + 4 && key.starts_with(prefix);
}

// The keys of `bucket` that start with `prefix`, copied out so that they can be deleted.
brova::Result<std::vector<std::string>> keysWithPrefix(kv::Bucket& bucket, std::string_view prefix) {
  std::vector<std::string> keys;
  kv::Cursor c = bucket.Cursor();
  for (auto e = c.Seek(prefix); e && AsText(e->first).starts_with(prefix); e = c.Next()) {
    keys.emplace_back(AsText(e->first));
  }
  if (c.err()) return brova::Fail(c.err());
  return keys;
}

brova::Error deleteAll(kv::Bucket& bucket, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (brova::Error err = bucket.Delete(key)) return err;
  }
  return {};
}

// The stored value of a version: the registration height's 4 bytes, then the row's JSON
// without its names (they live in the name events). A row without names is coded as it is.
std::string versionValue(std::string_view reg_bytes, const Node& row) {
  std::string value(reg_bytes);
  if (row.Names.empty()) {
    value += brova::json::Encode(row);
  } else {
    Node bare = row;
    bare.Names.clear();
    value += brova::json::Encode(bare);
  }
  return value;
}

// A row that travelled as its bytes (base64 in JSON); empty bytes are no row.
brova::Result<NodePtr> rowFromBytes(std::string_view call, const brova::Bytes& bytes) {
  if (bytes.empty()) return NodePtr();
  NodePtr row = NodeFromBytes(bytes);
  if (row == nullptr) {
    return brova::Fail(brova::Errorf("%s: an answer of %d bytes that is no row", call, bytes.size()));
  }
  return row;
}

}  // namespace

// ---- Reads inside a transaction ----

std::optional<VersionView> versionOf(const std::optional<kv::Cursor::Entry>& e, std::string_view did) {
  if (!e) return std::nullopt;
  const std::string_view key = AsText(e->first);
  if (key.size() != did.size() + 5 || !key.starts_with(did) || key[did.size()] != '\0') {
    return std::nullopt;
  }
  return VersionView{key, AsText(e->second), ReadBE32(e->first.data() + did.size() + 1)};
}

brova::Result<std::optional<VersionView>> versionAt(kv::Cursor& c, std::string_view did, uint32_t h) {
  const std::string key = VersionKey(did, h);
  // The sought key itself, else the key before the first one after it (the last key when
  // none is after it).
  const auto at = c.Seek(key);
  const bool exact = at && AsText(at->first) == key;
  const auto found = exact ? at : (at ? c.Prev() : (c.err() ? std::nullopt : c.Last()));
  if (c.err()) return brova::Fail(c.err());
  return versionOf(found, did);
}

brova::Result<std::optional<RowVersion>> rowAt(kv::Tx& tx, std::string_view did, uint32_t h) {
  auto rows = tx.Bucket(leafb::kRowV);
  if (!rows) return std::optional<RowVersion>();
  kv::Cursor c = rows->Cursor();
  brova::Result<std::optional<VersionView>> v = versionAt(c, did, h);
  if (!v) return brova::Fail(v.error());
  if (!*v) return std::optional<RowVersion>();
  return RowVersion{std::string((*v)->value), (*v)->height};
}

brova::Result<std::optional<LatestVersion>> latestIn(kv::Tx& tx, std::string_view did) {
  auto rows = tx.Bucket(leafb::kRowV);
  if (!rows) return std::optional<LatestVersion>();
  kv::Cursor c = rows->Cursor();
  // As rowAt reads the latest version, with only the value's first bytes copied out.
  brova::Result<std::optional<VersionView>> v = versionAt(c, did, kLatestHeight);
  if (!v) return brova::Fail(v.error());
  if (!*v) return std::optional<LatestVersion>();
  return LatestVersion{(*v)->height, std::string((*v)->value.substr(0, 4))};
}

brova::Result<NamesAsOf> namesAt(kv::Tx& tx, std::string_view did, uint32_t h) {
  NamesAsOf out;
  auto events = tx.Bucket(leafb::kNameV);
  if (!events) return out;
  const std::string prefix = DIDPrefix(did);
  // Every name ever added, in the order of its first addition (a name dropped and added
  // again keeps that place), with the height of its latest addition and whether it is held.
  struct Taken {
    std::string name;
    uint32_t at = 0;
    bool held = false;
  };
  std::vector<Taken> taken;
  kv::Cursor c = events->Cursor();
  for (auto e = c.Seek(prefix); e; e = c.Next()) {
    const std::string_view key = AsText(e->first);
    if (key.size() <= prefix.size() + 4 || !key.starts_with(prefix)) break;
    const uint32_t at = ReadBE32(e->first.data() + prefix.size());
    if (at > h) break;
    const std::string_view name = key.substr(prefix.size() + 4);
    auto it = std::find_if(taken.begin(), taken.end(), [&](const Taken& t) { return t.name == name; });
    if (AsText(e->second) == "+") {
      if (it == taken.end()) {
        taken.push_back(Taken{std::string(name), at, true});
      } else {
        it->at = at;
        it->held = true;
      }
    } else if (it != taken.end()) {
      it->held = false;
    }
    out.height = at;
  }
  if (c.err()) return brova::Fail(c.err());
  for (const Taken& t : taken) {
    if (t.held) out.names.push_back(t.name + "|" + std::to_string(t.at));
  }
  return out;
}

brova::Result<Node> rowNode(kv::Tx& tx, std::string_view did, std::string_view value, uint32_t h) {
  if (value.size() < 4) {
    return brova::Fail(brova::Errorf("row of %s: a value of %d bytes", utils::Short(did), value.size()));
  }
  auto row = brova::json::Decode<Node>(value.substr(4));
  if (!row) return brova::Fail(row.error());
  auto names = namesAt(tx, did, h);
  if (!names) return brova::Fail(names.error());
  row->Names = std::move(names->names);
  row->NamesHeight = names->height;
  return row;
}

uint32_t lastCBIn(kv::Tx& tx, std::string_view did) {
  auto notes = tx.Bucket(leafb::kLastCB);
  if (!notes) return 0;
  auto v = notes->Get(did);
  if (!v || v->size() != 4) return 0;
  return ReadBE32(v->data());
}

// ---- Public reads ----

brova::Result<NodePtr> pkAsOfLocal(std::string_view did, uint32_t h) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db) return brova::Fail(db.error());
  if (*db == nullptr) return NodePtr();
  NodePtr out;
  brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
    auto version = rowAt(tx, id, h);
    if (!version) return version.error();
    if (!*version) return {};
    auto row = rowNode(tx, id, (*version)->value, h);
    if (!row) return row.error();
    out = std::make_shared<Node>(std::move(*row));
    return {};
  });
  if (err) return brova::Fail(err);
  return out;
}

brova::Result<NodePtr> PKAsOf(BlockChain& bc, std::string_view did, uint32_t h) {
  if (!NoDB.load()) return pkAsOfLocal(did, h);
  brova::Bytes bytes;
  if (brova::Error err = callInto(bc, "PKAsOf", callAsOfIn{RegistryDID(did), h}, &bytes)) {
    return brova::Fail(err);
  }
  return rowFromBytes("PKAsOf", bytes);
}

brova::Result<NodePtr> pkAsOf(BlockChain& bc, std::string_view did, uint32_t h) {
  return PKAsOf(bc, did, h);
}

brova::Result<NodePtr> GetPKById(BlockChain& bc, std::string_view did) {
  if (!NoDB.load()) return pkAsOfLocal(did, kLatestHeight);
  brova::Bytes bytes;
  if (brova::Error err = callInto(bc, "GetPKById", RegistryDID(did), &bytes)) return brova::Fail(err);
  return rowFromBytes("GetPKById", bytes);
}

brova::Result<NodePtr> pkGet(BlockChain& bc, std::string_view did) { return GetPKById(bc, did); }

brova::Result<NodePtr> getPKByIdLocal(BlockChain& bc, std::string_view did) {
  std::shared_lock hold(bc.writePKMutex);
  return pkAsOfLocal(did, kLatestHeight);
}

brova::Result<RegHeight> pkRegHeightLocal(std::string_view did) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db) return brova::Fail(db.error());
  RegHeight out;
  if (*db == nullptr) return out;
  brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
    brova::Result<RegHeight> in = regHeightIn(tx, id);
    if (!in) return in.error();
    out = *in;
    return {};
  });
  if (err) return brova::Fail(err);
  return out;
}

brova::Result<RegHeight> regHeightIn(kv::Tx& tx, std::string_view id) {
  RegHeight out;
  auto version = rowAt(tx, id, kLatestHeight);
  if (!version) return brova::Fail(version.error());
  if (!*version) return out;
  const std::string& value = (*version)->value;
  if (value.size() < 4) {
    kv::noteKVShort("pkRegHeight", value.size(), 4);
    return out;
  }
  out.reg = ReadBE32(reinterpret_cast<const uint8_t*>(value.data()));
  out.found = true;
  return out;
}

brova::Result<RegHeight> pkRegHeight(BlockChain& bc, std::string_view did) {
  if (!NoDB.load()) return pkRegHeightLocal(did);
  callPKRegOut answer;
  if (brova::Error err = callInto(bc, "PKRegHeight", RegistryDID(did), &answer)) return brova::Fail(err);
  return RegHeight{answer.Reg, answer.OK};
}

uint32_t pkLastCBLocal(std::string_view did) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db || *db == nullptr) return 0;
  uint32_t h = 0;
  // A leaf that cannot be read holds no note.
  (void)(*db)->View([&](kv::Tx& tx) -> brova::Error {
    h = lastCBIn(tx, id);
    return {};
  });
  return h;
}

uint32_t PKLastCB(BlockChain& bc, std::string_view did) {
  if (!NoDB.load()) return pkLastCBLocal(did);
  uint32_t h = 0;
  if (brova::Error err = callInto(bc, "PKLastCB", RegistryDID(did), &h)) {
    brova::log::Lvlf5("_OC_ PKLastCB: %v", err);
    return 0;
  }
  return h;
}

LeafIndex PK_Index(std::string_view did) { return pkIndex(RegistryDID(did)); }

// ---- Writes ----

void rowChanged(BlockChain& bc, const std::string& did) {
  ixRow(did);
  bc.listener.OnRowChanged(did);
}

brova::Result<bool> insertIn(kv::Tx& tx, const Node& stored) {
  const std::string& id = stored.ID;
  if (hasVersion(tx, id)) return false;
  auto tags = tx.Bucket(leafb::kTag);
  auto rows = tx.Bucket(leafb::kRowV);
  auto full = tx.Bucket(leafb::kFull);
  if (!tags || !rows || !full) return brova::Fail(kv::ErrBucketNotFound);
  const std::string tag = TagKey(stored.RegHeight, id);
  if (brova::Error e = tags->Put(tag, "")) return brova::Fail(e);
  if (brova::Error e = rows->Put(VersionKey(id, stored.RegHeight),
                                 versionValue(BE32(stored.RegHeight), stored))) {
    return brova::Fail(e);
  }
  if (stored.IsFull) {
    if (brova::Error e = full->Put(tag, "")) return brova::Fail(e);
  }
  return true;
}

brova::Error updateIn(kv::Tx& tx, Node& row, uint32_t h) {
  const std::string& id = row.ID;
  auto latest = latestIn(tx, id);
  if (!latest) return latest.error();
  if (!*latest || (*latest)->reg.size() < 4) return errLeafNotFound();
  const std::string_view reg = (*latest)->reg;
  row.RegHeight = ReadBE32(reinterpret_cast<const uint8_t*>(reg.data()));
  auto rows = tx.Bucket(leafb::kRowV);
  if (!rows) return kv::ErrBucketNotFound;
  return rows->Put(VersionKey(id, h), versionValue(reg, row));
}

brova::Error pkInsert(BlockChain& bc, const Node& row) {
  Node stored = row;
  stored.ID = RegistryDID(row.ID);
  const std::string& id = stored.ID;
  auto db = openLeaf(pkIndex(id), true, row.RegHeight);
  if (!db) return db.error();
  bool inserted = false;
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    brova::Result<bool> in = insertIn(tx, stored);
    if (!in) return in.error();
    inserted = *in;
    return {};
  });
  if (err) return err;
  if (inserted) rowChanged(bc, id);
  return {};
}

brova::Error pkUpdate(BlockChain& bc, const Node& row, uint32_t h) {
  Node stored = row;
  stored.ID = RegistryDID(row.ID);
  const std::string& id = stored.ID;
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db) return db.error();
  if (*db == nullptr) return errLeafNotFound();
  brova::Error err = (*db)->Update([&](kv::Tx& tx) { return updateIn(tx, stored, h); });
  if (err) return err;
  rowChanged(bc, id);
  return {};
}

brova::Error updateNode(BlockChain& bc, const Node& row, uint32_t h) {
  brova::Error err = pkUpdate(bc, row, h);
  if (!err) return {};
  if (err.Is(errLeafNotFound())) {
    const std::string text = brova::Sprintf("updateNode: %s not in PKDB", utils::Short(RegistryDID(row.ID)));
    brova::log::Lvl5{text};
    return brova::Error::Wrap(text, err);
  }
  brova::log::Fatalf("updateNode %s at H_%d: %v", utils::Short(RegistryDID(row.ID)), h, err);
}

brova::Error UpdateNode(BlockChain& bc, const Node& row, uint32_t h) {
  return updateNode(bc, row, h);
}

brova::Error pkNames(BlockChain& bc, std::string_view did, std::string_view name, uint32_t h,
                     bool added) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db) return db.error();
  if (*db == nullptr) return errLeafNotFound();
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    auto events = tx.Bucket(leafb::kNameV);
    if (!events) return kv::ErrBucketNotFound;
    return events->Put(NameEventKey(id, h, name), added ? "+" : "-");
  });
  if (err) return err;
  rowChanged(bc, id);
  return {};
}

brova::Error pkCutRange(BlockChain& bc, std::string_view did, uint32_t from, uint32_t to) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db) return db.error();
  if (*db == nullptr) return {};
  bool remains = false;
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    const std::string prefix = DIDPrefix(id);
    for (std::string_view name : {leafb::kRowV, leafb::kNameV}) {
      auto bucket = tx.Bucket(name);
      if (!bucket) continue;
      std::vector<std::string> cut;
      kv::Cursor c = bucket->Cursor();
      for (auto e = c.Seek(VersionKey(id, from)); e; e = c.Next()) {
        const auto at = KeyHeight(AsText(e->first), prefix);
        // Keys of one DID run by ascending height: the first one above `to` ends the range.
        if (!at || *at > to) break;
        cut.emplace_back(AsText(e->first));
      }
      if (c.err()) return c.err();
      if (brova::Error e = deleteAll(*bucket, cut)) return e;
    }
    remains = hasVersion(tx, id);
    return {};
  });
  if (err) return err;
  if (!remains) return pkRemove(bc, id);
  rowChanged(bc, id);
  return {};
}

brova::Error pkRemove(BlockChain& bc, std::string_view did) {
  const std::string id = RegistryDID(did);
  const LeafIndex leaf = pkIndex(id);
  auto db = openLeaf(leaf, false, 0);
  if (!db) return db.error();
  if (*db == nullptr) return errLeafNotFound();
  bool emptied = false;
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    auto tags = tx.Bucket(leafb::kTag);
    if (!tags) return kv::ErrBucketNotFound;
    std::optional<std::string> tag;
    {
      kv::Cursor c = tags->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        const std::string_view key = AsText(e->first);
        if (key.size() == id.size() + 4 && key.ends_with(id)) {
          tag.emplace(key);
          break;
        }
      }
      if (c.err()) return c.err();
    }
    if (tag) {
      if (brova::Error e = tags->Delete(*tag)) return e;
      if (auto full = tx.Bucket(leafb::kFull)) {
        if (brova::Error e = full->Delete(*tag)) return e;
      }
    }
    if (auto notes = tx.Bucket(leafb::kLastCB)) {
      if (brova::Error e = notes->Delete(id)) return e;
    }
    const std::string prefix = DIDPrefix(id);
    for (std::string_view name : {leafb::kRowV, leafb::kNameV}) {
      auto bucket = tx.Bucket(name);
      if (!bucket) continue;
      auto keys = keysWithPrefix(*bucket, prefix);
      if (!keys) return keys.error();
      if (brova::Error e = deleteAll(*bucket, *keys)) return e;
    }
    if (brova::Error e = walletDelAll(tx, id)) return e;
    kv::Cursor c = tags->Cursor();
    emptied = !c.First();
    return c.err();
  });
  if (err) return err;
  rowChanged(bc, id);
  if (emptied) return dropLeaf(leaf);
  return {};
}

void PKNoteCB(std::string_view did, uint32_t h) {
  const std::string id = RegistryDID(did);
  auto db = openLeaf(pkIndex(id), false, 0);
  if (!db || *db == nullptr) return;
  const std::string want = BE32(h);
  bool same = false;
  // A note that cannot be read is written again below.
  (void)(*db)->View([&](kv::Tx& tx) -> brova::Error {
    if (auto notes = tx.Bucket(leafb::kLastCB)) {
      auto v = notes->Get(id);
      same = v && AsText(*v) == want;
    }
    return {};
  });
  if (same) return;
  brova::Error err = (*db)->Batch([&](kv::Tx& tx) -> brova::Error {
    if (!hasVersion(tx, id)) return {};
    auto notes = tx.CreateBucketIfNotExists(leafb::kLastCB);
    if (!notes) return notes.error();
    return notes->Put(id, want);
  });
  if (err) brova::log::Lvlf5("PKNoteCB %s H_%d: %v", utils::Short(id), h, err);
}

brova::Result<bool> AppendNodeWithCheck(BlockChain& bc, Node row) {
  return bc.nodeManager->AppendWithCheck(std::move(row), [&bc](const std::string& did) {
    return NoDB.load() ? GetPKById(bc, did) : getPKByIdLocal(bc, did);
  });
}

brova::Error walletDelAll(kv::Tx& tx, std::string_view did) {
  auto bucket = tx.Bucket(leafb::kWalletH);
  if (!bucket) return {};
  auto keys = keysWithPrefix(*bucket, DIDPrefix(did));
  if (!keys) return keys.error();
  return deleteAll(*bucket, *keys);
}

std::vector<std::string> mergeCols(std::string_view owner, const std::vector<std::string>& existing,
                                   const std::vector<std::string>& incoming, size_t cap) {
  const std::string own = RegistryDID(owner);
  std::vector<std::string> out;
  out.reserve(existing.size() + incoming.size());
  std::unordered_set<std::string> listed;
  for (const std::string& entry : existing) {
    std::string id = RegistryDID(ColEntryID(entry));
    if (id == own) continue;
    out.push_back(entry);
    listed.insert(std::move(id));
  }
  for (const std::string& entry : incoming) {
    if (cap != 0 && out.size() >= cap) break;
    std::string id = RegistryDID(ColEntryID(entry));
    if (id == own || listed.contains(id)) continue;
    out.push_back(entry);
    listed.insert(std::move(id));
  }
  return out;
}

}  // namespace blockchain
