#include "blockchain/ledger/wallet.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/registries.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "kv/kv.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {

constexpr std::string_view kWalletIndex = "bywallet";
constexpr std::string_view kWalletMeta = "walletmeta";
constexpr std::string_view kNextKey = "next";
// Buckets of the wallet's earlier layouts, dropped wherever a row is written.
constexpr std::string_view kRetired[] = {"wallet8", "wallet"};

// a + plus - minus in two's complement: balances wrap as 64-bit integers do, never with
// signed overflow.
int64_t Wrap(int64_t a, uint64_t plus, uint64_t minus) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + plus - minus);
}

bool DBless() { return NoDB.load() || Phone.load(); }

// The DID's leaf, never created; null when the file does not exist or cannot be opened.
std::shared_ptr<kv::DB> LeafOf(std::string_view did) {
  brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(PK_Index(did), false, 0);
  if (!db) return nullptr;
  return *db;
}

// Whether a "walleth" key is one of the DID's: its prefix and exactly a height after it.
bool Belongs(kv::ByteView key, std::string_view prefix) {
  const std::string_view text = AsText(key);
  return text.size() == prefix.size() + 4 && text.substr(0, prefix.size()) == prefix;
}

uint32_t KeyAt(kv::ByteView key) { return ReadBE32(key.data() + key.size() - 4); }

std::optional<Wallet> DecodeRow(kv::ByteView value) {
  brova::Result<Wallet> row = brova::json::Decode<Wallet>(AsText(value));
  if (!row) return std::nullopt;
  return *row;
}

// The DID's key with the greatest height <= h in the bucket, positioned as a cursor walk
// would find it: the exact key, else the key before the first one above it, else the last.
std::optional<kv::Cursor::Entry> AtOrBelow(kv::Cursor& c, std::string_view did, uint32_t h) {
  const std::string seek = VersionKey(did, h);
  std::optional<kv::Cursor::Entry> at = c.Seek(seek);
  if (!at) return c.Last();
  if (AsText(at->first) == seek) return at;
  return c.Prev();
}

WalletSum SumIn(kv::Tx& tx, std::string_view did, uint32_t h) {
  WalletSum out;
  std::optional<kv::Bucket> rows = tx.Bucket(leafb::kWalletH);
  if (!rows) return out;
  const std::string prefix = DIDPrefix(did);
  kv::Cursor c = rows->Cursor();
  for (auto e = c.Seek(prefix); e && Belongs(e->first, prefix); e = c.Next()) {
    if (KeyAt(e->first) > h) break;
    std::optional<Wallet> row = DecodeRow(e->second);
    if (!row) continue;
    out.balance = Wrap(out.balance, row->Credit, row->Debit);
    out.found = true;
    out.paid = std::max(out.paid, row->Paid);
  }
  return out;
}

WalletSum SumOf(std::string_view did, uint32_t h) {
  WalletSum out;
  std::shared_ptr<kv::DB> db = LeafOf(did);
  if (db == nullptr) return out;
  // A leaf that cannot be read holds no rows.
  (void)db->View([&](kv::Tx& tx) -> brova::Error {
    out = SumIn(tx, did, h);
    return {};
  });
  return out;
}

// The paid-through fallback: registration height - 1 for a registered DID, else 0.
uint32_t PaidFallback(const brova::Result<RegHeight>& reg) {
  if (reg && reg->found && reg->reg != 0) return reg->reg - 1;
  return 0;
}

brova::Error DropRetired(kv::Tx& tx) {
  for (std::string_view name : kRetired) {
    if (tx.Bucket(name)) {
      if (brova::Error err = tx.DeleteBucket(name)) return err;
    }
  }
  return {};
}

// DIDs and their rows of one height, all in one leaf.
using LeafRows = std::vector<std::pair<std::string, Wallet>>;

// Writes the rows in one transaction of the leaf and adds their DIDs to `written` when they
// are; nothing is written, and that is no error, when the leaf file does not exist.
brova::Error PutLeafRows(LeafIndex leaf, const LeafRows& rows, uint32_t h,
                         std::vector<std::string>& written) {
  brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(leaf, false, 0);
  if (!db) return db.error();
  if (*db == nullptr) return {};
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(rows.size());
  for (const auto& [did, row] : rows)
    encoded.emplace_back(VersionKey(did, h), brova::json::Encode(row));
  brova::Error err = (*db)->Update([&](kv::Tx& tx) -> brova::Error {
    if (brova::Error e = DropRetired(tx)) return e;
    brova::Result<kv::Bucket> bucket = tx.CreateBucketIfNotExists(leafb::kWalletH);
    if (!bucket) return bucket.error();
    for (const auto& [key, value] : encoded) {
      if (brova::Error e = bucket->Put(key, value)) return e;
    }
    return {};
  });
  if (err) return err;
  for (const auto& entry : rows) written.push_back(entry.first);
  return {};
}

std::string IndexKey(uint32_t h, std::string_view did) {
  std::string key = BE32(h);
  key.append(did);
  return key;
}

// The DIDs registered at h by the block's REGISTRATION rows, each once, in row order.
std::vector<std::string> Registered(const Block& block, uint32_t h) {
  std::vector<std::string> out;
  if (block.Payload == nullptr) return out;
  const Payload& p = *block.Payload;
  std::set<std::string> granted;
  for (size_t i = 0; i < p.Nodes.size(); ++i) {
    if (AttrOf(&p, static_cast<int64_t>(i)) != Attr::REGISTRATION) continue;
    const std::string did = RegistryDID(p.Nodes[i].ID);
    if (did.empty() || granted.contains(did)) continue;
    brova::Result<RegHeight> reg = pkRegHeightLocal(did);
    if (!reg || !reg->found || reg->reg != h) continue;
    granted.insert(did);
    out.push_back(did);
  }
  return out;
}

brova::Error ApplyLocked(BlockChain& bc, const Block& block) {
  const uint32_t h = block.Head().Height;
  if (h != wNext(bc)) return {};

  ledger l(bc, h);
  const std::vector<const TX*> txs = block.PayloadTXs(Requester(bc));
  // One carried again above the block it landed in keeps that first landing: taking back
  // this block must not make it unlanded. Read before the ledger's write transaction.
  std::vector<const TX*> landing;
  landing.reserve(txs.size());
  for (const TX* tx : txs) {
    if (!landedBelow(*tx, h)) landing.push_back(tx);
  }
  if (brova::Error err = payApplyList(l, block, txs)) return err;
  for (const std::string& did : Registered(block, h)) l.credit(did, kRegistrationGrant);

  // One transaction per leaf: a block touches a DID's wallet once, and a leaf's rows of one
  // height commit together. The leaves commit side by side, each durable commit waiting on
  // the disk; the progress mark below moves only once all of them are done, so a crash
  // among them leaves the height to be applied again.
  std::map<LeafIndex, LeafRows> by_leaf;
  for (const std::string& did : l.touched) {
    const acct& a = *l.w.at(did);
    by_leaf[PK_Index(did)].emplace_back(did, Wallet{.Debit = a.d, .Credit = a.c, .Paid = a.p});
  }
  std::vector<const std::pair<const LeafIndex, LeafRows>*> leaves;
  leaves.reserve(by_leaf.size());
  for (const auto& entry : by_leaf) leaves.push_back(&entry);
  std::vector<std::vector<std::string>> written_in(leaves.size());
  std::vector<brova::Error> errs(leaves.size());
  leafTasks().ForEach(leaves.size(), [&](size_t k) {
    errs[k] = PutLeafRows(leaves[k]->first, leaves[k]->second, h, written_in[k]);
  });
  std::vector<std::string> written;
  written.reserve(l.touched.size());
  for (size_t k = 0; k < leaves.size(); ++k) {
    if (errs[k]) return errs[k];
    written.insert(written.end(), written_in[k].begin(), written_in[k].end());
  }

  return blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    brova::Result<kv::Bucket> index = tx.CreateBucketIfNotExists(kWalletIndex);
    if (!index) return index.error();
    for (const std::string& did : written) {
      if (brova::Error err = index->Put(IndexKey(h, did), std::string_view())) return err;
    }
    if (!l.slashes.empty()) {
      if (brova::Error err = slashRegPut(tx, h, l.slashes)) return err;
    }
    if (brova::Error err = landedPut(tx, h, std::span<const TX* const>(landing))) return err;
    brova::Result<kv::Bucket> meta = tx.CreateBucketIfNotExists(kWalletMeta);
    if (!meta) return meta.error();
    return meta->Put(kNextKey, BE32(h + 1));
  });
}

void SyncLocked(BlockChain& bc, uint32_t to, const Block* held) {
  // Nothing makes the retired store any more: the syncs that stand alone (the loader's last
  // one at every start among them) look for it, not the one of each block appended or
  // replayed.
  if (held == nullptr) dropPRDB();
  uint32_t h = wNext(bc);
  if (h + 1 < to) brova::log::Lvlf5("[WALLET] H_%d..H_%d from the chain", h, to);
  while (h <= to) {
    if (held != nullptr && held->Head().Height == h) {
      // The block the caller has just stored: its bytes are these, no need to read them back.
      if (brova::Error err = ApplyLocked(bc, *held)) {
        brova::log::Lvlf5("[WALLET] H_%d: %v", h, err);
        return;
      }
      if (h == kLatestHeight) return;
      ++h;
      continue;
    }
    BlockPtr block = readHeightLocal(bc, h);
    if (block == nullptr) {
      brova::log::Lvlf5("[WALLET] H_%d not on disk — stopped at it", h);
      return;
    }
    if (brova::Error err = ApplyLocked(bc, *block)) {
      brova::log::Lvlf5("[WALLET] H_%d: %v", h, err);
      return;
    }
    if (h == kLatestHeight) return;
    ++h;
  }
}

}  // namespace

std::string CoinText(int64_t balance) {
  const bool negative = balance < 0;
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(balance) : static_cast<uint64_t>(balance);
  return brova::Sprintf("%s%d.%08d", negative ? "-" : "", u / kCoin, u % kCoin);
}

// ---- Row store ----

WalletPut walletPut(std::string_view did, uint32_t h, const Wallet& row) {
  const std::string id = RegistryDID(did);
  const LeafIndex leaf = PK_Index(id);
  brova::Result<std::shared_ptr<kv::DB>> db = openLeaf(leaf, false, 0);
  if (!db) return {false, db.error()};
  if (*db == nullptr) return {};
  std::vector<std::string> written;
  return {true, PutLeafRows(leaf, {{id, row}}, h, written)};
}

brova::Error walletDel(std::string_view did, uint32_t h) {
  const std::string id = RegistryDID(did);
  std::shared_ptr<kv::DB> db = LeafOf(id);
  if (db == nullptr) return {};
  return db->Update([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> rows = tx.Bucket(leafb::kWalletH);
    if (!rows) return {};
    return rows->Delete(VersionKey(id, h));
  });
}

WalletSum walletSum(std::string_view did, uint32_t h) { return SumOf(RegistryDID(did), h); }

WalletBalance walletAt(std::string_view did, uint32_t h) {
  const std::string id = RegistryDID(did);
  const WalletSum sum = SumOf(id, h);
  WalletBalance out{sum.balance, sum.paid};
  if (out.paid == 0) out.paid = PaidFallback(pkRegHeightLocal(id));
  return out;
}

WalletAsOf walletAsOf(std::string_view did, uint32_t h) {
  const std::string id = RegistryDID(did);
  WalletAsOf out;
  std::shared_ptr<kv::DB> db = LeafOf(id);
  if (db == nullptr) return out;
  // A leaf that cannot be read holds no rows.
  (void)db->View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> rows = tx.Bucket(leafb::kWalletH);
    if (!rows) return {};
    kv::Cursor c = rows->Cursor();
    std::optional<kv::Cursor::Entry> e = AtOrBelow(c, id, h);
    if (!e || !Belongs(e->first, DIDPrefix(id))) return {};
    out.at = KeyAt(e->first);
    std::optional<Wallet> row = DecodeRow(e->second);
    if (row) out.row = *row;
    out.ok = row.has_value();
    return {};
  });
  return out;
}

void walletBack(std::string_view did, const WalletVisitor& visit) {
  const std::string id = RegistryDID(did);
  std::shared_ptr<kv::DB> db = LeafOf(id);
  if (db == nullptr) return;
  // A leaf that cannot be read holds no rows.
  (void)db->View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> rows = tx.Bucket(leafb::kWalletH);
    if (!rows) return {};
    const std::string prefix = DIDPrefix(id);
    kv::Cursor c = rows->Cursor();
    for (auto e = AtOrBelow(c, id, kLatestHeight); e && Belongs(e->first, prefix); e = c.Prev()) {
      std::optional<Wallet> row = DecodeRow(e->second);
      if (!row) continue;
      if (!visit(KeyAt(e->first), row->Debit, row->Credit, row->Paid)) break;
    }
    return {};
  });
}

WalletBalance WalletOf(BlockChain& bc, std::string_view did) {
  if (Phone.load()) return walletOfRemote(bc, did).value_or(WalletBalance{});
  return walletAt(did, kLatestHeight);
}

uint32_t wNext(BlockChain& bc) {
  (void)bc;
  uint32_t next = 0;
  // A chain file that cannot be read holds no mark: the effects start at height 0.
  (void)blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> meta = tx.Bucket(kWalletMeta);
    if (!meta) return {};
    std::optional<kv::ByteView> v = meta->Get(kNextKey);
    if (v && v->size() == 4) next = ReadBE32(v->data());
    return {};
  });
  return next;
}

// ---- Applying blocks ----

brova::Error walletApply(BlockChain& bc, const Block& block) {
  std::lock_guard lock(walletMu());
  return ApplyLocked(bc, block);
}

brova::Error walletRemove(BlockChain& bc, const Block& block) {
  (void)bc;  // the rows and indexes live in the chain's own files
  if (DBless()) return {};
  std::lock_guard lock(walletMu());
  const uint32_t h = block.Head().Height;
  const std::string at = BE32(h);
  std::vector<std::string> dids;
  brova::Error err = blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    dids.clear();  // a transaction may run again
    if (std::optional<kv::Bucket> index = tx.Bucket(kWalletIndex)) {
      std::vector<std::string> keys;
      kv::Cursor c = index->Cursor();
      for (auto e = c.Seek(at); e && AsText(e->first).starts_with(at); e = c.Next()) {
        if (e->first.size() <= 4) continue;
        keys.emplace_back(AsText(e->first));
      }
      if (c.err()) return c.err();
      for (const std::string& key : keys) {
        if (brova::Error e = index->Delete(key)) return e;
        dids.push_back(key.substr(4));
      }
    }
    if (brova::Error e = slashRegDel(tx, h)) return e;
    if (brova::Error e = landedDel(tx, h)) return e;
    brova::Result<kv::Bucket> meta = tx.CreateBucketIfNotExists(kWalletMeta);
    if (!meta) return meta.error();
    std::optional<kv::ByteView> next = meta->Get(kNextKey);
    if (next && next->size() == 4 && h < ReadBE32(next->data())) return meta->Put(kNextKey, at);
    return {};
  });
  if (err) return brova::Errorf("walletRemove H_%d: %w", h, err);
  for (const std::string& did : dids) {
    if (brova::Error e = walletDel(did, h)) brova::log::Lvlf5("[WALLET] H_%d %.8s: %v", h, did, e);
  }
  return {};
}

void walletSync(BlockChain& bc, uint32_t to, const Block* held) {
  if (DBless()) return;
  std::lock_guard lock(walletMu());
  SyncLocked(bc, to, held);
}

void walletSyncTip(BlockChain& bc) {
  if (DBless()) return;
  std::lock_guard lock(walletMu());
  // Read before the tip: a removal sets the flag before it takes the block's wallet effects
  // back and clears it after it has moved the tip down. While it runs, the tip may be the
  // removed block, and once it has let go of the write lock the next append may store a
  // block at that height before its registry rows are in, so the tip's height is left to
  // the appender.
  const bool removing = bc.writing.load();
  BlockPtr tip = GetLatest(bc);
  if (tip == nullptr) return;
  const uint32_t h = tip->Head().Height;
  if (removing && h == 0) return;
  SyncLocked(bc, removing ? h - 1 : h, nullptr);
}

void dropPRDB() {
  // One stat when there is nothing to drop.
  std::error_code ec;
  if (!std::filesystem::exists(utils::GetAbsPath("pr"), ec)) return;
  const std::string path = utils::GetRealPath("pr");
  if (path.empty()) return;
  std::filesystem::remove_all(path, ec);
  if (!ec) brova::log::Lvl5("[WALLET] pr.db deleted: the wallet is a column of the DID's row");
}

// ---- Working ledger ----

acct* ledger::wallet(std::string_view id) {
  std::optional<acct>& a = entry(id).second;
  return a ? &*a : nullptr;
}

ledger::Accounts::value_type& ledger::entry(std::string_view id) {
  // The keys are canonical: a text found as it is needs no canonical form. The rules ask for
  // the same few wallets many times over for every transaction.
  if (auto it = w.find(id); it != w.end()) return *it;
  std::string key = RegistryDID(id);
  auto it = w.find(key);
  if (it == w.end()) {
    std::optional<acct> a;
    bool projected = false;
    if (proj) {
      auto p = proj->find(key);
      if (p != proj->end()) {
        projected = true;
        if (p->second) a = acct{.base = p->second->base, .paid = p->second->paid};
      }
    }
    if (!projected) a = liveWallet(key);
    it = w.emplace(std::move(key), a).first;
  }
  return *it;
}

std::optional<acct> ledger::liveWallet(std::string_view id) const {
  const std::string did = RegistryDID(id);
  if (!NoDB.load()) {
    // The row and the wallet rows share the leaf: one read of it finds both.
    std::shared_ptr<kv::DB> db = LeafOf(did);
    if (db == nullptr) return std::nullopt;
    std::optional<acct> out;
    brova::Error err = db->View([&](kv::Tx& tx) -> brova::Error {
      brova::Result<RegHeight> reg = regHeightIn(tx, did);
      if (!reg) return reg.error();
      if (!reg->found || h < reg->reg) return {};
      out.emplace();
      if (h == 0) return {};
      const WalletSum sum = SumIn(tx, did, h - 1);
      out->base = sum.balance;
      out->paid = sum.paid != 0 ? sum.paid : PaidFallback(reg);
      return {};
    });
    if (err) return std::nullopt;  // as a registration height that cannot be read
    return out;
  }
  brova::Result<RegHeight> reg = pkRegHeight(bc, did);
  if (!reg || !reg->found || h < reg->reg) return std::nullopt;
  acct a;
  if (h == 0) return a;
  const WalletSum sum = SumOf(did, h - 1);
  a.base = sum.balance;
  a.paid = sum.paid != 0 ? sum.paid : PaidFallback(reg);
  return a;
}

std::optional<NameRec> ledger::nameOf(std::string_view name) const {
  if (projNames) {
    auto it = projNames->find(std::string(name));
    if (it != projNames->end()) return it->second;
  }
  return NameOwnerAt(bc, name, h);
}

int64_t ledger::bal(std::string_view id) {
  const acct* a = wallet(id);
  return a == nullptr ? 0 : Wrap(a->base, a->c, a->d);
}

int64_t ledger::spendable(std::string_view id) {
  const acct* a = wallet(id);
  return a == nullptr ? 0 : Wrap(a->base, 0, a->d);
}

std::optional<Payee> ledger::payee(std::string_view id) {
  const acct* a = wallet(id);
  if (a == nullptr) return std::nullopt;
  return Payee{std::max(a->paid, a->p)};
}

int64_t ledger::credit(std::string_view id, uint64_t amount) {
  acct* a = wallet(id);
  if (a == nullptr) return 0;
  a->c += amount;
  touch(id);
  return Wrap(a->base, a->c, a->d);
}

int64_t ledger::debit(std::string_view id, uint64_t amount) {
  acct* a = wallet(id);
  if (a == nullptr) return 0;
  a->d += amount;
  touch(id);
  return Wrap(a->base, a->c, a->d);
}

void ledger::touch(std::string_view id) {
  const Accounts::value_type& e = entry(id);
  if (e.second && !touched.contains(e.first)) touched.insert(e.first);
}

}  // namespace blockchain
