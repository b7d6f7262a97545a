/*
 * Opens the outgoing proven sessions; the two dials differ only in the helper that turns the given
 * address into the one dialled, so identity check, time limit and stop signal are the same for
 * both.
 */
#include "service/peers/oc_dial.h"

#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/peers/peers_layer.h"
#include "service/peers/sessions.h"

namespace service {

namespace {

brova::Result<SessionPtr> dialProven(PeersLayer& s, std::string_view expected,
                                     const std::string& address) {
  // Passing the service's stop signal along ties a dial in progress to shutdown.
  return net::Dial(s.NodeID(), address, timing::Of(timing::kOCDial), expected, sessionKeys(s),
                   sessionHooks(s), &s.Stopping());
}

}  // namespace

brova::Result<SessionPtr> syncDial(PeersLayer& s, std::string_view id, std::string_view addr) {
  return dialProven(s, id, syncAddr(addr));
}

brova::Result<SessionPtr> ocDial(PeersLayer& s, std::string_view id, std::string_view addr) {
  return dialProven(s, id, ocAddr(addr));
}

}  // namespace service
