// Graduation and hand-over: when this node starts to sign for a height it clears from its
// pending pools what the final payload already holds, and hands the rest (the residue) to the
// new organizers of WQ[2], each once, as each is heard (at graduation from the onliners, later
// by its DDHELLO). At most one hand-over list is held at a time; the next graduation replaces
// it and the pool cleaning retires it once the tip has passed its height.
//
// Thread safety: Handover guards itself with a leaf lock. graduate takes the row pool's lock,
// releases it, then the transaction pool's, the onliners' and the hand-over's, one after the
// other, never two at once. Each hand-over is sent on a task of the service of its own,
// outside every lock, from the list taken under the lock (lists are replaced, never changed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/net/envelope.h"

namespace service {

// One message to hand over: its encoded envelope and the envelope itself.
struct HandoverMsg {
  brova::Bytes raw;
  UDPMessage env;
};
using HandoverList = std::shared_ptr<const std::vector<HandoverMsg>>;

class Handover {
 public:
  // Holds the list made at graduation height h, with nobody served yet.
  void hold(uint32_t h, HandoverList msgs);
  // The list to send to `did` when it was made at h and `did` (not `self`) was not served
  // yet; marks `did` served. Null otherwise.
  HandoverList serve(const std::string& did, uint32_t h, const std::string& self);
  // Drops the list once the tip has moved beyond its height.
  void retire(uint32_t tip);
  // The height of the held list (0: none), and whether `did` was served for it.
  uint32_t height() const;
  bool served(const std::string& did) const;

 private:
  mutable std::mutex mu_;
  uint32_t h_ = 0;                             // guarded by mu_
  HandoverList msgs_;                          // guarded by mu_
  std::optional<std::set<std::string>> sent_;  // guarded by mu_: absent when nothing is held
};

// What graduate cleared and handed on (its log line's numbers).
struct Graduation {
  int cleared = 0;
  int rows = 0;
  int txs = 0;
  bool kept = false;
  int newDDers = 0;
  int heard = 0;
};

// The hand-over list of a residue: REGISTER_STAGED and UPDATE_STAGED for rows of attribute 1
// and 2 in pool order (others skipped), then a TX for each transaction, each with its replay
// position. `rowPos` and `txPos` run parallel to `rows` and `txs`.
std::vector<HandoverMsg> handoverMsgs(const std::vector<blockchain::Node>& rows,
                                      const std::vector<blockchain::Attr>& attrs,
                                      const std::vector<blockchain::ReplayPos>& rowPos,
                                      const std::vector<blockchain::TX>& txs,
                                      const std::vector<blockchain::ReplayPos>& txPos);

// The signer step's graduation at the chain's latest block, with the best organized payload
// held for its height (null: none).
Graduation graduate(RoundLayer& s, const blockchain::BlockPtr& latest,
                    const std::shared_ptr<const blockchain::Payload>& best);
// Hands the held list to the new organizer `did` when it was made at h (one task per
// hand-over); a hello of a new organizer calls it too.
void handoverTo(RoundLayer& s, const std::string& did, uint32_t h);
// The pool cleaning's retirement at tip height `tip`.
void handoverRetire(RoundLayer& s, uint32_t tip);

}  // namespace service
