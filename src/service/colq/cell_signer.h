// CellSigner: what signs a connector's cell messages (the co-signatures of headers sent to
// client centres and of clock blocks forwarded to full-server centres). The node's own
// signer by default; tests give one that counts or fails.
//
// Thread safety: signCell may be called from any task at once.
#pragma once

#include <memory>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

class CellSigner {
 public:
  virtual ~CellSigner() = default;
  // The signature over the 32 bytes of the cell message.
  virtual brova::Result<brova::Bytes> signCell(const common::Hash& msg) = 0;
};

// The node's signer; an error on a node without one.
class NodeCellSigner : public CellSigner {
 public:
  // The service outlives this object.
  explicit NodeCellSigner(ServiceCore& s) : s_(s) {}
  brova::Result<brova::Bytes> signCell(const common::Hash& msg) override;

 private:
  ServiceCore& s_;
};

}  // namespace service
