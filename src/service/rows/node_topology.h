// NodeTopology: the topology interface the service gives itself when its Options name none.
// It answers the column upkeep (churn, rotation, own-row submission, the after-pass checks)
// and the observed address; everything not built yet answers as NoTopology does.
//
// Thread safety: stateless beyond the service it serves; every member may be called from any
// task at once. The service owns it and outlives it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/core/topology.h"
#include "service/rows/rows_layer.h"

namespace service {

class NodeTopology : public NoTopology {
 public:
  explicit NodeTopology(RowsLayer& s) : s_(s) {}

  void clearColFail(const std::string& id) override;
  int64_t rotationAt(const blockchain::Node& row) override;
  bool rotationDue(const blockchain::Node& row) override;
  void submitSelfUpdate(std::string_view tag,
                        const std::function<bool(blockchain::Node&)>& mutate) override;
  brova::Result<std::string> observedAddr() override;
  void noteConnectorDial(const std::string& id, bool ok) override;
  void afterColSessionPass(const blockchain::Node& self) override;
  void deliverWhoami(brova::ByteView frame, const std::string& from) override;
  brova::Error answerWhoami(const SessionPtr& s, brova::ByteView frame) override;

 private:
  RowsLayer& s_;
};

}  // namespace service
