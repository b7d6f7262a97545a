/*
 * Stores encoded blocks by height in a key-value file, with lookup tables beside them: by hash, by
 * author, by the DIDs in their node rows and for landed transactions. blockPut and blockDel change
 * a block and its index entries in one transaction; blockIndex decodes the stored bytes again, so
 * the entries can be undone from the block alone. Both empty the draw cache when a stored block is
 * replaced or removed, as cached draws may rest on it. In phone mode blocks go to the phone ring
 * and the lookup tables are not used.
 */
#include "blockchain/store/block_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/registries.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {

// These names are part of the file's layout: after renaming one, the data already stored under the
// old name would no longer be found.
constexpr std::string_view kBlocks = "blocks";
constexpr std::string_view kByHash = "byhash";
constexpr std::string_view kByAuth = "byauth";
constexpr std::string_view kByPK = "bypk";
constexpr std::string_view kLanded = "landed";
constexpr std::string_view kLandedAt = "landedat";

using Key4 = std::array<uint8_t, 4>;

// Big-endian makes byte order equal number order: 255 is 00 00 00 ff and 256 is 00 00 01 00. The
// cursor walks in blockScan, blockTop and Authored depend on it.
Key4 BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Reads four bytes without a check, so the caller must have tested the length.
uint32_t ReadBE32(ByteView b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

bool SameBytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// A DID, one 0x00 byte and a 4-byte height: the keys of "byauth" and "bypk".
Bytes DIDKey(std::string_view did, uint32_t height) {
  // The zero byte keeps a DID's keys apart from those of a longer DID that begins with it. For
  // "ab" at height 258 the key is 61 62 00 00 00 01 02.
  Bytes k(did.begin(), did.end());
  k.push_back(0x00);
  const Key4 h = BE32(height);
  k.insert(k.end(), h.begin(), h.end());
  return k;
}

// The value stored under `key`, copied out; nothing when absent. Unlike Bucket::Get, a
// failing read is an error here: the callers must not take a damaged store for a missing
// block.
brova::Result<std::optional<Bytes>> ReadExact(const kv::Bucket& b, kv::Slice key) {
  kv::Cursor c = b.Cursor();
  std::optional<kv::Cursor::Entry> e = c.Seek(key);
  // The error is tested before the entry, because a missing entry alone does not tell a failed
  // read from the end of the bucket.
  if (c.err()) return brova::Fail(c.err());
  // Seek stops at the first key at or after the one asked, so landing on a different key means
  // that this one is absent.
  if (!e || !SameBytes(e->first, key.bytes())) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes(e->second.begin(), e->second.end()));
}

brova::Result<kv::Bucket> Need(kv::Tx& tx, std::string_view name) {
  if (auto b = tx.Bucket(name)) return *b;
  return tx.CreateBucketIfNotExists(name);
}


// Empties the draw cache when it goes out of scope.
struct ForgetDrawsOnReturn {
  ForgetDrawsOnReturn() = default;
  ForgetDrawsOnReturn(const ForgetDrawsOnReturn&) = delete;
  ForgetDrawsOnReturn& operator=(const ForgetDrawsOnReturn&) = delete;
  // A destructor runs on error returns too, so no way out of the scope can skip the emptying.
  ~ForgetDrawsOnReturn() { drawCache().Forget(); }
};

}  // namespace

kv::DB& blockDB() {
  // Every block read comes here: an open store is found by its path alone, and only a first
  // open looks at (and makes) the folder.
  const std::string path = utils::GetFilePath("ch.db");
  OpenStores& dbs = blockDBs();
  // The lock is held through opening and preparing, so two tasks that ask for the store at once
  // cannot both open the file.
  std::lock_guard lock(dbs.mu);
  if (auto it = dbs.open.find(path); it != dbs.open.end()) return *it->second;
  if (utils::GetRealPath("ch.db").empty()) {
    brova::log::Fatalf("ch.db: the chain data folder %s cannot be created", utils::GetAbsPath(""));
  }

  brova::Result<std::shared_ptr<kv::DB>> db =
      kv::Open(path, kv::Options{.mode = 0600, .timeout = std::chrono::seconds(5)});
  if (!db) brova::log::Fatalf("opening %s: %v", path, db.error());
  brova::Error err = (*db)->Update([](kv::Tx& tx) -> brova::Error {
    if (auto b = tx.CreateBucketIfNotExists(kBlocks); !b) return b.error();
    return buildIndexes(tx);
  });
  if (err) brova::log::Fatalf("preparing %s: %v", path, err);
  // The reference is taken before the pointer is moved into the map. It stays valid while the map
  // holds the store, which enters only once its buckets and indexes are ready.
  kv::DB& out = **db;
  dbs.open.emplace(path, std::move(*db));
  return out;
}

brova::Error buildIndexes(kv::Tx& tx) {
  // The author index stands for the whole set. When it is missing, all three are dropped and
  // refilled from the stored blocks, so leftovers of the other two do not mix with new entries.
  if (tx.Bucket(kByAuth)) return {};
  for (std::string_view name : {kByPK, kByHash, kByAuth}) {
    // A bucket that does not exist yet is expected on a new store and is no error.
    if (brova::Error err = tx.DeleteBucket(name); err && !err.Is(kv::ErrBucketNotFound)) {
      return err;
    }
    if (auto b = tx.CreateBucket(name); !b) return b.error();
  }
  std::optional<kv::Bucket> blocks = tx.Bucket(kBlocks);
  if (!blocks) return {};
  return blocks->ForEach([&](ByteView key, ByteView value) -> brova::Error {
    if (key.size() < 4) {
      kv::noteKVShort("reindex key", key.size(), 4);
      return {};
    }
    return blockIndex(tx, ReadBE32(key), value, IndexOp::kAdd);
  });
}

brova::Error blockIndex(kv::Tx& tx, uint32_t height, ByteView bytes, IndexOp op) {
  brova::Result<std::shared_ptr<Block>> block = deserializeBlockRow(bytes);
  // Bytes that do not decode are passed over without an error, so one unreadable row neither stops
  // a rebuild of the indexes nor prevents its own replacement or removal.
  if (!block) return {};
  const bool add = op == IndexOp::kAdd;
  const Block& b = **block;

  if (b.Payload != nullptr && !b.Payload->Nodes.empty()) {
    brova::Result<kv::Bucket> bypk = Need(tx, kByPK);
    if (!bypk) return bypk.error();
    for (const Node& row : b.Payload->Nodes) {
      const Bytes key = DIDKey(row.ID, height);
      if (brova::Error err = add ? bypk->Put(key, Bytes{}) : bypk->Delete(key)) return err;
    }
  }
  // Without a header there is no hash or author to index; the node rows were already handled
  // above.
  if (b.Header == nullptr) return {};

  const common::Hash hash = BlockHash(*b.Header);
  brova::Result<kv::Bucket> byhash = Need(tx, kByHash);
  if (!byhash) return byhash.error();
  const Key4 h = BE32(height);
  if (add) {
    if (brova::Error err = byhash->Put(hash, h)) return err;
  } else {
    // The hash may index another height by now (the same block stored twice): that entry
    // is not this block's to remove.
    std::optional<ByteView> at = byhash->Get(hash);
    if (at && at->size() >= 4 && SameBytes(at->first(4), h)) {
      if (brova::Error err = byhash->Delete(hash)) return err;
    }
  }

  brova::Result<kv::Bucket> byauth = Need(tx, kByAuth);
  if (!byauth) return byauth.error();
  const Bytes key = DIDKey(b.Header->NodeID, height);
  if (add) {
    // The block's type is kept as the value, so Authored can report it without reading the block.
    const uint8_t type = static_cast<uint8_t>(b.Header->Type);
    return byauth->Put(key, ByteView(&type, 1));
  }
  return byauth->Delete(key);
}

// An error means that the read failed, an empty optional that no block is there. In phone mode a
// failed fetch also gives the empty optional, as phoneGet has no error to return.
brova::Result<std::optional<Bytes>> blockGet(BlockChain& bc, uint32_t height) {
  if (Phone.load()) return phoneGet(bc, height);
  std::optional<Bytes> out;
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> blocks = tx.Bucket(kBlocks);
    if (!blocks) return {};
    brova::Result<std::optional<Bytes>> got = ReadExact(*blocks, BE32(height));
    if (!got) return got.error();
    out = std::move(*got);
    return {};
  });
  if (err) return brova::Fail(brova::Errorf("reading H_%d: %w", height, err));
  return out;
}

// Calls fn once for each height in rising order, with nothing for a gap; when fn returns false the
// scan ends without an error. The bytes are a view that holds only during the call, so fn must
// copy what it wants to keep.
brova::Error blockScan(BlockChain& bc, uint32_t first, uint32_t last,
                       const std::function<bool(uint32_t height, std::optional<ByteView> bytes)>& fn) {
  if (first > last) return {};
  if (Phone.load()) {
    // A 64-bit counter lets the loop end when last is 4294967295; a 32-bit one would wrap to 0 and
    // run on.
    for (uint64_t h = first; h <= last; ++h) {
      brova::Result<std::optional<Bytes>> got = blockGet(bc, static_cast<uint32_t>(h));
      if (!got) return got.error();
      const std::optional<ByteView> bytes =
          *got ? std::optional<ByteView>(ByteView(**got)) : std::nullopt;
      if (!fn(static_cast<uint32_t>(h), bytes)) return {};
    }
    return {};
  }
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> blocks = tx.Bucket(kBlocks);
    if (!blocks) {
      // Without the bucket each height is a gap, and fn is still told of them one by one.
      for (uint64_t h = first; h <= last && fn(static_cast<uint32_t>(h), std::nullopt); ++h) {
      }
      return {};
    }
    // Keys sort by height: one seek, then the cursor walks up; a height the walk passes over
    // holds no block.
    kv::Cursor c = blocks->Cursor();
    bool more = false;
    ByteView key, value;
    // Remembers the entry under the cursor, so that one lying ahead of h can wait there while the
    // gaps before it are reported.
    const auto take = [&](std::optional<kv::Cursor::Entry> got) {
      more = got.has_value();
      if (more) std::tie(key, value) = *got;
    };
    take(c.Seek(BE32(first)));
    // With blocks at 5 and 7, a scan of 5 to 7 seeks to 5, reports it and steps to 7. At h = 6 the
    // key is still 7, so fn gets nothing and the cursor stays; at h = 7 it matches.
    for (uint64_t h = first; h <= last; ++h) {
      // Tested before fn is called, so that a step that failed at the end of the last round is not
      // reported as a gap.
      if (c.err()) return c.err();
      while (more && key.size() != 4) take(c.Next());
      const bool here = more && ReadBE32(key) == h;
      if (!fn(static_cast<uint32_t>(h), here ? std::optional<ByteView>(value) : std::nullopt)) {
        return {};
      }
      if (here) take(c.Next());
    }
    return c.err();
  });
  if (err) return brova::Errorf("reading H_%d to H_%d: %w", first, last, err);
  return {};
}

brova::Error blockPut(BlockChain& /*bc*/, uint32_t height, ByteView bytes) {
  if (Phone.load()) {
    ringPut(height, bytes);
    return {};
  }
  bool replaced = false;
  brova::Error err = blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    replaced = false;
    brova::Result<kv::Bucket> blocks = Need(tx, kBlocks);
    if (!blocks) return blocks.error();
    const Key4 key = BE32(height);
    brova::Result<std::optional<Bytes>> old = ReadExact(*blocks, key);
    if (!old) return old.error();
    // Writing a height for the first time leaves the draw cache alone; only a replacement can make
    // cached draws stale.
    if (*old) {
      drawCache().Forget();
      replaced = true;
      // The old entries are found from the old bytes. If they stayed, replacing H_9 with a block
      // by another author would leave both authors listed at height 9.
      if (brova::Error e = blockIndex(tx, height, **old, IndexOp::kDelete)) return e;
    }
    if (brova::Error e = blocks->Put(key, bytes)) return e;
    return blockIndex(tx, height, bytes, IndexOp::kAdd);
  });
  // Emptied again once the new block is visible: a draw made in between read the old one.
  if (replaced) drawCache().Forget();
  return err;
}

brova::Result<std::optional<uint32_t>> blockTop(BlockChain& /*bc*/) {
  if (Phone.load()) return ringTop();
  std::optional<uint32_t> top;
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> blocks = tx.Bucket(kBlocks);
    if (!blocks) return {};
    kv::Cursor c = blocks->Cursor();
    // Steps back over keys that are not 4 bytes long, so a stray key is not taken for a height. An
    // empty answer means no blocks at all, which differs from a top of 0.
    for (auto e = c.Last(); e; e = c.Prev()) {
      if (e->first.size() == 4) {
        top = ReadBE32(e->first);
        break;
      }
      kv::noteKVShort("blockTop key", e->first.size(), 4);
    }
    return c.err();
  });
  if (err) return brova::Fail(brova::Errorf("reading the top height: %w", err));
  return top;
}

brova::Result<bool> blockDel(BlockChain& bc, uint32_t height) {
  drawCache().Forget();
  // The call above drops draws that already rest on the block; this guard drops those cached from
  // it while the removal was still under way.
  ForgetDrawsOnReturn again;
  if (Phone.load()) {
    ringDel(height);
    BlockPtr tip = GetLatest(bc);
    // The answer comes from the tip, not from the ring: with the tip at 20, removing height 18
    // gives true whether or not the ring held it.
    return tip != nullptr && tip->Head().Height >= height;
  }
  bool found = false;
  brova::Error err = blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    found = false;
    std::optional<kv::Bucket> blocks = tx.Bucket(kBlocks);
    if (!blocks) return {};
    const Key4 key = BE32(height);
    brova::Result<std::optional<Bytes>> old = ReadExact(*blocks, key);
    if (!old) return old.error();
    // Removing a height that has no block is no error; `found` stays false and nothing is written.
    if (!*old) return {};
    found = true;
    if (brova::Error e = blockIndex(tx, height, **old, IndexOp::kDelete)) return e;
    return blocks->Delete(key);
  });
  if (err) return brova::Fail(err);
  return found;
}

brova::Result<bool> Height_In_Disk(BlockChain& bc, uint32_t height) {
  brova::Result<std::optional<Bytes>> b = blockGet(bc, height);
  if (!b) return brova::Fail(b.error());
  return b->has_value();
}

std::optional<uint32_t> HeightOfHash(BlockChain& /*bc*/, ByteView hash) {
  // The hash index is not consulted in these modes, so an empty answer may mean "not known here"
  // as well as "no such block". A read error is logged and answered the same way.
  if (Phone.load() || NoDB.load()) return std::nullopt;
  std::optional<uint32_t> out;
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> byhash = tx.Bucket(kByHash);
    if (!byhash) return {};
    std::optional<ByteView> v = byhash->Get(hash);
    if (v && v->size() == 4) out = ReadBE32(*v);
    return {};
  });
  if (err) brova::log::Lvlf5("HeightOfHash: %v", err);
  return out;
}

// Walks down from top to low, both included, so heights come newest first and types[i] belongs to
// heights[i]. A read error is logged and what was gathered until then is returned.
AuthoredBlocks Authored(BlockChain& /*bc*/, std::string_view did, uint32_t low, uint32_t top) {
  AuthoredBlocks out;
  if (Phone.load() || NoDB.load()) return out;
  Bytes prefix(did.begin(), did.end());
  prefix.push_back(0x00);
  const Bytes seek = DIDKey(did, top);
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> byauth = tx.Bucket(kByAuth);
    if (!byauth) return {};
    kv::Cursor c = byauth->Cursor();
    // The last key not greater than DID 0x00 top.
    std::optional<kv::Cursor::Entry> e = c.Seek(seek);
    // With blocks of this DID at 3 and 8 and top = 5, Seek lands on 8 and one step back gives 3.
    // If nothing follows the sought key, the bucket's last key is the candidate; an exact match is
    // kept.
    if (!e) {
      e = c.Last();
    } else if (!SameBytes(e->first, seek)) {
      e = c.Prev();
    }
    for (; e; e = c.Prev()) {
      const ByteView key = e->first;
      // The length is tested first, since taking a prefix longer than the key is not allowed. One
      // DID's keys lie side by side, so the first foreign key ends the walk.
      if (key.size() != prefix.size() + 4 || !SameBytes(key.first(prefix.size()), prefix)) break;
      const uint32_t h = ReadBE32(key.subspan(prefix.size()));
      if (h < low) break;
      out.heights.push_back(h);
      // An empty value is reported as type 0, which keeps both lists the same length.
      out.types.push_back(e->second.empty() ? 0 : e->second[0]);
    }
    return c.err();
  });
  if (err) brova::log::Lvlf5("Authored %s: %v", did, err);
  return out;
}

// Records each transaction twice in the caller's transaction: hash to height for landedBelow, and
// height plus hash so that landedDel can find a height's transactions without its block.
brova::Error landedPut(kv::Tx& tx, uint32_t height, std::span<const TX* const> txs) {
  if (txs.empty()) return {};
  brova::Result<kv::Bucket> landed = tx.CreateBucketIfNotExists(kLanded);
  if (!landed) return landed.error();
  brova::Result<kv::Bucket> landedat = tx.CreateBucketIfNotExists(kLandedAt);
  if (!landedat) return landedat.error();
  const Key4 h = BE32(height);
  Bytes at(h.begin(), h.end());
  for (const TX* t : txs) {
    const common::Hash k = BlockHash(*t);
    if (brova::Error err = landed->Put(k, h)) return err;
    // The key buffer is reused: cutting it back to the 4 height bytes removes the previous hash
    // before the next one is appended.
    at.resize(4);
    at.insert(at.end(), k.begin(), k.end());
    if (brova::Error err = landedat->Put(at, Bytes{})) return err;
  }
  return {};
}

brova::Error landedPut(kv::Tx& tx, uint32_t height, std::span<const TX> txs) {
  std::vector<const TX*> ptrs;
  ptrs.reserve(txs.size());
  for (const TX& t : txs) ptrs.push_back(&t);
  return landedPut(tx, height, ptrs);
}

brova::Error landedDel(kv::Tx& tx, uint32_t height) {
  std::optional<kv::Bucket> landedat = tx.Bucket(kLandedAt);
  if (!landedat) return {};
  const Key4 h = BE32(height);
  // Keys are copied out first and deleted afterwards, so the bucket does not change while the
  // cursor walks it.
  std::vector<Bytes> keys;
  {
    kv::Cursor c = landedat->Cursor();
    // A bare height sorts before all keys that extend it, so Seek finds the first entry of this
    // height and the loop stops at the next height.
    for (auto e = c.Seek(h); e && e->first.size() >= 4 && SameBytes(e->first.first(4), h);
         e = c.Next()) {
      if (e->first.size() > 4) keys.emplace_back(e->first.begin(), e->first.end());
    }
    if (c.err()) return c.err();
  }
  std::optional<kv::Bucket> landed = tx.Bucket(kLanded);
  for (const Bytes& k : keys) {
    if (landed) {
      const ByteView hash = ByteView(k).subspan(4);
      std::optional<ByteView> v = landed->Get(hash);
      // The same transaction may have landed again at another height: that entry stays.
      if (v && v->size() == 4 && SameBytes(*v, h)) {
        if (brova::Error err = landed->Delete(hash)) return err;
      }
    }
    // The per-height entry goes even when the hash entry stays, because that one now belongs to
    // another height.
    if (brova::Error err = landedat->Delete(k)) return err;
  }
  return {};
}

bool landedBelow(const TX& t, uint32_t height) {
  if (NoDB.load() || Phone.load()) return false;
  const common::Hash k = BlockHash(t);
  bool below = false;
  brova::Error err = blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> landed = tx.Bucket(kLanded);
    if (!landed) return {};
    std::optional<ByteView> v = landed->Get(k);
    // The comparison is strict: a transaction landed at 12 gives true for height 13 but false for
    // 12, so a block at 12 does not count its own transactions as landed earlier.
    below = v && v->size() == 4 && ReadBE32(*v) < height;
    return {};
  });
  if (err) brova::log::Lvlf5("landedBelow: %v", err);
  return below;
}

bool LandedBelow(BlockChain& /*bc*/, TX tx, uint32_t height) { return landedBelow(tx, height); }

std::optional<Bytes> phoneGet(BlockChain& bc, uint32_t h) {
  if (h == 0) {
    std::shared_ptr<Block> genesis = GetGenesisBlock();
    Bytes b = BlockToBytes(genesis.get());
    if (b.empty()) return std::nullopt;
    return b;
  }
  if (std::optional<Bytes> held = ringGetBlock(h)) return held;

  BlockPtr tip = GetLatest(bc);
  // A height above the tip is not part of the chain this client follows, so no connector is asked
  // for it.
  if (tip == nullptr || tip->Head().Height < h) return std::nullopt;
  if (bc.remote == nullptr) return std::nullopt;
  BlockPtr b = bc.remote->FetchBlock(h);
  if (b == nullptr || b->Head().Height != h) return std::nullopt;
  // A connector must not slip a block of another chain under one the client holds.
  if (h < UINT32_MAX) {
    // With H_41 held, a fetched H_40 passes only if its hash equals H_41's PrevHash. The test
    // needs h + 1, hence the bound above that keeps it from wrapping to 0.
    if (BlockPtr above = Held(bc, h + 1); above && above->Head().PrevHash != BlockHash(*b)) {
      brova::log::Lvlf5("phoneGet: fetched H_%d does not link to the held H_%d, refused", h,
                        h + 1);
      return std::nullopt;
    }
  }
  Bytes bytes = BlockToBytes(b.get());
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace blockchain
