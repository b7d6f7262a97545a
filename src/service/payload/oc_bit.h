// Which of the first eight connectors of this node's own row a datagram's sender is.
//
// Every clock block asks it, so the column's DIDs and their registered hosts are kept for the
// row the own-row cache gives and the tip they were read at; a new row or a new tip reads
// them again (a connector may move to another address).
//
// Thread safety: the kept column has its own lock, not held while the registry is read; any
// task may call ocBit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

class ColumnBits {
 public:
  // Bit i for the first of column positions 0..7 whose DID is the sender's non-empty id, or
  // whose registered address has the sender's non-empty ip as its host; 0 for none, for a
  // node without an own row and for entries without a DID or an address.
  uint8_t ocBit(PeersLayer& s, std::string_view ip, const std::string& id);

 private:
  struct Entry {
    std::string did;
    std::string host;  // empty when the address does not split
  };
  struct Column {
    std::shared_ptr<blockchain::Node> row;
    uint32_t tip = 0;
    std::vector<std::optional<Entry>> at;  // positions 0..7; none: passed over
  };
  std::mutex mu_;
  std::shared_ptr<const Column> kept_;  // guarded by mu_
};

}  // namespace service
