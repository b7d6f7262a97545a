#include "service/colq/node_remote_queries.h"

#include "service/colq/colq_client.h"

namespace service {

std::vector<ColqTarget> NodeRemoteQueries::colqTargets() { return service::colqTargets(s_); }

}  // namespace service
