/*
 * Forwards the topology calls, either to free functions that work on the shared RowsLayer or to
 * dup_ and centres_, which keep state of their own. Apart from the lock in clearColFail, the
 * methods add no logic, so a change of behaviour belongs in the functions they call.
 */
#include "service/rows/node_topology.h"

#include <mutex>

#include "service/peers/go_online.h"
#include "service/peers/observed_addr.h"
#include "service/rows/col_upkeep.h"
#include "service/rows/rows_layer.h"

namespace service {

void NodeTopology::clearColFail(const std::string& id) {
  // colFailSet takes the counts' own mutex, so colFailMu has to be held first; the reverse order
  // could deadlock with a task that follows this one.
  std::lock_guard lock(s_.colFailMu);
  colFailSet(s_, id, 0);
}

int64_t NodeTopology::rotationAt(const blockchain::Node& row) {
  // The qualifier is needed: inside the class the member hides the free function of the same name.
  return service::rotationAt(s_, row);
}

bool NodeTopology::rotationDue(const blockchain::Node& row) {
  return service::rotationDue(s_, row);
}

void NodeTopology::submitSelfUpdate(std::string_view tag,
                                    const std::function<bool(blockchain::Node&)>& mutate) {
  service::submitSelfUpdate(s_, tag, mutate);
}

brova::Result<std::string> NodeTopology::observedAddr() { return service::observedAddr(s_); }

void NodeTopology::noteConnectorDial(const std::string& id, bool ok) {
  service::noteConnectorDial(s_, id, ok);
}

void NodeTopology::afterColSessionPass(const blockchain::Node& self) {
  service::afterColSessionPass(s_, self);
}

void NodeTopology::deliverWhoami(brova::ByteView frame, const std::string& from) {
  service::deliverWhoami(s_, frame, from);
}

brova::Error NodeTopology::answerWhoami(const SessionPtr& s, brova::ByteView frame) {
  return service::answerWhoami(s_, s, frame);
}

std::string NodeTopology::goOnline() { return service::goOnline(s_); }

void NodeTopology::sendRun(const SessionPtr& s) { dup_.sendRun(s); }

void NodeTopology::takeDup(const SessionPtr& s, brova::ByteView frame) { dup_.takeDup(s, frame); }

void NodeTopology::answerAlive(const SessionPtr& s, brova::ByteView frame) {
  dup_.answerAlive(s, frame);
}

void NodeTopology::takeRun(const SessionPtr& s, brova::ByteView frame) { dup_.takeRun(s, frame); }

void NodeTopology::forgetRun(const SessionPtr& s) { dup_.forgetRun(s); }

void NodeTopology::takeAliveResp(brova::ByteView frame) { dup_.takeAliveResp(frame); }

void NodeTopology::noteRowChanged(const std::string& id) { centres_.noteRowChanged(id); }

// centres_ is passed along because noteRowChanged reports to the same object; a separate one would
// miss those changes.
DIDs NodeTopology::centersOfMe() { return service::centersOfMe(s_, centres_); }

}  // namespace service
