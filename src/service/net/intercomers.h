// The sender check of staged items: intercomers are the worker-queue members and, for the
// members that are not full servers, their connectors. Over a session they are recognised by
// DID (the channel tells it), over UDP by IP host.
//
// The answer is cached per worker queue. The cache key holds every member of every row, so
// that any change of a row rebuilds it: keyed by the rows' first members only, a member that
// joined would be refused and one that left would stay trusted.
//
// Thread safety: one mutex guards the cache; a rebuild holds it while it reads the registry
// and the dial addresses through the node view, which take their own locks.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "service/net/node_view.h"

namespace service::net {

class Intercomers {
 public:
  explicit Intercomers(const NodeView& node) : node_(node) {}
  Intercomers(const Intercomers&) = delete;
  Intercomers& operator=(const Intercomers&) = delete;

  // True when id is an intercomer's DID, else when ip is an intercomer's host; an empty ip
  // and an empty id never are.
  bool intercomer(std::string_view ip, std::string_view id);
  // How often the cache was built (it follows the worker queue).
  size_t rebuilds() const;

 private:
  void rebuildLocked(const WorkerQueueRows& queue);

  const NodeView& node_;
  mutable std::mutex mu_;
  std::string rowKey_;                      // guarded by mu_
  std::unordered_set<std::string> dids_;    // guarded by mu_
  std::unordered_set<std::string> hosts_;   // guarded by mu_
  size_t rebuilds_ = 0;                     // guarded by mu_
};

// The key of the cache: each non-empty row's members joined by ",", each row ended by "|".
std::string intercomerKey(const WorkerQueueRows& queue);

}  // namespace service::net
