#include "blockchain/registry/name_index.h"

#include <charconv>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registry_keys.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "kv/kv.h"

namespace blockchain {

namespace {

constexpr std::string_view kNameBucket = "name";
constexpr std::string_view kPKBucket = "pk";

}  // namespace

std::shared_ptr<kv::DB> nameDB() { return ixOpen(IxKind::kName); }

std::pair<std::string, uint32_t> nameEntry(std::string_view entry) {
  const size_t bar = entry.rfind('|');
  if (bar == std::string_view::npos) return {std::string(entry), 0};
  const std::string_view digits = entry.substr(bar + 1);
  uint32_t h = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), h);
  if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size()) {
    return {std::string(entry), 0};
  }
  return {std::string(entry.substr(0, bar)), h};
}

std::vector<std::string> NamesOfRow(const Node* row) {
  std::vector<std::string> names;
  if (row == nullptr) return names;
  names.reserve(row->Names.size());
  for (const std::string& entry : row->Names) names.push_back(nameEntry(entry).first);
  return names;
}

brova::Error namePut(kv::Tx& tx, std::string_view did, const Node* row) {
  auto records = tx.CreateBucketIfNotExists(kNameBucket);
  if (!records) return records.error();
  auto lists = tx.CreateBucketIfNotExists(kPKBucket);
  if (!lists) return lists.error();
  std::vector<std::string> former;
  if (auto v = lists->Get(did)) {
    // An undecodable list counts as no names.
    if (auto names = brova::json::Decode<std::vector<std::string>>(AsText(*v))) former = std::move(*names);
  }
  for (const std::string& name : former) {
    if (name.empty()) continue;
    auto v = records->Get(name);
    if (!v) continue;
    auto rec = brova::json::Decode<NameRec>(AsText(*v));
    if (!rec || rec->PK != did) continue;
    if (brova::Error err = records->Delete(name)) return err;
  }
  if (row != nullptr && !row->Names.empty()) {
    const std::string holder(did);
    for (const std::string& entry : row->Names) {
      auto [name, h] = nameEntry(entry);
      if (name.empty()) continue;  // no key to file it under
      if (brova::Error err = records->Put(name, brova::json::Encode(NameRec{holder, h}))) return err;
    }
    return lists->Put(did, brova::json::Encode(NamesOfRow(row)));
  }
  return lists->Delete(did);
}

std::optional<NameRec> nameOfLocal(std::string_view name) {
  std::optional<NameRec> out;
  // An index that cannot be read knows no name.
  (void)nameDB()->View([&](kv::Tx& tx) -> brova::Error {
    auto records = tx.Bucket(kNameBucket);
    if (!records) return {};
    auto v = records->Get(name);
    if (!v) return {};
    if (auto rec = brova::json::Decode<NameRec>(AsText(*v))) out = std::move(*rec);
    return {};
  });
  return out;
}

std::optional<NameRec> NameOf(BlockChain& bc, std::string_view name) {
  if (!NoDB.load()) return nameOfLocal(name);
  std::optional<NameRec> out;
  if (brova::Error err = callInto(bc, "NameOf", std::string(name), &out)) {
    brova::log::Lvlf5("_OC_ NameOf: %v", err);
    return std::nullopt;
  }
  return out;
}

}  // namespace blockchain
