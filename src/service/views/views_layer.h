// The views layer: the node's client request table (request_table.h) with the core views
// (core_views.h), the name view (name_view.h) and the IP and replay views (ip_replay_views.h),
// answered from this node's chain and the features below. It may use the intake layer and
// below; the client requests of features not built yet go to their interfaces.
//
// Thread safety: the handlers run on the framework's tasks, several at once; the views only
// read, or go through features that guard themselves.
#pragma once

#include "service/intake/intake_layer.h"

namespace service {

class ViewsLayer : public IntakeLayer {
 protected:
  explicit ViewsLayer(Options& o) : IntakeLayer(o) {}
};

}  // namespace service
