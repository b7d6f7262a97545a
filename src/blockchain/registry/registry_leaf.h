// The leaves of the node registry: the small store files (at most 97 × 101) over which the
// rows are spread, where a DID's leaf lies, and the process-wide table of open leaves.
//
// A DID's leaf follows from the DID alone, by two hashes, so no lookup table is needed. A leaf
// stays open once opened, so that reads are cursor seeks; only dropLeaf closes one, and the
// table itself where the open-file limit cannot hold every leaf (see openLeafCount).
//
// Thread safety: every function may be called from any task. The table of open leaves and
// the cached list of leaf files (registries.h, Leaves) are guarded by its mutex, which is
// held while a leaf is opened with its set-up transaction, or dropped; the store handed out
// stays usable after the lock is released (the table closes only leaves nobody holds).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "kv/db.h"

namespace blockchain {

inline constexpr uint32_t kLeafDirs = 97;
inline constexpr uint32_t kLeafFilesPerDir = 101;

// "a DB-less client reads no local kernel file": every leaf access on a node without a chain
// database.
const brova::Error& errLocalKernel();
// "a DB-less client has no local PKDB": whole-registry operations on such a node.
const brova::Error& errNoLocalPKDB();
// "pkleaf: PK not present".
const brova::Error& errLeafNotFound();

// A leaf's coordinates: folder d (0..96) and file f (0..100) under data/pk.
struct LeafIndex {
  uint32_t d = 0;
  uint32_t f = 0;
  friend auto operator<=>(const LeafIndex&, const LeafIndex&) = default;
};

// The leaf of a DID text: d from the first 8 bytes of SHA-256(did), f from the first 8 bytes
// of SHA-256 of that digest, each big-endian and reduced mod 97 and 101. The text is used as
// given; callers pass the canonical DID.
LeafIndex pkIndex(std::string_view did);

// home/data/pk/<d>/<f>, and home/data/pk.
std::string leafPath(LeafIndex leaf);
std::string leafRoot();

// The open store of a leaf. A missing leaf file gives null without `create`; with it the
// folders are made (the folder's TAG holding `height_tag`) and the file created. The first
// open in a process drops the buckets of the older layout, makes the leaf's buckets and, once
// per file, records `height_tag` under "meta". errLocalKernel on a DB-less node.
brova::Result<std::shared_ptr<kv::DB>> openLeaf(LeafIndex leaf, bool create, uint32_t height_tag);

// Runs fn in a read transaction of the leaf, for walks over the whole registry: in the
// table's store when the leaf is open, else in the file opened for this read alone, read-only
// and without a reader table, and closed after it; openers of that leaf wait meanwhile. The
// table neither gains nor loses a leaf, so a walk over more leaves than the open-file budget
// holds does not close the leaves in use, and each leaf it opens takes fewer descriptors and
// one map instead of two. False (fn not run) when the leaf file is missing; otherwise fn's error or the
// store's.
brova::Result<bool> walkLeaf(LeafIndex leaf, const kv::TxFn& fn);

// Whether the table holds the leaf open now.
bool leafOpen(LeafIndex leaf);

// The number of leaves open now. The table closes leaves that nobody is using when it would
// otherwise pass its share of the open-file limit.
size_t openLeafCount();

// Closes and deletes a leaf whose last DID is gone, with its folder when only the folder's TAG
// is left. Only a failure to delete an existing leaf file is an error.
brova::Error dropLeaf(LeafIndex leaf);

// The (d, f) pairs of the existing leaves under `root`, by d then f; cached until a leaf file
// is created or dropped.
std::vector<LeafIndex> leafFiles(const std::string& root);
std::vector<LeafIndex> leafFiles();

// Counts leaf files created or dropped in this process.
uint64_t leafFilesGen();

// The names of the folder's entries that read as decimal unsigned 64-bit numbers, ascending
// and each once; a missing or unreadable folder gives none.
std::vector<uint64_t> numericEntries(const std::string& dir);

// Lifts the process's open-file limit so that walks over the whole registry, which keep
// thousands of leaves open (a few descriptors each), do not run out. Runs once, before the
// first leaf opens; callable earlier at program start.
void RaiseFileLimit();

// Closes every open leaf and forgets it, for the end of the process and for tests that move
// to another home.
void closeLeaves();

}  // namespace blockchain
