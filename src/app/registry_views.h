// The registry and address views: `pkdb` (the node registry rows registered at a range of
// heights, with balances, addresses, connectors and liveness), `mappings` (each row's
// connectors and each connector's centres) and `ip` (the IP table). Local addresses are never
// shown.
//
// Thread safety: the actions run once on the command's task; the text builders are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "app/command_line.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/ip_index.h"

namespace app {

brova::Error pkdbList(const CliContext& c);
brova::Error ipView(const CliContext& c);
// `mappings [i [j]]`: each row's connectors and each connector's centres, for the rows
// registered at heights i..j (default 0..100).
brova::Error mappingsList(const CliContext& c);

// A registry row of the listing with what the reply carries beside it.
struct pkdbRow {
  blockchain::Node node;
  uint64_t wallet = 0;
  std::optional<uint64_t> seen;  // the height of its last clock block here, when sent
};

// The online note of a full server's row, or "" (latest: the answering node's height).
std::string pkdbOnlineMark(const pkdbRow& row, uint64_t latest);

// The listing of the rows in the order given, up to and including the totals line;
// connectors are the further rows their columns may name.
std::string pkdbFormat(const std::vector<const pkdbRow*>& rows,
                       const std::vector<pkdbRow>& connectors, uint64_t latest);
// The whole view of a reply for heights i..j: decoded, sorted, formatted, closing line.
std::string pkdbView(const api::NodeIDReply& reply, uint32_t i, uint32_t j);

// A height as a general number scanner reads it: leading blanks skipped, 0x, 0o, 0b or a bare
// leading 0 selecting the base, anything after the number ignored; at most 32 bits.
std::optional<uint32_t> ScanHeight(std::string_view text);
// Both mappings of a reply for heights i..j. This process holds no chain store, so centres
// are pruned with the star cell a node falls back to when none can be had.
std::string mappingsView(const api::NodeIDReply& reply, uint32_t i, uint32_t j);

// The IP of a row and its IPRow when the part after the first line feed reads.
std::pair<std::string, std::optional<blockchain::IPRow>> ipRow(std::string_view row);
std::string ipFormatAll(const api::IPReply& reply);
std::string ipFormatOne(const api::IPReply& reply);

}  // namespace app
