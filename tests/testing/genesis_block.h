// A block of the genesis node for tests, harnesses and benchmarks that grow a chain by hand.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"

namespace testutil {

// The genesis node's block on `prev`: active, registering the rows as they are given, or
// passive without rows.
inline blockchain::BlockPtr GenesisBlockOn(const blockchain::Block& prev,
                                           std::vector<blockchain::Node> rows) {
  auto b = std::make_shared<blockchain::Block>();
  const uint32_t h = prev.Head().Height + 1;
  b->Header->Type = rows.empty() ? 0 : 1;
  b->Header->Height = h;
  b->Header->Timestamp = 1'800'000'000'000'000'000 + int64_t{h} * 1000;
  b->Header->PrevHash = blockchain::BlockHash(prev);
  b->Header->NodeID = blockchain::Genesis_NodeID();
  if (!rows.empty()) {
    b->Signature = brova::Bytes(64, 0x11);
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Height = h - 1;
    for (blockchain::Node& n : rows) {
      b->Payload->Nodes.push_back(std::move(n));
      b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
    }
  }
  return b;
}

}  // namespace testutil
