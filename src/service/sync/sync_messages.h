// The block-sync messages of a session: a requester's locator ("getblocks"), the server's
// inventory in pieces ("inv"), the request for one block ("getdata"), the block ("block"),
// and the bare envelope that names a frame's type (also the "busy" answer).
//
// Hashes are fixed arrays, so JSON writes them as 32 numbers, byte 0 first. Records only:
// no state, safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/chain/locator.h"
#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "common/hash.h"

namespace service {

// At most this many items answer one "getblocks"; an "inv" carries at most kInvPiece.
inline constexpr uint32_t kMaxInventory = 10000;
inline constexpr size_t kInvPiece = 500;

struct syncEnvelope {
  std::string type;
  BROVA_RECORD(syncEnvelope, "service.syncEnvelope", BROVA_FIELD(type));
};

struct getBlocksMsg {
  std::string type = "getblocks";
  // Null entries are allowed on the wire and skipped.
  blockchain::BlockLocator locator;
  // Height 0: up to the server's tip. The hash is sent as zeros and never read.
  blockchain::HashLocator stop;
  BROVA_RECORD(getBlocksMsg, "service.getBlocksMsg",
               BROVA_FIELD(type),
               BROVA_FIELD(locator),
               BROVA_FIELD(stop));
};

struct invItem {
  uint32_t height = 0;
  common::Hash hash{};
  BROVA_RECORD(invItem, "service.invItem",
               BROVA_FIELD(height),
               BROVA_FIELD(hash));
};

struct invMsg {
  std::string type = "inv";
  // Absent (null in JSON) for an empty inventory.
  std::optional<std::vector<invItem>> items;
  bool complete = false;
  BROVA_RECORD(invMsg, "service.invMsg",
               BROVA_FIELD(type),
               BROVA_FIELD(items),
               BROVA_FIELD(complete));
};

struct getDataMsg {
  std::string type = "getdata";
  uint32_t height = 0;
  common::Hash hash{};
  BROVA_RECORD(getDataMsg, "service.getDataMsg",
               BROVA_FIELD(type),
               BROVA_FIELD(height),
               BROVA_FIELD(hash));
};

struct blockMsg {
  std::string type = "block";
  blockchain::BlockPtr block;
  BROVA_RECORD(blockMsg, "service.blockMsg",
               BROVA_FIELD(type),
               BROVA_FIELD(block));
};

}  // namespace service
