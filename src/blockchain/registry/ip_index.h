// The IP index: which DIDs claim an IP address, and which of them holds it. The holder of an
// IP is its first full claimant (the lowest address height; on equal heights the smaller DID),
// the one-IP-one-DID rule of the network.
//
// File data/ip/ipdb: bucket "ip" maps IP 0x00 DID to BE32(address height), bucket "pk" maps
// a DID to the IP it claims. Only full rows with a non-empty IP enter. On a DB-less node the
// public reads are named calls to a connector.
//
// Thread safety: reads may be called from any task, each one read transaction; ipPut runs
// inside the registry's change step on the writing task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "kv/db.h"
#include "kv/tx.h"

namespace blockchain {

// The holder of an IP and its address height.
struct IPRow {
  std::string PK;
  uint32_t Height = 0;

  BROVA_RECORD(IPRow, "blockchain.IPRow",
               BROVA_FIELD(PK, "pk"),
               BROVA_FIELD(Height, "height"));
};

// The answer of "IPStatus": the holder (null when none) and a count, always 0.
struct callIPStatusOut {
  std::shared_ptr<IPRow> Row;
  int64_t N = 0;

  BROVA_RECORD(callIPStatusOut, "blockchain.callIPStatusOut",
               BROVA_FIELD(Row, "row"),
               BROVA_FIELD(N, "n"));
};

// The open IP index (rebuilt at its first use in the process).
std::shared_ptr<kv::DB> ipDB();

// The per-row writer of the IP index.
brova::Error ipPut(kv::Tx& tx, std::string_view did, const Node* row);

// The holder among the claims of an IP. A claim whose height is shorter than 4 bytes is left
// out and reported.
std::optional<IPRow> ipHolder(kv::Tx& tx, std::string_view ip);

// The IP's holder when it is another DID than `did`, else ""; "" at once for an empty IP.
std::string IPHeldByOther(BlockChain& bc, std::string_view ip, std::string_view did);
std::string ipHeldByOtherLocal(std::string_view ip, std::string_view did);

// The IP's holder (or none) and a count of 0; n is not used.
callIPStatusOut IPStatus(BlockChain& bc, std::string_view ip, int64_t n);
callIPStatusOut ipStatusLocal(std::string_view ip, int64_t n);

// Every IP with at least one claim, once, in ascending byte order.
std::vector<std::string> IPList(BlockChain& bc);
std::vector<std::string> ipListLocal();

// The number of distinct claimed IPs; errNoLocalPKDB on a DB-less node.
brova::Result<uint64_t> ipCount();

// True when the DID claims an IP and holds it.
bool holdsIP(std::string_view did);

// Where the IP index and the registry's rows disagree, as sorted report lines; none when
// they agree.
std::vector<std::string> IPCrossCheck();

}  // namespace blockchain
