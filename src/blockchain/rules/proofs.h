// Attendance proofs: the members of the row drawn for a height sign a challenge computed from
// this chain's draw for that height, so a proof made on another chain carries another
// challenge and is refused. Proofs travel in clock blocks (VerifyProofs) and pay their signers
// through paycheck claims (AttendanceOf).
//
// The payload roots, PayloadHash, SortedProofs and DDMessage live in hash_rules.h.
//
// Thread safety: may be called from any task; they read draws and blocks, which guard
// themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace blockchain {

// The height challenge: SHA-256 of "zorvane-hc|", h as 4 bytes big-endian and each DID of
// the row followed by one zero byte. Callers pass the sorted row, so every node hashes the
// same order.
common::Hash HC(uint32_t h, const std::vector<std::string>& row);

// HC of h and OrganizerRow(h + 2), the row whose members attend h; the zero hash and the
// error when that row cannot be drawn.
brova::Result<common::Hash> HCAt(BlockChain& bc, uint32_t h);

// Checks the proofs a clock block for height h carries; the first failure is the answer.
// Without a verifier the BLS check of the DID's public key is used.
brova::Error VerifyProofs(BlockChain& bc, uint32_t h, const std::vector<std::optional<Attend>>& proofs,
                          const Verifier& verify = {});

// The heights a paycheck claim of pk over from..to is paid for by its proofs: each proof of
// height H pays H + 3. No proofs: nothing (and no error). The first failing proof ends the
// check with its error.
brova::Result<std::optional<std::set<uint32_t>>> AttendanceOf(BlockChain& bc, std::string_view pk,
                                                              uint32_t from, uint32_t to,
                                                              const std::vector<Attend>& proofs,
                                                              const Verifier& verify = {});

}  // namespace blockchain
