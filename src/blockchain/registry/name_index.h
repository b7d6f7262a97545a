// The name index: which DID holds a registered name.
//
// File data/name/namedb: bucket "name" maps a name to the JSON of its NameRec, bucket "pk"
// maps a DID to the JSON list of the names of its row. A row's name entries have the form
// name "|" height (alice|1200); the index keeps the name and that height. On a DB-less node
// NameOf is a named call to a connector.
//
// Thread safety: reads may be called from any task, each one read transaction; namePut runs
// inside the registry's change step on the writing task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "kv/db.h"
#include "kv/tx.h"

namespace blockchain {

// The holder of a name and the height at which it registered the name.
struct NameRec {
  std::string PK;
  uint32_t H = 0;

  BROVA_RECORD(NameRec, "blockchain.NameRec",
               BROVA_FIELD(PK, "pk"),
               BROVA_FIELD(H, "h"));
};

// The open name index (rebuilt at its first use in the process).
std::shared_ptr<kv::DB> nameDB();

// The per-row writer of the name index. Records of the DID's former names are removed only
// where they still name this DID: a name that has moved on keeps its new holder.
brova::Error namePut(kv::Tx& tx, std::string_view did, const Node* row);

// A name entry split at its last "|": (the text before it, the number after it) when that
// number reads as a decimal unsigned 32-bit number, else (the whole entry, 0).
std::pair<std::string, uint32_t> nameEntry(std::string_view entry);

// The name part of each of the row's entries, in order; none for no row.
std::vector<std::string> NamesOfRow(const Node* row);

// The record of a name; nothing when the name is not registered.
std::optional<NameRec> NameOf(BlockChain& bc, std::string_view name);
std::optional<NameRec> nameOfLocal(std::string_view name);

}  // namespace blockchain
