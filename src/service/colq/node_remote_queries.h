// NodeRemoteQueries: the remote queries the service gives itself when its Options name none.
// The column-query targets are this node's own (colq_client.h), so the seed refresh of the
// peers layer learns the connectors' seed hosts; everything not built yet answers as
// NoRemoteQueries does.
//
// Thread safety: stateless beyond the service it serves; every member may be called from any
// task at once. The service owns it and outlives it.
#pragma once

#include <vector>

#include "service/colq/colq_layer.h"
#include "service/core/remote_queries.h"

namespace service {

class NodeRemoteQueries : public NoRemoteQueries {
 public:
  explicit NodeRemoteQueries(ColqLayer& s) : s_(s) {}
  std::vector<ColqTarget> colqTargets() override;

 private:
  ColqLayer& s_;
};

}  // namespace service
