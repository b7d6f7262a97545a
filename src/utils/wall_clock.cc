/*
 * Reads the system clock as nanoseconds since the epoch, so clock adjustments can move it
 * backwards.
 */
#include "utils/wall_clock.h"

#include <chrono>

namespace utils {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace utils
