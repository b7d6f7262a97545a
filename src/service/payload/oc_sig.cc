/*
 * Looks the signer up in the own row's column first, so that only a signer found there costs a
 * signature check.
 */
#include "service/payload/oc_sig.h"

#include <memory>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/column_entry.h"
#include "service/peers/peers_layer.h"
#include "service/peers/row_cache.h"
#include "utils/bls.h"

namespace service {

bool ocSigHolds(PeersLayer& s, uint32_t h, const common::Hash& hash, const std::string& oc,
                brova::ByteView sig) {
  if (oc.empty() || !s.sign) return false;
  const std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row || !row->Connectors) return false;
  bool inColumn = false;
  for (const std::string& entry : *row->Connectors) {
    const std::string id = blockchain::ColEntryID(entry);
    if (!id.empty() && id == oc) {
      inColumn = true;
      break;
    }
  }
  if (!inColumn) return false;
  const common::Hash msg = blockchain::CellMsg(h, s.NodeID(), oc, hash);
  // VerifyStrofPublic returns an error that reads as true on failure, so the negation turns "no
  // error" into "the signature holds".
  return !s.sign->VerifyStrofPublic(oc, msg, sig);
}

}  // namespace service
