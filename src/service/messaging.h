// The node service's messaging: the messaging layer (service/net) built over the node's
// chain, with the features that take each kind of envelope as its handlers and their
// summaries, and the UDP manager opened with it as its handler (the start-up's UDP step).
//
// Thread safety: openUDP runs once, in the constructor's UDP step, before any task reads
// what it sets (ServiceCore::messages, ServiceCore::udpManager); the rest is as the layer says.
#pragma once

#include <string_view>

#include "brova/base/error.h"
#include "service/core/forward.h"
#include "service/net/envelope_handlers.h"
#include "service/net/message_layer.h"

namespace service {

// The envelope handlers: each kind of envelope to the feature that takes it.
net::EnvelopeHandlers envelopeHandlers(Service& s);
// The round summary's lines of other features.
net::RoundSummaries roundSummaries(Service& s);

// Builds the messaging layer on the service (once) and opens the UDP manager on `port`
// (Service::Options::udpPort in its place when set), with the TURN relay of a full server,
// the STUN responder and the traffic counters of the topology. The error is the manager's.
brova::Error openUDP(Service& s, std::string_view port);

// The row line of an appended block, over the service's chain.
void logRows(Service& s, const blockchain::BlockPtr& b);

}  // namespace service
