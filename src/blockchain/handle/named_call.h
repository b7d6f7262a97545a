// The client end of named calls: a node without chain stores asks a connector instead of
// reading locally. A call names the operation, hands over its input as JSON and decodes the
// JSON answer; the handle's RemoteChain (given by the node service on client nodes) carries
// it.
//
// The input and answer records below are shared with the serving end, so their JSON keys
// are part of the exchange. Rows and blocks travel as their bytes (base64 in JSON); a
// missing one is null.
//
// Thread safety: callInto may be called from any task, several at once; it takes no lock of
// its own and blocks for the remote's round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"

namespace blockchain {

// The kinds of worker-queue draw: the queue rows themselves, and the star-cell draws of a
// centre whose row is full or not. Star-cell draws are seeded by a block hash.
enum class ROUsage : int32_t {
  kWorkerQueue = 0,
  kStarCellFull = 1,
  kStarCellClient = 2,
};

// "nAt": the population count at height H for the counting period P.
struct callNatIn {
  uint32_t H = 0;
  uint32_t P = 0;

  BROVA_RECORD(callNatIn, "blockchain.callNatIn",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(P, "p"));
};

// "WQAt", "ChooseNewNode".
struct callChooseIn {
  uint32_t H = 0;
  ROUsage U = ROUsage::kWorkerQueue;

  BROVA_RECORD(callChooseIn, "blockchain.callChooseIn",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(U, "u"));
};

// "ROSet".
struct callROIn {
  uint32_t H = 0;
  ROUsage U = ROUsage::kWorkerQueue;
  Bytes RoHash;

  BROVA_RECORD(callROIn, "blockchain.callROIn",
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(U, "u"),
               BROVA_FIELD(RoHash, "roh", brova::kOmitEmpty));
};

// "PKAsOf".
struct callAsOfIn {
  std::string ID;
  uint32_t H = 0;

  BROVA_RECORD(callAsOfIn, "blockchain.callAsOfIn",
               BROVA_FIELD(ID, "id"),
               BROVA_FIELD(H, "h"));
};

// "IPStatus", "IPHeldByOther".
struct callIPIn {
  std::string IP;
  std::string ID;
  int64_t N = 0;

  BROVA_RECORD(callIPIn, "blockchain.callIPIn",
               BROVA_FIELD(IP, "ip"),
               BROVA_FIELD(ID, "id", brova::kOmitEmpty),
               BROVA_FIELD(N, "n", brova::kOmitEmpty));
};

// "ConnectorPick".
struct callPickIn {
  std::string Center;
  uint32_t H = 0;
  std::vector<std::string> Taken;

  BROVA_RECORD(callPickIn, "blockchain.callPickIn",
               BROVA_FIELD(Center, "center"),
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(Taken, "taken", brova::kOmitEmpty));
};

// The answer of "PKRegHeight".
struct callPKRegOut {
  uint32_t Reg = 0;
  bool OK = false;

  BROVA_RECORD(callPKRegOut, "blockchain.callPKRegOut",
               BROVA_FIELD(Reg, "reg"),
               BROVA_FIELD(OK, "ok"));
};

// The answer of "WQAt": the three worker-queue rows and the retired row.
struct WQAtOut {
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> Retired;

  BROVA_RECORD(WQAtOut, "blockchain.WQAtOut",
               BROVA_FIELD(Rows, "rows"),
               BROVA_FIELD(Retired, "retired", brova::kOmitEmpty));
};

// "%s: no OC to ask" for the call's name: the handle has no remote.
brova::Error noOCToAsk(std::string_view name);

// Passes the named call to the handle's remote (CallRemote) and decodes its answer into
// *output (when output is given and the answer is not empty; otherwise *output keeps its
// value). The input is any value the JSON codec writes; nullptr stands for no input (null).
// The remote's error is returned unchanged, as are decoding errors.
template <class In, class Out = std::nullptr_t>
brova::Error callInto(BlockChain& bc, std::string_view name, const In& input,
                      Out* output = nullptr) {
  if (bc.remote == nullptr) return noOCToAsk(name);
  std::string json;
  if constexpr (std::is_same_v<In, std::nullptr_t>) {
    json = "null";
  } else {
    json = brova::json::Encode(input);
  }
  brova::Result<std::string> answer = bc.remote->CallRemote(name, json);
  if (!answer) return answer.error();
  if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
    if (output != nullptr && !answer->empty()) return brova::json::DecodeInto(*answer, *output);
  }
  return {};
}

}  // namespace blockchain
