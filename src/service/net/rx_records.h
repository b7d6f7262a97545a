// The reception records: for every consensus and staged message of the worker queue
// (ORGANIZED, SIGNED, DDSIG, DDHELLO, TX, REGISTER_STAGED, UPDATE_STAGED), when it first
// arrived or was sent, how many copies came and which payload it carried; printed once per
// round and then forgotten. At most 20,000 entries are kept; beyond that new messages are
// simply not recorded. Nothing reads them but the summary line.
//
// Thread safety: one mutex guards the table; the summary logs after releasing it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brova/base/clock.h"
#include "common/hash.h"
#include "service/net/envelope.h"
#include "service/net/node_view.h"

namespace service::net {

inline constexpr size_t kRxMaxEntries = 20000;

struct RxEntry {
  std::string typ;
  uint32_t h = 0;
  std::string author;
  int64_t copies = 0;  // 1 at the first arrival; 0 for this node's own message
  uint32_t round = 0;  // the tip height when it was made
  int64_t ms = 0;      // Unix ms when it was made
  std::string ph;      // the carried payload's hash, first 4 bytes in hex
};

// The indexes of the rows that hold id, ascending, joined by ","; "-" for none.
std::string myRows(const WorkerQueueRows& queue, std::string_view id);

class RxRecords {
 public:
  explicit RxRecords(const brova::Clock& clock) : clock_(clock) {}
  RxRecords(const RxRecords&) = delete;
  RxRecords& operator=(const RxRecords&) = delete;

  // The first arrival of an admitted message; replaces any entry of the key.
  void rxFirst(std::string_view author, uint32_t latest, const common::Hash& key,
               const UDPMessage& m);
  // This node's own message; only when the key has no entry.
  void rxOwn(std::string_view type, uint32_t h, std::string_view author, uint32_t latest,
             const common::Hash& key);
  // One more copy of a received message (never of an own one).
  void rxDup(const common::Hash& key);
  // The payload a message carried, noted once.
  void rxPayload(const common::Hash& key, const common::Hash& payloadHash);
  // Takes the entries made below tip height h and logs "_RX_ H:%d k=1/6 cont=true rows=%s
  // n=%d |" with them, even when there are none.
  void rxSummary(uint32_t h, std::string_view rows);

  std::optional<RxEntry> entry(const common::Hash& key) const;
  size_t size() const;

 private:
  bool roomLocked(const common::Hash& key) const;

  const brova::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<common::Hash, RxEntry> table_;  // guarded by mu_
};

}  // namespace service::net
