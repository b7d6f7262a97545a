#include "blockchain/ledger/slash.h"

#include <algorithm>
#include <optional>
#include <string>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "kv/kv.h"

namespace blockchain {

namespace {

constexpr std::string_view kSlashBucket = "slash";

bool DBless() { return Phone.load() || NoDB.load(); }

// The 4 leading bytes of an alarm hash, as the refusal texts show it.
ByteView Lead(const common::Hash& alarm) { return ByteView(alarm.data(), 4); }

// Whether `did` is in the drawn row, whatever letter case either is written in: an author
// written in capitals is the same key, and must not turn a rightful block into a fineable one.
bool Member(const DIDList& row, std::string_view did) {
  const std::string id = RegistryDID(did);
  return std::any_of(row.begin(), row.end(),
                     [&](const std::string& m) { return RegistryDID(m) == id; });
}

}  // namespace

brova::Result<ClockBlock> SlashCB(ByteView raw) {
  brova::Result<ClockBlock> cb = brova::json::Decode<ClockBlock>(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!cb) return cb;
  if (cb->Header == nullptr || cb->NewBlock == nullptr || cb->NewBlock->Header == nullptr) {
    return brova::Fail(brova::Error::New("not a clockblock"));
  }
  return cb;
}

// ---- On the ledger of the applying height ----

brova::Error slashCheck(ledger& l, const TX& tx) {
  if (DBless()) return {};
  brova::Result<ClockBlock> cb = SlashCB(tx.Slash);
  if (!cb) return brova::Errorf("slash: %v", cb.error());
  const ClockBlockHeader& head = *cb->Header;
  if (head.Version != 0) return brova::Errorf("slash: version %d is not an alarm", head.Version);
  const uint32_t alarmed = cb->NewBlock->Head().Height;
  if (alarmed == 0 || alarmed >= l.h) {
    return brova::Errorf("slash: alarmed H_%d not below the applying H_%d", alarmed, l.h);
  }
  if (tx.SlashOf.empty() || tx.SlashOf != head.NodeID) {
    return brova::Errorf("slash: names %.8s, the alarm is by %.8s", tx.SlashOf, head.NodeID);
  }
  if (tx.To.empty() || l.wallet(tx.To) == nullptr) {
    return brova::Errorf("slash: %.8s: no wallet to credit the fine", tx.To);
  }
  brova::Result<RegHeight> reg = pkRegHeight(l.bc, head.NodeID);
  if (!reg || !reg->found || reg->reg > alarmed) {
    return brova::Errorf("slash: alarmer %.8s had no row at H_%d", head.NodeID, alarmed);
  }
  // An alarm without a hash could never be registered, and so could be slashed again and
  // again: refuse it.
  brova::Result<common::Hash> alarm = BlockHash(*cb);
  if (!alarm) return brova::Errorf("slash: %v", alarm.error());
  if (slashTaken(l, *alarm)) return brova::Errorf("slash: alarm %x already slashed", Lead(*alarm));
  if (!slashMalicious(l, *cb)) {
    return brova::Errorf("slash: alarm %x is not provably malicious on this chain", Lead(*alarm));
  }
  return {};
}

bool slashMalicious(ledger& l, const ClockBlock& cb) {
  if (cb.Header == nullptr || cb.NewBlock == nullptr) return false;
  const Block& theirs = *cb.NewBlock;
  const uint32_t h = theirs.Head().Height;
  // The worker queue of a height is drawn four heights before it; the first heights draw
  // from the genesis registry.
  brova::Result<DIDList> row = ChooseNewNode(l.bc, h >= 4 ? h - 4 : 0, ROUsage::kWorkerQueue);
  if (row && !row->empty() && !Member(*row, theirs.Head().NodeID)) return true;

  const common::Hash& objected = cb.Header->RelSum;
  std::optional<uint32_t> at = HeightOfHash(l.bc, ByteView(objected.data(), objected.size()));
  if (!at || *at != h) return false;
  BlockPtr ours = Read_Height(l.bc, h);
  if (ours == nullptr || BlockHash(*ours) != objected) return false;
  if (ours->Head().PrevHash != theirs.Head().PrevHash) return false;
  return !GlobalBetter(theirs, *ours);
}

bool slashTaken(ledger& l, const common::Hash& alarm) {
  auto it = l.slashed.find(alarm);
  if (it != l.slashed.end()) return it->second;
  const bool seen = slashSeen(l.bc, alarm);
  l.slashed.emplace(alarm, seen);
  return seen;
}

// ---- Register ----

bool slashSeen(BlockChain& bc, const common::Hash& alarm) {
  (void)bc;  // the register lives in the chain file itself
  if (DBless()) return false;
  bool seen = false;
  // A register that cannot be read has seen nothing.
  (void)blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> reg = tx.Bucket(kSlashBucket);
    seen = reg && reg->Get(alarm).has_value();
    return {};
  });
  return seen;
}

bool SlashSeen(BlockChain& bc, const common::Hash& alarm) { return slashSeen(bc, alarm); }

brova::Error slashRegPut(kv::Tx& tx, uint32_t h, const std::vector<slashReg>& regs) {
  if (regs.empty()) return {};
  brova::Result<kv::Bucket> reg = tx.CreateBucketIfNotExists(kSlashBucket);
  if (!reg) return reg.error();
  for (const slashReg& r : regs) {
    std::string value = BE32(h);
    value.append(r.alarmer);
    if (brova::Error err = reg->Put(r.alarm, value)) return err;
  }
  return {};
}

brova::Error slashRegDel(kv::Tx& tx, uint32_t h) {
  std::optional<kv::Bucket> reg = tx.Bucket(kSlashBucket);
  if (!reg) return {};
  const std::string at = BE32(h);
  std::vector<std::string> keys;
  kv::Cursor c = reg->Cursor();
  for (auto e = c.First(); e; e = c.Next()) {
    if (AsText(e->second).starts_with(at)) keys.emplace_back(AsText(e->first));
  }
  if (c.err()) return c.err();
  for (const std::string& key : keys) {
    if (brova::Error err = reg->Delete(key)) return err;
  }
  return {};
}

}  // namespace blockchain
