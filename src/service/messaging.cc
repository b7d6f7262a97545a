#include "service/messaging.h"

#include <memory>
#include <string>
#include <utility>

#include "service/net/chain_node_view.h"
#include "service/net/row_log.h"
#include "service/net/udp_manager.h"
#include "service/registries.h"
#include "service/service.h"

namespace service {

namespace {

std::string Text(std::string_view v) { return std::string(v); }

}  // namespace

net::EnvelopeHandlers envelopeHandlers(Service& s) {
  net::EnvelopeHandlers h;
  // The service outlives the layer that calls these (it owns it).
  Service* svc = &s;
  h.handleFinalized = [svc](const FinalizedPayload& fp, std::string_view signer) {
    return svc->seams.handleFinalized(*svc, fp, Text(signer));
  };
  h.orgReceive = [svc](const std::shared_ptr<blockchain::Payload>& p, std::string_view id) {
    if (p) svc->seams.orgReceive(*svc, *p, Text(id));
  };
  h.handleDDSig = [svc](const OrganizerSig& sig, brova::Time arrival) {
    svc->seams.handleDDSig(*svc, sig, arrival);
  };
  h.handleDDHello = [svc](brova::ByteView data) { svc->seams.handleDDHello(*svc, data); };
  h.handleCellBlock = [svc](brova::ByteView raw, std::string_view ip, std::string_view id,
                            const UDPMessage& m) {
    svc->seams.handleCellBlock(*svc, raw, ip, Text(id), m);
  };
  h.handleTX = [svc](const UDPMessage& m) { svc->seams.handleTX(*svc, m); };
  h.handleRegisterMsg = [svc](const UDPMessage& m, std::string_view ip) {
    svc->seams.handleRegisterMsg(*svc, m, ip);
  };
  h.handleRegisterStaged = [svc](const UDPMessage& m, std::string_view ip) {
    svc->seams.handleRegisterStaged(*svc, m, ip);
  };
  h.handleUpdateStaged = [svc](const UDPMessage& m, std::string_view ip) {
    svc->seams.handleUpdateStaged(*svc, m, ip);
  };
  h.passDownCB = [svc](const net::ClockBlockPtr& cb, std::string_view ip, std::string_view id) {
    svc->seams.passDownCB(*svc, cb, ip, Text(id));
  };
  h.handleCB = [svc](const net::ClockBlockPtr& cb, bool repeat, std::string_view ip,
                     std::string_view id) {
    return svc->seams.handleCB(*svc, cb, repeat, ip, Text(id));
  };
  h.takeToFrame = [svc](brova::ByteView datagram, const net::Endpoint& from) {
    svc->seams.takeToFrame(*svc, datagram, from);
  };
  h.aubiFirst = [svc](const net::ClockBlockPtr& cb, std::string_view ip, std::string_view id,
                      const common::Hash& key) {
    if (cb) svc->seams.aubiFirst(*svc, *cb, ip, Text(id), key);
  };
  h.aubiDup = [svc](std::string_view ip, std::string_view id, const common::Hash& key) {
    svc->seams.aubiDup(*svc, ip, Text(id), key);
  };
  h.takeOCCB = [svc](brova::ByteView data, std::string_view ip, std::string_view id) {
    svc->seams.takeOCCB(*svc, data, ip, Text(id));
  };
  h.takeOCHdr = [svc](brova::ByteView data) { svc->seams.takeOCHdr(*svc, data); };
  h.handleRefused = [svc](brova::ByteView data) { svc->seams.handleRefused(*svc, data); };
  h.noteLowerWQ = [svc](const UDPMessage& m) { svc->seams.noteLowerWQ(*svc, m); };
  h.signedN = [svc](uint32_t height, std::string_view signer, bool taken,
                    const common::Hash& payloadHash) {
    svc->seams.noteSeen(*svc, SeenKind::kSigned, height, Text(signer), taken, payloadHash);
  };
  h.committedN = [svc](uint32_t height, std::string_view organizer, bool taken,
                       const common::Hash& envelopeHash) {
    svc->seams.noteSeen(*svc, SeenKind::kCommitted, height, Text(organizer), taken,
                        envelopeHash);
  };
  h.lapOffer = [svc](brova::ByteView raw, const common::Hash& key,
                     std::shared_ptr<const FinalizedPayload> fp, std::string_view signer,
                     const UDPMessage& m, std::string_view ip, std::string_view id) {
    svc->seams.lapOffer(*svc, raw, key, std::move(fp), Text(signer), m, ip, Text(id));
  };
  h.lapOwn = [svc](brova::ByteView raw, std::string_view self, const UDPMessage& m) {
    svc->seams.lapOwn(*svc, raw, Text(self), m);
  };
  return h;
}

net::RoundSummaries roundSummaries(Service& s) {
  Service* svc = &s;
  return net::RoundSummaries{
      .lapSummary = [svc] { svc->seams.lapSummary(*svc); },
      .orgLine = [svc](uint32_t h) { return svc->seams.orgLine(*svc, h); },
      .sciSummary = [svc](uint32_t h) { svc->seams.sciSummary(*svc, h); },
      .uniSummary = [svc] { svc->seams.uniSummary(*svc); },
  };
}

brova::Error openUDP(Service& s, std::string_view port) {
  if (!s.messages) {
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
    o.turn = [turn](brova::ByteView d, const net::Endpoint& from, net::UDPManager& m) {
      return turn->handle(d, from, m);
    };
  }
  o.stun = [svc](brova::ByteView d, const net::Endpoint& from) {
    return svc->seams.stunReply(*svc, d, from);
  };
  o.noteUDPIn = [svc](brova::ByteView message, bool chunked) {
    svc->seams.noteUDPIn(*svc, message, chunked);
  };
  o.noteNet = [svc](brova::ByteView message, size_t wire) {
    svc->seams.noteNet(*svc, /*out=*/true, message, wire);
  };
  const std::string bind = s.udpPort ? *s.udpPort : std::string(port);
  brova::Result<std::unique_ptr<net::UDPManager>> m =
      net::UDPManager::NewUDPManager(s.messages->udpHandler(), bind, std::move(o));
  if (!m) return m.error();
  s.udpManager = std::move(*m);
  return {};
}

void logRows(Service& s, const blockchain::BlockPtr& b) {
  if (!s.chain) return;
  net::ChainNodeView view(*s.chain, [] { return selfID.Load(); }, s.IsFullServer());
  net::logRows(view, b.get());
}

}  // namespace service
