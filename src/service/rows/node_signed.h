// The authenticity of a node row: its content hash (hashData) and its owner's signature over
// that hash (nodeSigned), alone or for many rows with one product of pairings.
//
// A row's Hash covers its ID, its full-server flag and its domain; address and column are not
// signed by the owner (they are stamped and checked by the registry rules instead).
//
// The genesis block carries the genesis node's row unsigned; that one row, exactly as it is
// built in, passes unchecked. Any other row under the genesis DID is checked like every row,
// or anyone could put one there with an address, column or domain of their choosing.
//
// Thread safety: pure functions over their arguments (a memo given is only read; keys are
// read through the process's DID cache, which guards itself); callable from any task.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"
#include "utils/bls.h"
#include "utils/verified_sigs.h"

namespace service {

// SHA-256 of the ID text, one byte (1 for a full server, 0 otherwise) and, with a domain,
// "domain:" followed by the domain.
common::Hash hashData(const blockchain::Node& row);

// True for the genesis block's row as built in: the genesis DID, no Hash, no Signature,
// full, the built-in address, an empty column, no centres, names or domain, heights 0.
bool isBuiltInGenesisRow(const blockchain::Node& row);

// No error when the row is authentic; else "row hash mismatch" or "row signature: %v".
brova::Error nodeSigned(const blockchain::Node& row);

// The verdict of a batch of rows and further signatures.
struct SignedVerdict {
  // The first row (index into the rows) that is not authentic, with nodeSigned's error.
  std::optional<size_t> badRow;
  brova::Error rowErr;
  // With every row authentic: each further signature's error (none when it verifies).
  std::vector<brova::Error> extra;
};

// nodeSigned over every row with an ID, in order, and the further signatures, all checked
// together (utils::VerifyBatch); a failure is named exactly as checking one by one would.
// A check whose exact triple `known` holds is passed over as valid.
SignedVerdict rowsSigned(const std::vector<blockchain::Node>& rows,
                         std::span<const utils::SigCheck> extra = {},
                         const utils::VerifiedSigs* known = nullptr);

// Appends the signature checks rowsSigned makes of the rows, in order (owner: the row of each),
// up to the first row whose hash does not match, which it gives. The checks view the rows.
std::optional<size_t> appendRowChecks(const std::vector<blockchain::Node>& rows,
                                      std::vector<utils::SigCheck>& out,
                                      std::vector<size_t>* owner = nullptr);

}  // namespace service
