// The round arrival log: who authored the ranked Time_2 messages (ORGANIZED, SIGNED) of the
// running round, which clock blocks arrived (author and the carried block's previous hash),
// and two counts of clock-block traffic. Emptied at every round start and by the cleaning
// during a sync; it records and decides nothing.
//
// Thread safety: each record has its own mutex, held only for one update; the look-up of
// client nodes (isClientPK) keeps no state.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/net/envelope.h"
#include "service/net/node_view.h"

namespace service::net {

struct CBArrival {
  std::string author;  // the clock-block header's NodeID
  common::Hash prev{};  // the PrevHash of the block it carries
};

class RoundArrivals {
 public:
  // An admitted ORGANIZED or SIGNED from `author` (as the envelope layer reads it); other
  // types are ignored.
  void t2NoteArrival(const UDPMessage& m, std::string_view author);
  void t2Reset();
  // The authors of the round's arrivals of one type.
  std::set<std::string> t2Authors(std::string_view type) const;

  // The first admitted copy of a clock block that carries a block.
  void cbNoteArrival(const blockchain::ClockBlock& cb);
  // A followed clock block handed to the forward task.
  void cbNoteForward();
  // Receivers that sendCB handed to the pacing queue.
  void cbNotePushed(int64_t n);
  void cbRoundReset();

  std::vector<CBArrival> cbArrivals() const;
  int64_t forwards() const;
  int64_t pushes() const;

 private:
  mutable std::mutex t2Mu_;
  std::map<std::string, std::set<std::string>, std::less<>> t2_;  // guarded by t2Mu_
  mutable std::mutex cbMu_;
  std::vector<CBArrival> cbs_;  // guarded by cbMu_
  int64_t forwards_ = 0;        // guarded by cbMu_
  int64_t pushes_ = 0;          // guarded by cbMu_
};

// Whether id is a client node's: for a worker-queue member, when it has no dial address;
// otherwise when its registry row is not a full server's (false without a row).
bool isClientPK(const NodeView& node, std::string_view id);

}  // namespace service::net
