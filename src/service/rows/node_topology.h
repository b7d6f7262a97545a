// NodeTopology: the topology interface the service gives itself when its Options name none.
// It answers the column upkeep (churn, rotation, own-row submission, the after-pass checks),
// the observed address, the duplicate-run guard (dup_guard.h), going online (go_online.h)
// and the centres of this node (my_centers.h); the rejoin needs the sync layer and is its
// subclass's (sync/column_rejoin.h); everything not built yet answers as NoTopology does.
//
// Thread safety: every member may be called from any task at once; the guard's and the
// centres' state guard themselves. The service owns it and outlives it, and its tasks end
// before it goes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/core/topology.h"
#include "service/peers/dup_guard.h"
#include "service/peers/my_centers.h"
#include "service/rows/rows_layer.h"

namespace service {

class NodeTopology : public NoTopology {
 public:
  explicit NodeTopology(RowsLayer& s) : s_(s), dup_(s) {}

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

  std::string goOnline() override;

  void sendRun(const SessionPtr& s) override;
  void takeDup(const SessionPtr& s, brova::ByteView frame) override;
  void answerAlive(const SessionPtr& s, brova::ByteView frame) override;
  void takeRun(const SessionPtr& s, brova::ByteView frame) override;
  void forgetRun(const SessionPtr& s) override;
  void takeAliveResp(brova::ByteView frame) override;

  void noteRowChanged(const std::string& id) override;
  DIDs centersOfMe() override;

  // The guard and the centres' cache themselves (tests and the fuzz harness look in).
  DupGuard& dupGuard() { return dup_; }
  MyCenters& myCenters() { return centres_; }

 private:
  RowsLayer& s_;
  DupGuard dup_;
  MyCenters centres_;
};

}  // namespace service
