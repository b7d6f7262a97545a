// A height with a flag: the answers of syncReviewPoint, refusedAwaiting, selfRevAwaiting and
// listedAt.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

namespace service {

struct HeightFlag {
  uint32_t h = 0;
  bool ok = false;
};

}  // namespace service
