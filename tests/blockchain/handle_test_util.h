// Shared by the chain handle's tests: a temporary home that a restart can leave and find
// again, a log collector, a generator of linked blocks with registry rows, a dump of the
// registry's leaves, and child processes (this test binary run again with one test selected).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/rules/centres.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/registries.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "kv/kv.h"
#include "home_test_util.h"

namespace blockchain::handletest {

// Forgets every store, index and flag a test may have opened or set, as a new process would
// find them. The files stay.
inline void ForgetProcessState() {
  closeLeaves();
  ixCloseAll();
  addressDB().Clear();
  ramNs.Clear();
  NoDB.store(false);
  Phone.store(false);
  // Draws of an earlier chain would answer for this one.
  drawCache().Forget();
}

// A fresh home, ZORVANE_HOME for as long as it lives; in memory when it can be, since the
// stores commit durably.
class TempHome : public hometest::TempHome {
 public:
  TempHome()
      : hometest::TempHome(
            {.prefix = "vimo-handle", .in_memory = true, .forget = ForgetProcessState}) {}
};

using hometest::LogLines;

// A DID-shaped text: 256 lower-case hexadecimal characters, distinct for each n.
inline std::string DID(unsigned n) { return hometest::DidOf('d', n); }

inline Node Row(const std::string& did, uint32_t h, std::vector<std::string> connectors = {},
                bool full = true) {
  std::string address = full ? brova::Sprintf("127.0.0.%d:%d", 1 + h % 200, 20000 + h) : "";
  Node row = hometest::RowAt(did, h, full, std::move(address));
  row.Connectors = std::move(connectors);
  row.Hash[0] = static_cast<uint8_t>(h);
  row.Hash[1] = static_cast<uint8_t>(h >> 8);
  row.Signature = Bytes{0x51, static_cast<uint8_t>(h)};
  return row;
}

// The genesis node's block on top of `prev`, stamped apart from other suites' blocks and,
// by `salt`, from its rivals.
inline Block OnTop(const Block& prev, uint32_t salt, bool active) {
  const uint32_t h = prev.Head().Height + 1;
  Block b = hometest::BlockAt(h, Genesis_NodeID(), BlockHash(prev), active);
  b.Header->Timestamp = 1'800'000'000'000'000'000 + int64_t{h} * 1000 + salt;
  return b;
}

// An active block at height h on top of `prev`, carrying the rows with their codes.
inline BlockPtr MakeBlock(const Block& prev, std::vector<std::pair<Node, Attr>> rows,
                          uint32_t salt = 0) {
  auto b = std::make_shared<Block>(OnTop(prev, salt, /*active=*/true));
  for (auto& [row, attr] : rows) {
    b->Payload->Nodes.push_back(std::move(row));
    b->Payload->Attrs.push_back(attr);
  }
  return b;
}

// A passive block (no payload) on top of `prev`.
inline BlockPtr Passive(const Block& prev, uint32_t salt = 0) {
  return std::make_shared<Block>(OnTop(prev, salt, /*active=*/false));
}

// The block the generator puts at height h on `prev`: it registers DID(h), registers
// DID(h - 2) again (merging its connectors), updates DID(h - 3) to name DID(h - 1) and the
// genesis node as connectors (so the centre mirror has work), and carries an update of a
// DID nobody registered (skipped). Deterministic in h and salt.
inline BlockPtr GenBlock(const Block& prev, uint32_t salt = 0) {
  const uint32_t h = prev.Head().Height + 1;
  std::vector<std::pair<Node, Attr>> rows;
  rows.emplace_back(Row(DID(h + salt * 100000), h, {Genesis_NodeID() + "|" + std::to_string(h)}),
                    Attr::REGISTRATION);
  if (h > 2) {
    rows.emplace_back(Row(DID(h - 2 + salt * 100000), h, {DID(h + salt * 100000) + "|" + std::to_string(h)}),
                      Attr::REGISTRATION);
  }
  if (h > 3) {
    rows.emplace_back(Row(DID(h - 3 + salt * 100000), h,
                          {DID(h - 1 + salt * 100000) + "@127.0.0.9:1|" + std::to_string(h),
                           Genesis_NodeID() + "|" + std::to_string(h)},
                          h % 2 == 0),
                      Attr::UPDATE);
  }
  rows.emplace_back(Row(DID(900000 + h), h), Attr::UPDATE);
  return MakeBlock(prev, std::move(rows), salt);
}

inline std::string Hex(kv::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every pair of the named buckets of the registry's leaves, one line each, leaf by leaf.
inline std::string LeafDump(std::initializer_list<std::string_view> buckets) {
  std::string out;
  for (const LeafIndex& leaf : leafFiles()) {
    auto db = openLeaf(leaf, false, 0);
    if (!db || *db == nullptr) {
      out += brova::Sprintf("leaf %d/%d: cannot open\n", leaf.d, leaf.f);
      continue;
    }
    // A dump for failure messages: what cannot be read is simply not in it.
    (void)(*db)->View([&](kv::Tx& tx) -> brova::Error {
      for (std::string_view name : buckets) {
        auto bucket = tx.Bucket(name);
        if (!bucket) continue;
        (void)bucket->ForEach([&](kv::ByteView k, kv::ByteView v) -> brova::Error {
          out += brova::Sprintf("%d/%d %s %s=%s\n", leaf.d, leaf.f, name, Hex(k), Hex(v));
          return {};
        });
      }
      return {};
    });
  }
  return out;
}

// The registry's leaves (rows, name events, registrations, full rows, clock block notes):
// two registries with the same dump hold the same rows at every height.
inline std::string RegistryDump() {
  return LeafDump({leafb::kRowV, leafb::kNameV, leafb::kTag, leafb::kFull, leafb::kLastCB});
}

// The wallet histories in the registry's leaves.
inline std::string WalletDump() { return LeafDump({leafb::kWalletH}); }

// Damages the landed-transaction index of ch.db at height h the way a broken store would: a
// nested bucket under a key of h where a plain entry belongs, which the removal of h's
// entries cannot delete. Every wallet removal of h then fails and changes nothing, until
// RepairLandedAt(h).
inline void BreakLandedAt(uint32_t h) {
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    brova::Result<kv::Bucket> at = tx.CreateBucketIfNotExists("landedat");
    if (!at) return at.error();
    brova::Result<kv::Bucket> broken = at->CreateBucket(BE32(h) + "broken");
    return broken ? brova::Error() : broken.error();
  }));
}

inline void RepairLandedAt(uint32_t h) {
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> at = tx.Bucket("landedat");
    if (!at) return {};
    return at->DeleteBucket(BE32(h) + "broken");
  }));
}

// The bytes of a file, or nothing.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using hometest::Exists;

using hometest::WaitChild;

}  // namespace blockchain::handletest
