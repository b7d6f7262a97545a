#include "blockchain/registry/derived_indexes.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/registry/registry_walk.h"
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


}  // namespace

std::shared_ptr<kv::DB> ixOpen(std::string_view folder, std::string_view file,
                               std::string_view main_bucket, IxWriter writer, bool any_order) {
  // An open index is found by its path alone; only a first open looks at the folder.
  const std::string path = utils::GetFilePath(folder, file);
  IxTable& t = IxDBs();
  std::lock_guard lock(t.mu);
  if (auto it = t.open.find(path); it != t.open.end()) return it->second;
  if (utils::GetRealPath(folder, file).empty()) {
    brova::log::Fatalf("_IX_ %s: its folder data/%s cannot be made", file, folder);
  }
  std::error_code ec;
  std::filesystem::remove_all(utils::GetAbsPath("ix"), ec);
  RaiseFileLimit();
  kv::Options options;
  options.mode = 0600;
  options.timeout = std::chrono::seconds(5);
  options.initial_map_size = kIndexMapSize;
  auto db = kv::Open(path, options);
  if (!db) brova::log::Fatalf("_IX_ %s: %v", file, db.error());
  uint64_t rows = 0;
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    rows = 0;
    for (std::string_view name : {main_bucket, std::string_view("pk")}) {
      if (tx.Bucket(name)) {
        if (brova::Error e = tx.DeleteBucket(name)) return e;
      }
      if (auto b = tx.CreateBucket(name); !b) return b.error();
    }
    if (NoDB.load()) return errNoLocalPKDB();
    const auto write = [&](const Node& row) {
      ++rows;
      return writer(tx, RegistryDID(row.ID), &row);
    };
    return any_order ? pkForEachLocalAnyOrder(write) : pkForEachLocal(write);
  });
  if (err) brova::log::Fatalf("_IX_ %s: %v", file, err);
  brova::log::Lvlf5("_IX_ %s built from %d PK rows", file, rows);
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
}

}  // namespace blockchain
