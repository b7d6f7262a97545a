#include "utils/registries.h"

namespace utils {

MacHome& macHome() {
  static MacHome h;
  return h;
}

}  // namespace utils
