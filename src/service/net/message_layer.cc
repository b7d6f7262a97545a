/*
 * Joins the messaging parts into one object and prints their log lines at a round reset. Datagrams
 * go through the handler to the dispatcher, which is built over the same counters, records and
 * rings that latSummary prints. The handler keeps a bare this, so the layer must outlive it.
 */
#include "service/net/message_layer.h"

#include <algorithm>

#include "brova/log/log.h"

namespace service::net {

// Members are built in the order the header declares them, so admission_ and dispatch_ must stay
// below the parts passed to them here.
MessageLayer::MessageLayer(const brova::Clock& clock, const NodeView& node,
                           EnvelopeHandlers handlers, RoundSummaries summaries)
    : clock_(clock),
      node_(node),
      summaries_(std::move(summaries)),
      lat_(clock),
      rx_(clock),
      admission_(node, life_, lat_, arrivals_),
      dispatch_({clock_, node_, admission_, life_, rx_, lat_, arrivals_, env_},
                std::move(handlers)) {}

UDPManager::Handler MessageLayer::udpHandler() {
  return [this](ByteView data, const Endpoint& from) { dispatch_.handleUDPMessage(data, from); };
}

void MessageLayer::latSummary() {
  const std::optional<uint32_t> tip = node_.tipHeight();
  // Without a tip h is 0; no entry's round is below 0, so rxSummary takes none but still logs its
  // line.
  const uint32_t h = tip.value_or(0);
  env_.envSummary(h);
  const WorkerQueueRows queue = node_.workerQueue();
  const std::string self = node_.selfID();
  rx_.rxSummary(h, myRows(queue, self));
  if (summaries_.lapSummary) summaries_.lapSummary();
  if (tip) {
    if (summaries_.orgLine) brova::log::Lvlf5("%s", summaries_.orgLine(*tip));
    if (summaries_.sciSummary) summaries_.sciSummary(*tip);
  }
  if (summaries_.uniSummary) summaries_.uniSummary();
  LatRings::Rings rings = lat_.take();
  if (rings.cb.copies + rings.t2.copies == 0) return;
  const std::string role = myRows(queue, self) == "-" ? "obs" : "WQ";
  brova::log::Lvlf5("_LAT_ H_%d ring %s cb %s t2 %s", h, role, latLine(std::move(rings.cb)),
                    latLine(std::move(rings.t2)));
}

}  // namespace service::net
