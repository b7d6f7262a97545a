/*
 * Makes the payroll server once, even when several sessions ask together.
 */
#include "service/colq/colq_layer.h"

namespace service {

blockchain::PRServer& ColqLayer::prServer() {
  std::call_once(prOnce_, [this] { pr_ = std::make_unique<blockchain::PRServer>(*chain); });
  return *pr_;
}

}  // namespace service
