// The derived indexes of the node registry (the IP index and the name index): opening them,
// which rebuilds each from all registry rows at its first use in a process, and the per-row
// update that the registry's change step runs for every changed DID.
//
// The registry's rows are the truth: an index can always be rebuilt from them, so a failed
// per-row update is only logged and heals at the next change of the DID or the next start.
//
// Thread safety: the table of open indexes (registries.h, IxDBs) is guarded by its mutex,
// held while an index is opened and rebuilt, so a rebuild runs once per file and process. The
// rebuild's walk reads the leaves on the registry's leaf tasks (leaf_tasks.h), so it must not
// be started from inside their work.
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

// The derived indexes: data/ip/ipdb (main bucket "ip") and data/name/namedb ("name").
enum class IxKind { kIP = 0, kName = 1 };

// The open store of an index. The first call in a process for a file removes the older index
// folder data/ix, drops the main bucket and "pk" and refills them from every registry row, and
// logs "_IX_ <file> built from N PK rows". A failure to open or rebuild stops the process: on a
// DB-less node only the named-call forms of the indexes may run.
//
// One walk over the leaves yields the entries of both indexes, each leaf read once in one read
// transaction: the index asked for is written at once, the other's entries are kept for its
// first open in the process (every row change opens both indexes before it writes to them, so
// kept entries are never behind a change). The entries are those that the per-row writers
// (ipPut, namePut) leave when run over pkForEachLocal's rows in its order: of two rows naming
// one name (a registry out of step) the later one's entry stays. Only the fields the indexes
// read are decoded from a stored row.
std::shared_ptr<kv::DB> ixOpen(IxKind kind);

// The per-row update: the DID's latest row into the IP index, then into the name index.
void ixRow(std::string_view did);

// Closes every open index and forgets it, so that the next use rebuilds it (the end of the
// process, tests standing in for a new process).
void ixCloseAll();

}  // namespace blockchain
