// The connector's side of the payroll query: a phone's question about a DID's money, names or
// IPs, answered from this node's stores as JSON text.
//
// Queries come from remote askers, so everything they size is capped: ledger lines, the
// transactions of a check, the DID or name text. A check is the one costly question and the
// same one is asked again and again while a phone packs, so verdicts are remembered for the
// chain tip they were given at.
//
// Thread safety: a PRServer may serve queries from many tasks at once; its VerdictMemo is
// safe for concurrent use (its mutex guards the verdicts and their order), and the answers
// read the chain through operations that take their own locks. The handle must outlive the
// server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace blockchain {

// The most ledger lines one answer holds (the wallet view asks for no more).
inline constexpr int64_t kPRMaxLines = 1000;
// The most transactions, prior and checked together, one check takes (a packed payload's
// limit).
inline constexpr size_t kPRMaxTXs = 32'768;
// The longest DID, name or IP text a query may carry.
inline constexpr size_t kPRMaxPK = 512;
// Remembered check verdicts.
inline constexpr size_t kPRVerdicts = 4096;

// Check verdicts by query hash, the oldest forgotten first.
class VerdictMemo {
 public:
  explicit VerdictMemo(size_t cap) : cap_(cap) {}

  bool Get(const common::Hash& key, std::string& verdict) const;
  void Put(const common::Hash& key, std::string verdict);
  size_t Size() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::map<common::Hash, std::string> verdicts_;  // guarded by mu_
  std::deque<common::Hash> order_;                // guarded by mu_, oldest first
};

class PRServer {
 public:
  explicit PRServer(BlockChain& bc, size_t verdicts = kPRVerdicts) : bc_(bc), memo_(verdicts) {}
  PRServer(const PRServer&) = delete;
  PRServer& operator=(const PRServer&) = delete;

  // The answer's JSON text; the error's text is the answer's error.
  brova::Result<std::string> ServePR(const PRQuery& query);

  // How many check verdicts are remembered.
  size_t Verdicts() const { return memo_.Size(); }

 private:
  std::string txCheck(const PRQuery& query);

  BlockChain& bc_;
  VerdictMemo memo_;
};

}  // namespace blockchain
