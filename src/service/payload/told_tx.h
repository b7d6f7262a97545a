// The value of a "told" entry of the local store: a transaction already written to the
// owner's income file, and the height the per-height cleaner saw it landed at (0: not yet).
// Writers and the cleaner's walk take the same lock (CleaningState::told).
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"

namespace service {

struct ToldTX {
  blockchain::TX tx;
  uint32_t seen = 0;

  BROVA_RECORD(ToldTX, "service.toldTX",
               BROVA_FIELD(tx, "tx"),
               BROVA_FIELD(seen, "seen", brova::kOmitEmpty));
};

}  // namespace service
