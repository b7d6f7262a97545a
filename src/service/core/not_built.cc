#include "service/core/not_built.h"

namespace service {

brova::Error NotBuilt(std::string_view name) {
  return brova::Errorf("%s: not built in this program yet", name);
}

}  // namespace service
