// The relay layer: how consensus messages and clock blocks leave this node. It holds the lap
// contest relay of SIGNED and ORGANIZED messages (lap_relay.h), the send pacing (pace_queue.h),
// clock-block forwarding with its tip route (cb_forward.h), the signed-message counters
// (seen_counts.h) and the organizers seen online by height, from which the relays draw their
// targets (onliners.h). It may use the peers layer and below.
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include <atomic>
#include <cstdint>

#include "service/peers/peers_layer.h"
#include "service/relay/cb_forward.h"
#include "service/relay/lap_relay.h"
#include "service/relay/onliners.h"
#include "service/relay/pace_queue.h"
#include "service/relay/seen_counts.h"

namespace service {

class RelayLayer : public PeersLayer {
 public:
  // When Time_2 began (Unix ns): the lap relay's windows count from it. The round writes it.
  std::atomic<int64_t> t2StartNs{0};
  // The clock-block route for the tip, the counters of SIGNED and ORGANIZED and the SIGNED
  // handler's outcomes, the laps, the pacing queue and the onliners. Each guards itself.
  RouteCache cbRoute;
  SeenCount signedN;
  SeenCount committedN;
  SignedInStats signedInStats;
  Laps laps;
  PaceQueue paceQ{tasks.executor(), clock,
                  [this](const std::string& dst, brova::ByteView raw, const UDPMessage& m) {
                    unicast(*this, dst, raw, m);
                  },
                  [this](std::string_view type) { return lapSendOpen(*this, type); }};
  Onliners onliners;

 protected:
  explicit RelayLayer(Options& o) : PeersLayer(o) {}
};

}  // namespace service
