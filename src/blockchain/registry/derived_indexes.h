// The derived indexes of the node registry (the IP index and the name index): opening them,
// which rebuilds each from all registry rows at its first use in a process, and the per-row
// update that the registry's change step runs for every changed DID.
//
// The registry's rows are the truth: an index can always be rebuilt from them, so a failed
// per-row update is only logged and heals at the next change of the DID or the next start.
//
// Thread safety: the table of open indexes (registries.h, IxDBs) is guarded by its mutex,
// held while an index is opened and rebuilt, so a rebuild runs once per file and process.
// ixRow runs on the task that changed a row (the chain's writers, under writeMu); readers of
// the indexes use read transactions from any task.
#pragma once

#include <memory>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "kv/db.h"
#include "kv/tx.h"

namespace blockchain {

// Brings the DID's entries of one index in line with its row (null: the DID has no row).
using IxWriter = brova::Error (*)(kv::Tx& tx, std::string_view did, const Node* row);

// The open store of data/<folder>/<file>. The first call in a process for a file removes the
// older index folder data/ix, drops the main bucket and "pk" and refills them from every
// registry row, and logs "_IX_ <file> built from N PK rows". A failure to open or rebuild stops
// the process: on a DB-less node only the named-call forms of the indexes may run.
// With `any_order` (a writer whose entries do not depend on the order of the rows) the rows
// come in pkForEachLocalAnyOrder's order, else in pkForEachLocal's.
std::shared_ptr<kv::DB> ixOpen(std::string_view folder, std::string_view file,
                               std::string_view main_bucket, IxWriter writer, bool any_order);

// The per-row update: the DID's latest row into the IP index, then into the name index.
void ixRow(std::string_view did);

// Closes every open index and forgets it, so that the next use rebuilds it (the end of the
// process, tests standing in for a new process).
void ixCloseAll();

}  // namespace blockchain
