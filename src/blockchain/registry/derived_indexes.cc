#include "blockchain/registry/derived_indexes.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "kv/kv.h"
#include "utils/data_paths.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// A rebuild writes every row's entries in one transaction: a map that holds them from the
// start saves the reruns that growing it would cost.
constexpr size_t kIndexMapSize = size_t{256} << 20;

// The tasks of the rebuild's walk. Where the open-file limit keeps fewer leaves open than there
// are, the walk mostly opens and closes the others, and the kernel maps and unmaps their files
// one at a time for the whole process: more tasks than this only wait on each other.
constexpr size_t kWalkTasks = 8;

struct IxFile {
  std::string_view folder;
  std::string_view file;
  std::string_view main_bucket;
};

constexpr IxFile kFiles[] = {{"ip", "ipdb", "ip"}, {"name", "namedb", "name"}};

const IxFile& FileOf(IxKind kind) { return kFiles[static_cast<size_t>(kind)]; }

// The fields of a stored row that the IP index reads; the reader passes over the others.
struct IPFields {
  std::string ID;
  bool IsFull = false;
  std::string Address;
  uint32_t AddrHeight = 0;

  BROVA_RECORD(IPFields, "blockchain.IPFields",
               BROVA_FIELD(ID, "id"),
               BROVA_FIELD(IsFull, "isfull"),
               BROVA_FIELD(Address, "address"),
               BROVA_FIELD(AddrHeight, "addr_height"));
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A name claimed by a row, with the row's place in pkForEachLocal's order (leaf rank, then
// row within the leaf) and the entry's place in the row: of several claims of one name the
// last in that order holds it, as the per-row writer run in that order leaves it.
struct NameClaim {
  std::string name;
  uint64_t order = 0;
  uint32_t entry = 0;
  std::string did;
  uint32_t h = 0;
};

// What one leaf adds to the indexes.
struct LeafPart {
  Pairs ip_claims;  // IP 0x00 DID -> BE32(address height)
  Pairs ip_owners;  // DID -> IP
  Pairs name_lists; // DID -> JSON list of names
  std::vector<NameClaim> names;
  uint64_t rows = 0;
  brova::Error err;
};

// Reads every DID's latest row of one leaf, in one read transaction, into its index entries.
LeafPart ReadLeaf(LeafIndex leaf, uint64_t rank) {
  LeafPart part;
  brova::Result<bool> read = walkLeaf(leaf, [&](kv::Tx& tx) -> brova::Error {
    part = LeafPart{};
    auto tags = tx.Bucket(leafb::kTag);
    if (!tags) return {};
    uint64_t index = 0;
    return tags->ForEach([&](kv::ByteView key, kv::ByteView) -> brova::Error {
      if (key.size() <= 4) return {};
      const std::string_view did = AsText(key).substr(4);
      auto version = rowAt(tx, did, kLatestHeight);
      if (!version) return version.error();
      if (!*version) return {};
      const std::string& value = (*version)->value;
      if (value.size() < 4) {
        return brova::Errorf("row of %s: a value of %d bytes", utils::Short(did), value.size());
      }
      auto fields = brova::json::Decode<IPFields>(std::string_view(value).substr(4));
      if (!fields) return fields.error();
      auto names = namesAt(tx, did, kLatestHeight);
      if (!names) return names.error();
      ++part.rows;
      const uint64_t order = rank << 32 | index++;
      std::string id = RegistryDID(fields->ID);
      if (fields->IsFull) {
        if (std::string ip = ipOf(fields->Address); !ip.empty()) {
          std::string claim = ip;
          claim.push_back('\0');
          claim.append(id);
          part.ip_claims.emplace_back(std::move(claim), BE32(fields->AddrHeight));
          part.ip_owners.emplace_back(id, std::move(ip));
        }
      }
      if (!names->names.empty()) {
        std::vector<std::string> list;
        list.reserve(names->names.size());
        for (uint32_t k = 0; k < names->names.size(); ++k) {
          auto [name, h] = nameEntry(names->names[k]);
          list.push_back(name);
          if (!name.empty()) part.names.push_back(NameClaim{std::move(name), order, k, id, h});
        }
        part.name_lists.emplace_back(id, brova::json::Encode(list));
      }
      return {};
    });
  });
  if (!read) {
    part = LeafPart{};
    part.err = read.error();
  }
  return part;
}

// Sorts pairs by key, keeping of equal keys the one added last (a DID met twice).
void SortLastWins(Pairs& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Pairs out;
  out.reserve(pairs.size());
  for (auto& p : pairs) {
    if (!out.empty() && out.back().first == p.first) {
      out.back() = std::move(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  pairs = std::move(out);
}

// One walk over every leaf, several leaves at once, that yields the entries of both indexes.
// The walk closes none of the open leaves (walkLeaf), so their order does not matter.
brova::Error BuildBoth(IxEntries& ip, IxEntries& name) {
  if (NoDB.load()) return errNoLocalPKDB();
  const std::vector<LeafIndex> ranked = leafFiles();
  std::vector<LeafPart> parts(ranked.size());
  leafTasks().ForEach(kWalkTasks, [&](size_t t) {
    for (size_t k = t; k < ranked.size(); k += kWalkTasks) parts[k] = ReadLeaf(ranked[k], k);
  });

  std::vector<NameClaim> claims;
  for (LeafPart& part : parts) {
    if (part.err) return part.err;
    ip.rows += part.rows;
    for (auto& p : part.ip_claims) ip.main.push_back(std::move(p));
    for (auto& p : part.ip_owners) ip.pk.push_back(std::move(p));
    for (auto& p : part.name_lists) name.pk.push_back(std::move(p));
    for (auto& c : part.names) claims.push_back(std::move(c));
  }
  name.rows = ip.rows;
  SortLastWins(ip.main);
  SortLastWins(ip.pk);
  SortLastWins(name.pk);
  std::sort(claims.begin(), claims.end(), [](const NameClaim& a, const NameClaim& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.order != b.order) return a.order < b.order;
    return a.entry < b.entry;
  });
  for (size_t i = 0; i < claims.size(); ++i) {
    if (i + 1 < claims.size() && claims[i + 1].name == claims[i].name) continue;
    NameClaim& c = claims[i];
    name.main.emplace_back(std::move(c.name), brova::json::Encode(NameRec{std::move(c.did), c.h}));
  }
  return {};
}

// Refills a bucket from pairs in ascending key order, each key once.
brova::Error Refill(kv::Tx& tx, std::string_view bucket, const Pairs& pairs) {
  if (tx.Bucket(bucket)) {
    if (brova::Error e = tx.DeleteBucket(bucket)) return e;
  }
  auto b = tx.CreateBucket(bucket);
  if (!b) return b.error();
  for (const auto& [key, value] : pairs) {
    if (brova::Error e = b->Append(key, value)) return e;
  }
  return {};
}

}  // namespace

std::shared_ptr<kv::DB> ixOpen(IxKind kind) {
  const IxFile& ix = FileOf(kind);
  // An open index is found by its path alone; only a first open looks at the folder.
  const std::string path = utils::GetFilePath(ix.folder, ix.file);
  IxTable& t = IxDBs();
  std::lock_guard lock(t.mu);
  if (auto it = t.open.find(path); it != t.open.end()) return it->second;
  if (utils::GetRealPath(ix.folder, ix.file).empty()) {
    brova::log::Fatalf("_IX_ %s: its folder data/%s cannot be made", ix.file, ix.folder);
  }
  std::error_code ec;
  std::filesystem::remove_all(utils::GetAbsPath("ix"), ec);
  RaiseFileLimit();
  kv::Options options;
  options.mode = 0600;
  options.timeout = std::chrono::seconds(5);
  options.initial_map_size = kIndexMapSize;
  auto db = kv::Open(path, options);
  if (!db) brova::log::Fatalf("_IX_ %s: %v", ix.file, db.error());

  // The walk that rebuilt the other index built this one's entries too.
  IxEntries entries;
  if (auto it = t.pending.find(path); it != t.pending.end()) {
    entries = std::move(it->second);
    t.pending.erase(it);
  } else {
    IxEntries ip, name;
    if (brova::Error err = BuildBoth(ip, name)) brova::log::Fatalf("_IX_ %s: %v", ix.file, err);
    const IxKind other = kind == IxKind::kIP ? IxKind::kName : IxKind::kIP;
    const IxFile& o = FileOf(other);
    entries = std::move(kind == IxKind::kIP ? ip : name);
    t.pending.insert_or_assign(utils::GetFilePath(o.folder, o.file), std::move(kind == IxKind::kIP ? name : ip));
  }
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    if (brova::Error e = Refill(tx, ix.main_bucket, entries.main)) return e;
    return Refill(tx, "pk", entries.pk);
  });
  if (err) brova::log::Fatalf("_IX_ %s: %v", ix.file, err);
  brova::log::Lvlf5("_IX_ %s built from %d PK rows", ix.file, entries.rows);
  t.open.emplace(path, *db);
  return *db;
}

void ixRow(std::string_view did) {
  const std::string id = RegistryDID(did);
  // Rows change only where they are stored: the local row is the truth.
  auto row = pkAsOfLocal(id, kLatestHeight);
  if (!row) {
    brova::log::Lvlf5("_IX_ %s: %v", utils::Short(id), row.error());
    return;
  }
  const Node* r = row->get();
  if (brova::Error err = ipDB()->Update([&](kv::Tx& tx) { return ipPut(tx, id, r); })) {
    brova::log::Lvlf5("_IX_ %s: %v", utils::Short(id), err);
  }
  if (brova::Error err = nameDB()->Update([&](kv::Tx& tx) { return namePut(tx, id, r); })) {
    brova::log::Lvlf5("_IX_ %s: %v", utils::Short(id), err);
  }
}

void ixCloseAll() {
  IxTable& t = IxDBs();
  std::lock_guard lock(t.mu);
  for (auto& [path, db] : t.open) (void)db->Close();  // gives up the table's share only
  t.open.clear();
  t.pending.clear();
}

}  // namespace blockchain
