#include "service/colq/cell_signer.h"

#include "service/core/service_core.h"

namespace service {

brova::Result<brova::Bytes> NodeCellSigner::signCell(const common::Hash& msg) {
  if (!s_.sign) return brova::Fail(brova::Error::New("signCell: this node has no signer"));
  return s_.sign->Sign(msg);
}

}  // namespace service
