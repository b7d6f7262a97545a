#include "blockchain/registry/block_rows.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "kv/kv.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// The decoded rows of the versions read last, by canonical DID and version height, each with
// the stored bytes it was decoded from: consecutive blocks read the same versions again (a
// row written at h is the row as of h for the next block, a connector's row is read by every
// block naming it), and decoding the JSON was most of a replay's time. An entry serves only
// the very bytes it came from, so it is never stale. Bounded by starting afresh when full.
class DecodedRows {
 public:
  brova::Result<std::shared_ptr<const Node>> Decode(std::string key, std::string_view value) {
    {
      std::lock_guard lock(mu_);
      if (auto it = rows_.find(key); it != rows_.end() && it->second.value == value) return it->second.row;
    }
    if (value.size() < 4) {
      const std::string_view did = std::string_view(key).substr(0, key.size() - 5);
      return brova::Fail(brova::Errorf("row of %s: a value of %d bytes", utils::Short(did), value.size()));
    }
    brova::Result<Node> row = brova::json::Decode<Node>(value.substr(4));
    if (!row) return brova::Fail(row.error());
    auto shared = std::make_shared<const Node>(std::move(*row));
    std::lock_guard lock(mu_);
    if (rows_.size() >= kEntries) rows_.clear();
    rows_.insert_or_assign(std::move(key), Entry{std::string(value), shared});
    return shared;
  }

 private:
  static constexpr size_t kEntries = 4096;
  struct Entry {
    std::string value;
    std::shared_ptr<const Node> row;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> rows_;  // guarded by mu_
};

DecodedRows& Decoded() {
  static common::NoDestructor<DecodedRows> rows;
  return *rows;
}

}  // namespace

BlockRows::Read BlockRows::ReadIn(kv::Tx& tx, const std::string& did) const {
  Read out;
  // As rowNode reads a version: its row, with its names as of `as_of` from the name events.
  // The decoded row itself serves when the events add nothing to it.
  const auto read = [&](std::string_view key, std::string_view value, uint32_t as_of,
                        std::shared_ptr<const Node>& into) -> brova::Error {
    brova::Result<std::shared_ptr<const Node>> row = Decoded().Decode(std::string(key), value);
    if (!row) return row.error();
    brova::Result<NamesAsOf> names = namesAt(tx, did, as_of);
    if (!names) return names.error();
    if (names->names.empty() && (*row)->Names.empty() && (*row)->NamesHeight == names->height) {
      into = std::move(*row);
      return {};
    }
    auto copy = std::make_shared<Node>(**row);
    copy->Names = std::move(names->names);
    copy->NamesHeight = names->height;
    into = std::move(copy);
    return {};
  };
  // The versions as rowAt(h) and rowAt(h - 1) find them, in place and from one seek where the
  // DID has a version at h.
  const auto rows = [&]() -> brova::Error {
    auto bucket = tx.Bucket(leafb::kRowV);
    if (!bucket) return {};
    kv::Cursor c = bucket->Cursor();
    brova::Result<std::optional<VersionView>> found = versionAt(c, did, h_);
    if (!found) return found.error();
    const std::optional<VersionView>& top = *found;
    if (!top) return {};
    if (top->height != h_) return h_ == 0 ? brova::Error() : read(top->key, top->value, h_ - 1, out.before);
    if (brova::Error e = read(top->key, top->value, h_, out.at)) return e;
    if (h_ == 0) return {};
    // A version of the DID right before the one at h is the greatest at or below h - 1: no
    // well-formed key of the DID lies between them. Anything else there is left to rowAt.
    const std::optional<VersionView> below = versionOf(c.Prev(), did);
    if (c.err()) return c.err();
    if (below) return read(below->key, below->value, h_ - 1, out.before);
    brova::Result<std::optional<RowVersion>> v = rowAt(tx, did, h_ - 1);
    if (!v) return v.error();
    if (!*v) return {};
    return read(VersionKey(did, (*v)->height), (*v)->value, h_ - 1, out.before);
  };
  if (rows()) return Read{};  // a failed read counts as no row
  return out;
}

void BlockRows::ReadLeaf(LeafIndex leaf, const std::vector<const std::string*>& dids, Read* out) const {
  brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(leaf, false, 0);
  if (!db || *db == nullptr) return;
  brova::Error err = (*db)->View([&](kv::Tx& tx) -> brova::Error {
    for (size_t i = 0; i < dids.size(); ++i) out[i] = ReadIn(tx, *dids[i]);
    return {};
  });
  if (err) {
    for (size_t i = 0; i < dids.size(); ++i) out[i] = Read{};
  }
}

BlockRows::Read BlockRows::ReadRows(const std::string& did) const {
  Read out;
  ReadLeaf(pkIndex(did), {&did}, &out);
  return out;
}

BlockRows::Read& BlockRows::Load(std::string_view did) {
  // The rows are kept under canonical DIDs: a text found as it is needs no canonical form.
  if (auto it = reads_.find(did); it != reads_.end()) return it->second;
  std::string id = RegistryDID(did);
  if (auto it = reads_.find(id); it != reads_.end()) return it->second;
  Read read = ReadRows(id);
  return reads_.emplace(std::move(id), std::move(read)).first->second;
}

void BlockRows::Prefetch(const std::vector<std::string>& dids) {
  std::vector<std::string> missing;
  for (const std::string& did : dids) {
    if (reads_.contains(std::string_view(did))) continue;
    std::string id = RegistryDID(did);
    if (!reads_.contains(std::string_view(id))) missing.push_back(std::move(id));
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  // One read transaction per leaf for all of its DIDs, the leaves side by side.
  std::map<LeafIndex, std::vector<size_t>> by_leaf;
  for (size_t i = 0; i < missing.size(); ++i) by_leaf[pkIndex(missing[i])].push_back(i);
  std::vector<const std::pair<const LeafIndex, std::vector<size_t>>*> leaves;
  leaves.reserve(by_leaf.size());
  for (const auto& entry : by_leaf) leaves.push_back(&entry);
  std::vector<Read> got(missing.size());
  leafTasks().ForEach(leaves.size(), [&](size_t k) {
    const std::vector<size_t>& mine = leaves[k]->second;
    std::vector<const std::string*> ids;
    ids.reserve(mine.size());
    for (size_t i : mine) ids.push_back(&missing[i]);
    std::vector<Read> read(mine.size());
    ReadLeaf(leaves[k]->first, ids, read.data());
    for (size_t j = 0; j < mine.size(); ++j) got[mine[j]] = std::move(read[j]);
  });
  for (size_t i = 0; i < missing.size(); ++i) reads_.emplace(std::move(missing[i]), std::move(got[i]));
}

const Node* BlockRows::Before(std::string_view did) {
  return Load(did).before.get();
}

const Node* BlockRows::At(std::string_view did) { return Load(did).at.get(); }

size_t BlockRows::Insert(Node row) {
  row.ID = RegistryDID(row.ID);
  Read& read = Load(row.ID);
  if (read.at == nullptr && read.before == nullptr) read.at = std::make_shared<Node>(row);
  const LeafIndex leaf = pkIndex(row.ID);
  writes_.push_back(Write{.insert = true, .row = std::move(row), .leaf = leaf});
  return writes_.size() - 1;
}

size_t BlockRows::Update(Node row) {
  row.ID = RegistryDID(row.ID);
  Read& read = Load(row.ID);
  read.at = std::make_shared<Node>(row);
  const LeafIndex leaf = pkIndex(row.ID);
  writes_.push_back(Write{.insert = false, .row = std::move(row), .leaf = leaf});
  return writes_.size() - 1;
}

std::vector<BlockRows::Outcome> BlockRows::Commit(BlockChain& bc) {
  std::vector<Write> writes = std::move(writes_);
  writes_.clear();
  std::vector<Outcome> out(writes.size());
  // The row each written DID has after its write, for the indexes: the queued row itself,
  // once it is the version written and holds the DID's names, or a later stored version.
  std::vector<const Node*> after(writes.size(), nullptr);
  std::vector<std::optional<Node>> later(writes.size());
  // A version is stored without its names; what the row carries besides is coded as queued.
  std::vector<uint32_t> names_height(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    writes[i].row.Names.clear();
    names_height[i] = writes[i].row.NamesHeight;
  }

  std::map<LeafIndex, std::vector<size_t>> by_leaf;
  for (size_t i = 0; i < writes.size(); ++i) by_leaf[writes[i].leaf].push_back(i);
  std::vector<const std::pair<const LeafIndex, std::vector<size_t>>*> leaves;
  leaves.reserve(by_leaf.size());
  for (const auto& entry : by_leaf) leaves.push_back(&entry);

  const auto write_leaf = [&](const LeafIndex& leaf, const std::vector<size_t>& mine) {
    const auto first_insert =
        std::find_if(mine.begin(), mine.end(), [&](size_t i) { return writes[i].insert; });
    const bool create = first_insert != mine.end();
    brova::Result<std::shared_ptr<kv::DB>> db =
        openLeaf(leaf, create, create ? writes[*first_insert].row.RegHeight : 0);
    if (!db || *db == nullptr) {
      const brova::Error err = db ? errLeafNotFound() : db.error();
      for (size_t i : mine) out[i].err = err;
      return;
    }
    brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
      for (size_t i : mine) {  // a transaction may run again: start each write afresh
        out[i] = Outcome{};
        after[i] = nullptr;
        later[i].reset();
        writes[i].row.Names.clear();
        writes[i].row.NamesHeight = names_height[i];
      }
      for (size_t i : mine) {
        Write& w = writes[i];
        if (w.insert) {
          brova::Result<bool> in = insertIn(tx, w.row);
          if (!in) return in.error();
          if (!*in) continue;
        } else if (brova::Error e = updateIn(tx, w.row, h_)) {
          if (!e.Is(errLeafNotFound())) return e;
          out[i].err = e;
          continue;
        }
        out[i].written = true;
        // The DID's latest row as the indexes read it: the version just written, unless one
        // above h is stored (a replay meets what a later block wrote).
        if (!w.insert) {
          brova::Result<std::optional<LatestVersion>> top = latestIn(tx, w.row.ID);
          if (!top) return top.error();
          if (*top && (*top)->height != h_) {
            brova::Result<std::optional<RowVersion>> latest = rowAt(tx, w.row.ID, kLatestHeight);
            if (!latest) return latest.error();
            if (*latest) {
              brova::Result<Node> row = rowNode(tx, w.row.ID, (*latest)->value, kLatestHeight);
              if (!row) return row.error();
              later[i] = std::move(*row);
              after[i] = &*later[i];
              continue;
            }
          }
        }
        brova::Result<NamesAsOf> names = namesAt(tx, w.row.ID, kLatestHeight);
        if (!names) return names.error();
        w.row.Names = std::move(names->names);
        w.row.NamesHeight = names->height;
        after[i] = &w.row;
      }
      return {};
    });
    if (err) {
      for (size_t i : mine) out[i] = Outcome{.written = false, .err = err};
    }
  };

  leafTasks().ForEach(leaves.size(), [&](size_t k) { write_leaf(leaves[k]->first, leaves[k]->second); });

  // The change step, in the order the rows were queued.
  std::vector<size_t> changed;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (out[i].written && after[i] != nullptr) changed.push_back(i);
  }
  if (changed.empty()) return out;
  for (auto [db, put] : {std::pair{ipDB(), &ipPut}, std::pair{nameDB(), &namePut}}) {
    brova::Error err = db->Update([&](kv::Tx& tx) -> brova::Error {
      for (size_t i : changed) {
        if (brova::Error e = put(tx, writes[i].row.ID, after[i])) return e;
      }
      return {};
    });
    if (err) {
      brova::log::Lvlf5("_IX_ H_%d: %v — row by row", h_, err);
      for (size_t i : changed) {
        if (brova::Error e = db->Update([&](kv::Tx& tx) { return put(tx, writes[i].row.ID, after[i]); })) {
          brova::log::Lvlf5("_IX_ %s: %v", utils::Short(writes[i].row.ID), e);
        }
      }
    }
  }
  for (size_t i : changed) bc.listener.OnRowChanged(writes[i].row.ID);
  return out;
}

}  // namespace blockchain
