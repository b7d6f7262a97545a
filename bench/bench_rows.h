// Registry rows on a benchmark service's chain: a block by the genesis node that registers
// rows as they are given, passive blocks up to a height, and the wait for the per-height
// cleaning each append starts on a task of its own.
//
// Thread safety: belongs to the benchmark's task.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "service/service.h"
#include "testing/genesis_block.h"

namespace benchrows {

// A full server's row: its address, its connectors.
inline blockchain::Node FullRow(std::string id, std::string address,
                                std::vector<std::string> connectors = {}) {
  blockchain::Node n;
  n.ID = std::move(id);
  n.IsFull = true;
  n.Address = std::move(address);
  n.Connectors = std::move(connectors);
  n.RegHeight = n.AddrHeight = 1;
  n.Hash[0] = 1;
  n.Signature = brova::Bytes(64, 0x22);
  return n;
}

// Appends the next block: active with the rows (all registrations) or passive without; then
// waits until the append's own cleaning has walked the local buckets, so that it does not run
// beside what is measured. False when the chain refused the block.
inline bool Append(service::Service& s, std::vector<blockchain::Node> rows = {}) {
  const blockchain::BlockPtr b = testutil::GenesisBlockOn(*s.Latest(), std::move(rows));
  // The cleaning's last walk drops an entry of "livefull" that does not decode.
  constexpr const char* kMark = "~append-cleaning";
  if (!s.local.PutJSON("livefull", kMark, R"("mark")")) return false;
  if (!blockchain::Append_Block(*s.chain, b)) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.local.GetJSON("livefull", kMark).has_value()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Passive blocks up to height `tip`.
inline bool Grow(service::Service& s, uint32_t tip) {
  while (s.GetLatestBlockHeight() < tip) {
    if (!Append(s)) return false;
  }
  return true;
}

}  // namespace benchrows
