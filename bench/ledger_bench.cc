// The ledger over real LMDB files: applying a block of transfers to the wallets (checks,
// ledger, one wallet row per touched DID, the index, the landed entries and the mark), and
// the as-of read of one wallet row in a history of 1,000 heights.
//
// The home is in memory when the machine has /dev/shm, so the figures are the ledger's own
// work: on a disk every touched leaf file costs one durable commit besides. VIMO_BENCH_DIR
// picks another place (a folder on a disk, to see those commits).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "blockchain/test_chain.h"
#include "brova/base/format.h"

namespace blockchain {
namespace {

// Wallets that the transfers of a block move coins between.
constexpr unsigned kWallets = 256;
constexpr uint32_t kHistory = 1000;

std::string WalletDID(unsigned n) {
  return brova::Sprintf("%08x", 0xb0000000u + n) + std::string(248, 'd');
}

// One home for the whole run, removed at exit: a chain whose block 1 registered the wallets
// (1000 coins each), and one DID with a wallet row at every height up to kHistory. Other
// benchmarks move ZORVANE_HOME, so each benchmark here points it back first.
class LedgerHome {
 public:
  LedgerHome() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    if (const char* dir = std::getenv("VIMO_BENCH_DIR"); dir != nullptr && *dir != '\0') base = dir;
    std::string tmpl = (base / "vimo-ledger-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    Enter();
    if (!LoadBlock(bc)) std::abort();
    BlockPtr one = NextBlock({});
    for (unsigned i = 0; i < kWallets; ++i) {
      Node row;
      row.ID = WalletDID(i);
      row.RegHeight = 1;
      row.Connectors.emplace();
      row.Signature = Bytes(64, 0x22);
      one->Payload->Nodes.push_back(std::move(row));
      one->Payload->Attrs.push_back(Attr::REGISTRATION);
    }
    if (!Append_Block(bc, one)) std::abort();

    Node row;
    row.ID = historyDID();
    row.RegHeight = 1;
    row.Signature = Bytes(64, 0x22);
    if (pkInsert(bc, row)) std::abort();
    for (uint32_t h = 1; h <= kHistory; ++h) {
      if (walletPut(row.ID, h, Wallet{.Debit = h, .Credit = 2 * h, .Paid = 0}).err) std::abort();
    }
  }
  ~LedgerHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  LedgerHome(const LedgerHome&) = delete;
  LedgerHome& operator=(const LedgerHome&) = delete;

  void Enter() const { ::setenv("ZORVANE_HOME", path_.c_str(), 1); }

  // The next block on the tip, carrying the transactions.
  BlockPtr NextBlock(std::vector<TX> txs) {
    BlockPtr tip = GetLatest(bc);
    const uint32_t h = tip->Head().Height + 1;
    auto b = std::make_shared<Block>();
    b->Header->Type = 1;
    b->Header->Height = h;
    b->Header->NodeID = Genesis_NodeID();
    b->Header->PrevHash = BlockHash(*tip);
    b->Header->Timestamp = 1'700'000'000'000'000'000 + int64_t{h};
    b->Signature = Bytes(64, 0x5a);
    b->Payload = std::make_shared<Payload>();
    b->Payload->Height = h - 1;
    b->Payload->TXs = std::move(txs);
    return b;
  }

  static std::string historyDID() { return WalletDID(100'000); }

  chaintest::TestChain bc;

 private:
  std::string path_;
};

LedgerHome& Home() {
  static LedgerHome home;
  home.Enter();
  return home;
}

// A block of n transfers from wallet i to wallet i + 1 (amounts differ, so hashes do), applied
// at the wallet mark and taken back between rounds, so that every round sees the same history.
void BM_ApplyBlockTransfers(benchmark::State& state) {
  LedgerHome& home = Home();
  const auto n = static_cast<unsigned>(state.range(0));
  std::vector<TX> txs;
  txs.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    TX tx;
    tx.From = WalletDID(i % kWallets);
    tx.To = WalletDID((i + 1) % kWallets);
    tx.Balance = 1 + i;
    tx.Signature = Bytes(64, 0x44);
    txs.push_back(std::move(tx));
  }
  BlockPtr block = home.NextBlock(std::move(txs));
  for (auto _ : state) {
    if (brova::Error err = walletApply(home.bc, *block)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    if (wNext(home.bc) != block->Head().Height + 1) {
      state.SkipWithError("the block was not applied");
      break;
    }
    if (brova::Error err = walletRemove(home.bc, *block)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ApplyBlockTransfers)->Arg(1000)->Unit(benchmark::kMillisecond);

// The row in force at a random height of a 1,000-row history.
void BM_WalletAsOf(benchmark::State& state) {
  Home();
  const std::string did = LedgerHome::historyDID();
  std::mt19937 rng(7);
  for (auto _ : state) {
    const WalletAsOf row = walletAsOf(did, 1 + rng() % (kHistory + 200));
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_WalletAsOf);

}  // namespace
}  // namespace blockchain
