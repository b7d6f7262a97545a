// The node service's storage record, registered with the framework's message types at program
// load (its type ID is part of what peers and stores agree on). Nothing saves it today.
//
// A plain value: safe to read from several tasks, changed by one owner.
#pragma once

#include <cstdint>

#include "brova/base/fields.h"

namespace service {

struct storage {
  int64_t Count = 0;

  // The record's lock is a field of its own, never encoded: it takes its field number.
  BROVA_RECORD(storage, "service.storage", BROVA_FIELD(Count), BROVA_PRIVATE(Mutex));
};

}  // namespace service
