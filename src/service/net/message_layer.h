// The messaging layer in one piece, as the node service holds it: the message life, the
// latency rings, the round arrival log, the reception records, the envelope counters, the
// receive admission and the dispatch over them, and the round summary that prints them.
// The UDP manager is opened apart (its port and its failure belong to the service's
// start-up) with udpHandler() as its handler.
//
// Thread safety: as each part says; the layer adds no state. latSummary runs at the round
// reset, alongside the dispatch.
#pragma once

#include <functional>
#include <string>

#include "brova/base/clock.h"
#include "service/net/admission.h"
#include "service/net/dispatch.h"
#include "service/net/env_counters.h"
#include "service/net/envelope_handlers.h"
#include "service/net/lat_rings.h"
#include "service/net/message_life.h"
#include "service/net/node_view.h"
#include "service/net/round_arrivals.h"
#include "service/net/rx_records.h"
#include "service/net/udp_manager.h"

namespace service::net {

// The summaries of other features that the round summary writes in its order; an empty one
// writes nothing.
struct RoundSummaries {
  std::function<void()> lapSummary;              // the lap relay with the pacing line
  std::function<std::string(uint32_t h)> orgLine;  // the organizers' line of tip height h
  std::function<void(uint32_t h)> sciSummary;    // the cell broadcast at tip height h
  std::function<void()> uniSummary;              // the unicast sends
};

class MessageLayer {
 public:
  // The clock and the node view must outlive the layer.
  MessageLayer(const brova::Clock& clock, const NodeView& node, EnvelopeHandlers handlers,
               RoundSummaries summaries = {});
  MessageLayer(const MessageLayer&) = delete;
  MessageLayer& operator=(const MessageLayer&) = delete;

  MessageLife& life() { return life_; }
  LatRings& lat() { return lat_; }
  RoundArrivals& arrivals() { return arrivals_; }
  RxRecords& rx() { return rx_; }
  EnvCounters& env() { return env_; }
  Admission& admission() { return admission_; }
  Dispatcher& dispatch() { return dispatch_; }

  // The UDP manager's handler: Dispatcher::handleUDPMessage.
  UDPManager::Handler udpHandler();

  // The round summary, at every round reset: the envelope counters, the reception records,
  // the lap relay, with a tip the organizers' line and the cell broadcast, the unicast sends,
  // then "_LAT_ H_%d ring %s cb %s t2 %s" when the rings counted anything.
  void latSummary();

 private:
  const brova::Clock& clock_;
  const NodeView& node_;
  const RoundSummaries summaries_;
  MessageLife life_;
  LatRings lat_;
  RoundArrivals arrivals_;
  RxRecords rx_;
  EnvCounters env_;
  Admission admission_;
  Dispatcher dispatch_;
};

}  // namespace service::net
