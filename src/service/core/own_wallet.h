// A client node's record of its own wallet, kept in the local state database so that the
// balance views need not ask a connector each time: bucket "ownwallet", key the node's own
// DID, JSON {"bal", "paid", "h"} with h the tip height it was read at. It only moves forward.
//
// Thread safety: every read and write of the record takes ServiceCore::ownWalletMu, held
// only around the database access.
#pragma once

#include <cstdint>
#include <optional>

#include "brova/base/fields.h"
#include "service/core/forward.h"

namespace service {

inline constexpr const char* kOwnWalletBucket = "ownwallet";

struct OwnWallet {
  int64_t Bal = 0;
  uint32_t Paid = 0;
  uint32_t H = 0;

  BROVA_RECORD(OwnWallet, "service.OwnWallet",
               BROVA_FIELD(Bal, "bal"),
               BROVA_FIELD(Paid, "paid"),
               BROVA_FIELD(H, "h"));
};

// The stored record of the node's own wallet; none when there is none.
std::optional<OwnWallet> storedOwnWallet(ServiceCore& s);
// Stores w unless a stored record's "h" is at least w.H; true when w was stored.
bool keepOwnWallet(ServiceCore& s, const OwnWallet& w);

}  // namespace service
