/*
 * Checks that rows carry the hash of their signed fields and a valid signature over it. rowsSigned
 * gathers the rows' checks through appendRowChecks, adds the further signatures, leaves out what
 * the memo holds and runs the rest as one batch. Two index lists lead a batch fault back to its
 * row or extra, so the order must be kept at each step. nodeSigned takes the same path with a
 * single row.
 */
#include "service/rows/node_signed.h"

#include <string_view>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "brova/base/format.h"

namespace service {
namespace {

// Only A to F are folded, so hex digits match in either case while other letters must be equal:
// "0xAB" matches "0xab", "0XAB" does not.
bool SameDID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

common::Hash hashData(const blockchain::Node& row) {
  blockchain::HashStream h;
  h.PutRaw(row.ID);
  h.PutUint8(row.IsFull ? 1 : 0);
  if (!row.Domain.empty()) {
    h.PutRaw(std::string_view("domain:"));
    h.PutRaw(row.Domain);
  }
  return h.Sum();
}

bool isBuiltInGenesisRow(const blockchain::Node& row) {
  // A match skips both the hash and the signature check, so each field named here has to hold its
  // built-in value. A single difference, such as a RegHeight of 1, sends the row through the
  // checks.
  return SameDID(row.ID, blockchain::Genesis_NodeID()) && row.Hash == common::Hash{} &&
         row.Signature.empty() && row.IsFull &&
         row.Address == blockchain::GenesisAddress() &&
         (!row.Connectors || row.Connectors->empty()) && row.Centers.empty() &&
         row.Names.empty() && row.NamesHeight == 0 && row.Domain.empty() &&
         row.RegHeight == 0 && row.AddrHeight == 0 && row.ConnectorsHeight == 0;
}

brova::Error nodeSigned(const blockchain::Node& row) {
  const std::vector<blockchain::Node> one{row};
  SignedVerdict v = rowsSigned(one);
  return v.badRow ? v.rowErr : brova::Error();
}

std::optional<size_t> appendRowChecks(const std::vector<blockchain::Node>& rows,
                                      std::vector<utils::SigCheck>& out,
                                      std::vector<size_t>* owner) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const blockchain::Node& row = rows[i];
    if (row.ID.empty() || isBuiltInGenesisRow(row)) continue;
    if (hashData(row) != row.Hash) return i;  // rows after it do not matter
    out.push_back({row.ID, brova::ByteView(row.Hash.data(), row.Hash.size()), row.Signature});
    // Skipped rows add no check, so positions in out and rows drift apart; owner is the way back.
    if (owner != nullptr) owner->push_back(i);
  }
  return std::nullopt;
}

SignedVerdict rowsSigned(const std::vector<blockchain::Node>& rows,
                         std::span<const utils::SigCheck> extra,
                         const utils::VerifiedSigs* known) {
  SignedVerdict out;
  std::vector<utils::SigCheck> all;
  std::vector<size_t> owner;  // the row of each check
  const std::optional<size_t> hashFault = appendRowChecks(rows, all, &owner);
  const size_t rowCount = all.size();
  if (!hashFault) all.insert(all.end(), extra.begin(), extra.end());

  // What the memo holds valid is not checked again: a failure can only be among the rest,
  // and the first of those is the first a check of every one in turn would meet.
  std::vector<utils::SigCheck> checks;
  std::vector<size_t> at;  // the index into `all` of each check made
  for (size_t i = 0; i < all.size(); ++i) {
    if (known != nullptr && known->Has(all[i])) continue;
    checks.push_back(all[i]);
    at.push_back(i);
  }
  const std::optional<utils::BatchFault> batch = utils::VerifyBatch(checks);
  std::optional<utils::BatchFault> fault;
  // The batch saw only the checks left over. If the memo holds numbers 0 and 2 of four, `at` is
  // {1, 3} and a batch fault at 1 means number 3 of `all`.
  if (batch) fault = utils::BatchFault{at[batch->index], batch->err};

  // This comes before the hash fault because gathering stopped there, so a faulty signature
  // belongs to an earlier row: a bad signature in row 1 wins over a bad hash in row 3.
  if (fault && fault->index < rowCount) {
    out.badRow = owner[fault->index];
    out.rowErr = brova::Errorf("row signature: %v", fault->err);
    return out;
  }
  if (hashFault) {
    out.badRow = hashFault;
    out.rowErr = brova::Error::New("row hash mismatch");
    return out;
  }
  out.extra.resize(extra.size());
  if (fault) {
    // The rows and the extras before the fault passed; the rest are checked alone.
    out.extra[fault->index - rowCount] = fault->err;
    // The batch names only its first fault, so the extras behind it have no verdict yet. With 2
    // row checks and the fault at 3, extra[1] has failed and checking goes on at extra[2].
    for (size_t j = fault->index - rowCount + 1; j < extra.size(); ++j) {
      if (known != nullptr && known->Has(extra[j])) continue;
      out.extra[j] = utils::VerifyStrofPublic(extra[j].did, extra[j].message, extra[j].signature);
    }
  }
  return out;
}

}  // namespace service
