/*
 * Records the earlier owners of names and uses them to resolve a name at a past height. One
 * bucket, keyed by name and height, holds the record that a change at that height replaced; the
 * other, keyed by height and name, lets nameHistDel find a height's changes. NameOwnerAt walks
 * back from the latest owner, and PartyAt and RequesterAt resolve transaction parties through it.
 */
#include "blockchain/ledger/name_history.h"

#include <vector>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/store/block_store.h"
#include "brova/base/json.h"
#include "kv/kv.h"

namespace blockchain {

namespace {

constexpr std::string_view kHist = "namehist";
constexpr std::string_view kHistAt = "namehistat";

// The zero byte ends the name, so keys of "bob" and "bobby" cannot run into each other; "bob" at
// height 258 is bob, 00, then 00 00 01 02.
std::string HistKey(std::string_view name, uint32_t h) {
  std::string key(name);
  key.push_back('\0');
  AppendBE32(key, h);
  return key;
}

std::string AtKey(uint32_t h, std::string_view name) {
  std::string key = BE32(h);
  key.append(name);
  return key;
}

}  // namespace

// An empty value records that the name had no owner before h. Both entries go in one transaction,
// since nameHistDel finds the history rows through the index.
brova::Error nameHistPut(std::string_view name, uint32_t h, const std::optional<NameRec>& prev) {
  const std::string value = prev ? brova::json::Encode(*prev) : std::string();
  return blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    brova::Result<kv::Bucket> hist = tx.CreateBucketIfNotExists(kHist);
    if (!hist) return hist.error();
    brova::Result<kv::Bucket> at = tx.CreateBucketIfNotExists(kHistAt);
    if (!at) return at.error();
    if (brova::Error err = hist->Put(HistKey(name, h), value)) return err;
    return at->Put(AtKey(h, name), std::string_view());
  });
}

brova::Error nameHistDel(uint32_t h) {
  const std::string prefix = BE32(h);
  return blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> at = tx.Bucket(kHistAt);
    if (!at) return {};
    // Keys are collected first so that the cursor does not walk the bucket while entries are
    // deleted from it, and a failed scan deletes nothing.
    std::vector<std::string> keys;
    kv::Cursor c = at->Cursor();
    for (auto e = c.Seek(prefix); e && AsText(e->first).starts_with(prefix); e = c.Next()) {
      keys.emplace_back(AsText(e->first));
    }
    if (c.err()) return c.err();
    std::optional<kv::Bucket> hist = tx.Bucket(kHist);
    for (const std::string& key : keys) {
      if (hist) {
        if (brova::Error err = hist->Delete(HistKey(std::string_view(key).substr(4), h)))
          return err;
      }
      if (brova::Error err = at->Delete(key)) return err;
    }
    return {};
  });
}

std::optional<NameRec> NameOwnerAt(BlockChain& bc, std::string_view name, uint32_t before) {
  std::optional<NameRec> r = NameOf(bc, name);
  if (NoDB.load() || !r || r->H < before) return r;
  // A history that cannot be read leaves the latest owner standing.
  (void)blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> hist = tx.Bucket(kHist);
    // Each entry holds the owner that r replaced: with changes at 80 and 50 and `before` 60, the
    // entry at 80 leads to the record of 50, which is returned.
    while (r && r->H >= before) {
      std::optional<kv::ByteView> v = hist ? hist->Get(HistKey(name, r->H)) : std::nullopt;
      if (!v) {
        r.reset();  // the owner before that height cannot be told
        break;
      }
      if (v->empty()) {
        r.reset();  // no owner before the first registration
        break;
      }
      brova::Result<NameRec> prev = brova::json::Decode<NameRec>(AsText(*v));
      // Every step must go back in height, or a damaged entry would loop for ever.
      if (!prev || prev->H >= r->H) {
        r.reset();
        break;
      }
      r = std::move(*prev);
    }
    return {};
  });
  return r;
}

brova::Result<std::string> PartyAt(BlockChain& bc, std::string_view text, uint32_t before) {
  // A text too long for a name is taken as written, without a lookup. Otherwise a registry row
  // wins over a name with the same text.
  if (text.size() > kNameMaxBytes) return std::string(text);
  brova::Result<NodePtr> row = pkGet(bc, text);
  if (row && *row != nullptr) return std::string(text);
  if (std::optional<NameRec> r = NameOwnerAt(bc, text, before)) return r->PK;
  return brova::Fail(errNoSuchName(text));
}

std::string RequesterAt(BlockChain& bc, uint32_t before, const TX& tx) {
  const std::string& text = TXSigner(tx);
  brova::Result<std::string> did = PartyAt(bc, text, before);
  return did ? *did : text;
}

// The returned function holds a reference to bc and must not outlive it.
RequesterFn Requester(BlockChain& bc) {
  return [&bc](uint32_t before, const TX& tx) { return RequesterAt(bc, before, tx); };
}

}  // namespace blockchain
