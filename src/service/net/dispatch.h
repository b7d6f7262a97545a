// The one path of a received envelope: its type is read from the first bytes, copies and
// foreign staged items are dropped before anything is decoded, then it is decoded, checked
// for death and first arrival, counted, and handed to the handler of its type. Also the
// writers that other features use: consensus messages (sendToVerifiers) and clock-block
// envelopes, which keep one identity however often they are passed on.
//
// Who handles what: every node dispatches SIGNED, ORGANIZED, DDSIG, DDHELLO, OCCB, OCHDR,
// REFUSED, REGISTER and CELLBLOCK; only worker-queue members dispatch TX, REGISTER_STAGED and
// UPDATE_STAGED, and from senders that are not intercomers only members of row 2 accept them;
// every node records and passes down new clock blocks, and only full servers give them to
// the round engine.
//
// Thread safety: every member may be called from any task at once (the UDP workers, the
// session readers, the tasks handing envelopes up). The dispatcher keeps no state of its
// own: the memories and counters it uses lock themselves, and no lock is held while a
// handler runs.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "service/net/admission.h"
#include "service/net/consensus_records.h"
#include "service/net/env_counters.h"
#include "service/net/envelope.h"
#include "service/net/envelope_handlers.h"
#include "service/net/lat_rings.h"
#include "service/net/message_life.h"
#include "service/net/node_view.h"
#include "service/net/round_arrivals.h"
#include "service/net/rx_records.h"
#include "service/net/udp_address.h"

namespace service::net {

// The messages sendToVerifiers takes: SIGNED, ORGANIZED and DDSIG, a closed set.
using ConsensusMessage = std::variant<FinalizedPayload, blockchain::Payload, OrganizerSig>;

// A consensus message in its envelope (type, the message's JSON, its height), and the
// envelope's bytes.
struct ConsensusEnvelope {
  UDPMessage envelope;
  Bytes raw;
};
ConsensusEnvelope consensusEnvelope(const ConsensusMessage& message);

class Dispatcher {
 public:
  // What the dispatch reads and records; every part must outlive the dispatcher.
  struct Parts {
    const brova::Clock& clock;
    const NodeView& node;
    Admission& admission;
    const MessageLife& life;
    RxRecords& rx;
    LatRings& lat;
    RoundArrivals& arrivals;
    EnvCounters& env;
  };

  Dispatcher(Parts parts, EnvelopeHandlers handlers);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The UDP manager's handler: "TO" frames to takeToFrame, everything else opened with the
  // sender's IP.
  void handleUDPMessage(ByteView data, const Endpoint& from);
  // Opens and dispatches one raw envelope. ip is the sender's IP (UDP), id its DID when the
  // channel tells it (a connector's session; the sender of an OCCB).
  void openEnvelope(ByteView raw, std::string_view ip, std::string_view id);
  // The same for an envelope decoded already (own staged items, envelopes handed up).
  void dispatchEnvelope(ByteView raw, std::string_view ip, std::string_view id,
                        const UDPMessage& m);
  // Wraps a consensus message in its envelope, records it as this node's own and gives it
  // to the lap relay, which sends it.
  void sendToVerifiers(const ConsensusMessage& message);

  const EnvelopeHandlers& handlers() const { return handlers_; }

 private:
  bool dropUnopened(ByteView raw, std::string_view type, const common::Hash& key,
                    std::string_view ip, std::string_view id);
  // validated: m was decoded from raw here, so its data has passed the JSON check.
  void dispatchOpened(ByteView raw, std::string_view ip, std::string_view id,
                      const common::Hash& key, const UDPMessage& m, bool validated);
  void handleClockBlock(ByteView raw, std::string_view ip, std::string_view id,
                        const common::Hash& key, const UDPMessage& m, bool validated);
  bool inOrganizerRow() const;

  Parts p_;
  const EnvelopeHandlers handlers_;
};

// The envelope of a clock block (type CLOCKBLOCK, the clock block's JSON, the block's
// height); none without the block or its header.
std::optional<Bytes> cbBytes(const blockchain::ClockBlock& cb);
// The bytes a clock block travels in: those it arrived in, else cbBytes kept in cb.Raw.
// The caller is the only task changing cb while it runs.
Bytes cbRaw(blockchain::ClockBlock& cb);

}  // namespace service::net
