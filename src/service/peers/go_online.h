// Going online: the answer to the owner's "online" request, how many connectors of this
// node's column answer a probe of their sync port ("%d/%d", "0/0" when none was asked). A
// node without a row (or with an empty column) runs one maintenance pass of its column and
// seed sessions instead.
//
// Thread safety: any task. askConnectors holds whoamiMu for the whole round, so one
// going-online or observed-address round runs at a time; it probes every candidate on a task
// of its own and waits for all of them.
#pragma once

#include <string>
#include <vector>

#include "service/core/forward.h"
#include "service/peers/columns.h"

namespace service {

std::string goOnline(PeersLayer& s);
// Probes each connector (id and dial address); one whose probe fails loses its held column
// session (the next pass dials it anew) and is probed once more. "%d/%d": the connectors
// that answered either probe, the number asked.
std::string askConnectors(PeersLayer& s, const std::vector<Connector>& list);

}  // namespace service
