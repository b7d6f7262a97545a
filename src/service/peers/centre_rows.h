// Two registry questions about columns that the cell broadcast asks: whether a row lists a
// node as one of its connectors (listedAt), and whether a centre is a client's rather than a
// full server's (isClientCentre, cached for the current tip height).
//
// Thread safety: listedAt keeps no state. ClientCentres guards its cache with its own mutex
// and reads the registry outside it; any task may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "blockchain/model/records.h"
#include "service/core/forward.h"
#include "service/core/height_flag.h"

namespace service {

// Whether the row lists `id` among its connectors (the DID of a column entry), and that
// entry's height (0 for an entry without one).
HeightFlag listedAt(const blockchain::Node& row, const std::string& id);

// The answers of isClientCentre for one tip height; emptied when the tip height changes.
// At most 4,096 answers are kept: a full cache starts again empty.
class ClientCentres {
 public:
  static constexpr size_t kMax = 4096;

  // True when id's registry row is missing, unreadable or not a full server's.
  bool isClientCentre(PeersLayer& s, const std::string& id);

 private:
  std::mutex mu_;
  uint32_t tip_ = 0;                    // guarded by mu_
  std::map<std::string, bool> client_;  // guarded by mu_
};

}  // namespace service
