/*
 * Ties the messaging layer to the service. Each envelope handler is a lambda over a plain Service
 * pointer that turns the layer's borrowed views into the owned strings the features take, then
 * calls the feature. openUDP builds the node view, then the layer over that view, then the UDP
 * manager with the layer's handler; each step needs the one before it. The view and the layer are
 * built once and kept in the service, while logRows uses a view of its own for each call.
 */
#include "service/messaging.h"

#include <memory>
#include <string>
#include <utility>

#include "service/net/chain_node_view.h"
#include "service/net/row_log.h"
#include "service/net/stun.h"
#include "service/net/udp_manager.h"
#include "service/core/registries.h"
#include "service/intake/cb_intake.h"
#include "service/payload/tx_intake.h"
#include "service/peers/unicast.h"
#include "service/relay/cb_forward.h"
#include "service/relay/lap_relay.h"
#include "service/relay/seen_counts.h"
#include "service/round/cell_broadcast.h"
#include "service/round/organized.h"
#include "service/round/organizer_hellos.h"
#include "service/round/organizer_sigs.h"
#include "service/round/verification.h"
#include "service/rows/register_msgs.h"
#include "service/service.h"

namespace service {

namespace {

// A string_view does not convert to std::string implicitly, and the copy lets a feature keep the
// id after the layer's buffer is gone.
std::string Text(std::string_view v) { return std::string(v); }

}  // namespace

net::EnvelopeHandlers envelopeHandlers(Service& s) {
  net::EnvelopeHandlers h;
  // The service outlives the layer that calls these (it owns it).
  Service* svc = &s;
  h.handleFinalized = [svc](const FinalizedPayload& fp, std::string_view signer) {
    return handleFinalized(*svc, fp, Text(signer));
  };
  h.orgReceive = [svc](const std::shared_ptr<blockchain::Payload>& p, std::string_view id) {
    // The feature takes a reference, so a null payload has to end here.
    if (p) orgReceive(*svc, *p, Text(id));
  };
  h.handleDDSig = [svc](const OrganizerSig& sig, brova::Time arrival) {
    handleDDSig(*svc, sig, arrival);
  };
  h.handleDDHello = [svc](brova::ByteView data) { handleDDHello(*svc, data); };
  h.handleCellBlock = [svc](brova::ByteView raw, std::string_view ip, std::string_view id,
                            const UDPMessage& m) {
    handleCellBlock(*svc, raw, ip, Text(id), m);
  };
  h.handleTX = [svc](const UDPMessage& m) { handleTX(*svc, m); };
  h.handleRegisterMsg = [svc](const UDPMessage& m, std::string_view ip) {
    handleRegisterMsg(*svc, m, ip);
  };
  h.handleRegisterStaged = [svc](const UDPMessage& m, std::string_view ip) {
    handleRegisterStaged(*svc, m, ip);
  };
  h.handleUpdateStaged = [svc](const UDPMessage& m, std::string_view ip) {
    handleUpdateStaged(*svc, m, ip);
  };
  h.passDownCB = [svc](const net::ClockBlockPtr& cb, std::string_view ip, std::string_view id) {
    passDownCB(*svc, cb, ip, Text(id));
  };
  h.handleCB = [svc](const net::ClockBlockPtr& cb, bool repeat, std::string_view ip,
                     std::string_view id) {
    return handleCB(*svc, cb, repeat, ip, Text(id));
  };
  h.takeToFrame = [svc](brova::ByteView datagram, const net::Endpoint& from) {
    boost::asio::ip::address ip = from.address();
    // An IPv6 socket reports an IPv4 peer as ::ffff:a.b.c.d. Unwrapping it to a.b.c.d gives a peer
    // the same text whichever kind of socket received the datagram.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    takeToFrame(*svc, datagram, ip.to_string());
  };
  h.aubiFirst = [svc](const net::ClockBlockPtr& cb, std::string_view ip, std::string_view id,
                      const common::Hash& key) {
    // The first sighting passes the block itself and so needs it non-null; a repeat (aubiDup) is
    // told by its key alone.
    if (cb) svc->evidence->aubiFirst(*cb, ip, Text(id), key);
  };
  h.aubiDup = [svc](std::string_view ip, std::string_view id, const common::Hash& key) {
    svc->evidence->aubiDup(ip, Text(id), key);
  };
  h.takeOCCB = [svc](brova::ByteView data, std::string_view ip, std::string_view id) {
    svc->remote->takeOCCB(data, ip, Text(id));
  };
  h.takeOCHdr = [svc](brova::ByteView data) { svc->remote->takeOCHdr(data); };
  h.handleRefused = [svc](brova::ByteView data, std::string_view ip, std::string_view id) {
    svc->fork->handleRefused(data, ip, Text(id));
  };
  h.noteLowerWQ = [svc](const UDPMessage& m) { svc->fork->noteLowerWQ(m); };
  h.signedN = [svc](uint32_t height, std::string_view signer, bool taken,
                    const common::Hash& payloadHash) {
    // Signed and committed messages share noteSeen and are kept apart by the kind. The hash
    // differs too: the payload's here, the envelope's for committed ones.
    noteSeen(*svc, SeenKind::kSigned, height, Text(signer), taken, payloadHash);
  };
  h.committedN = [svc](uint32_t height, std::string_view organizer, bool taken,
                       const common::Hash& envelopeHash) {
    noteSeen(*svc, SeenKind::kCommitted, height, Text(organizer), taken,
                        envelopeHash);
  };
  h.lapOffer = [svc](brova::ByteView raw, const common::Hash& key,
                     std::shared_ptr<const FinalizedPayload> fp, std::string_view signer,
                     const UDPMessage& m, std::string_view ip, std::string_view id) {
    // The lambda owns its by-value pointer, so moving it on saves a reference count round trip.
    lapOffer(*svc, raw, key, std::move(fp), Text(signer), m, ip, Text(id));
  };
  h.lapOwn = [svc](brova::ByteView raw, std::string_view self, const UDPMessage& m) {
    lapOwn(*svc, raw, Text(self), m);
  };
  return h;
}

// The callbacks hold only the service pointer and read its state when a summary is asked for, not
// when this struct is built.
net::RoundSummaries roundSummaries(Service& s) {
  Service* svc = &s;
  return net::RoundSummaries{
      .lapSummary = [svc] { lapSummary(*svc); },
      .orgLine = [svc](uint32_t h) { return orgLine(*svc, h); },
      .sciSummary = [svc](uint32_t h) { sciSummary(*svc, h); },
      .uniSummary = [svc] { uniSummary(*svc); },
  };
}

// Steps that a repeated call must not redo are under the first condition: a second call keeps the
// view and the layer, and replaces only the UDP manager.
brova::Error openUDP(Service& s, std::string_view port) {
  if (!s.messages) {
    // The layer is given a reference to this view, so the view must exist first and stay in place.
    // The node's DID is loaded on each query and so follows later changes, while the full-server
    // flag is fixed at this moment.
    s.nodeView = std::make_unique<net::ChainNodeView>(
        *s.chain, [] { return selfID.Load(); }, s.IsFullServer());
    s.messages = std::make_unique<net::MessageLayer>(s.clock, *s.nodeView, envelopeHandlers(s),
                                                     roundSummaries(s));
  }
  Service* svc = &s;
  net::UDPOptions o;
  o.clock = &s.clock;
  // Only a full server has a TURN relay; a client's TURN messages go on to the STUN step.
  if (std::shared_ptr<TurnRelay> turn = s.turnSrv) {
    // The lambda holds its own shared pointer, so the relay stays alive as long as the manager can
    // call it, even if the service lets go of turnSrv.
    o.turn = [turn](brova::ByteView d, const net::Endpoint& from, net::UDPManager& m) {
      return turn->handle(d, from, m);
    };
  }
  o.stun = net::stunReply;
  o.noteUDPIn = [svc](brova::ByteView message, bool chunked) {
    svc->traffic->noteUDPIn(message, chunked);
  };
  // The hook has no direction argument, so outbound is fixed here. The wire size is passed beside
  // the message because chunk headers can make it larger than the message.
  o.noteNet = [svc](brova::ByteView message, size_t wire) {
    svc->traffic->noteNet(/*out=*/true, message, wire);
  };
  // Presence decides, not content: with port "9000" and udpPort "9100" the bind text is "9100",
  // and a udpPort that is set but empty still replaces the port.
  const std::string bind = s.udpPort ? *s.udpPort : std::string(port);
  brova::Result<std::unique_ptr<net::UDPManager>> m =
      net::UDPManager::NewUDPManager(s.messages->udpHandler(), bind, std::move(o));
  // On failure s.udpManager keeps its former value, while the view and the layer stay built, so
  // another call goes straight to opening the manager.
  if (!m) return m.error();
  s.udpManager = std::move(*m);
  return {};
}

void logRows(Service& s, const blockchain::BlockPtr& b) {
  if (!s.chain) return;
  // A local view makes this independent of openUDP, which is where s.nodeView gets set. It lives
  // until logRows returns.
  net::ChainNodeView view(*s.chain, [] { return selfID.Load(); }, s.IsFullServer());
  net::logRows(view, b.get());
}

}  // namespace service
