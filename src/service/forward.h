// Records and objects of the node service that later parts of the service define: the seams
// table and the service record name them before they exist.
#pragma once

namespace service {

// The messaging layer below the service (service/net) defines these.
namespace net {
struct UDPMessage;
class UDPManager;
class MessageLayer;
class NodeView;
struct FinalizedPayload;
struct OrganizerSig;
class Session;
}  // namespace net

class Service;
// The JSON envelope of every message between nodes over UDP (the UDP dispatch).
using net::UDPMessage;
// A framed TCP session between two nodes (service/net/session.h).
using net::Session;
// The UDP socket of the node with its listen task and workers (the UDP manager).
using net::UDPManager;
// A signed payload, the data of a SIGNED message (the round engine).
using net::FinalizedPayload;
// An organizer's attendance signature, the data of a DDSIG message.
using net::OrganizerSig;
// The answer a connector gives to an observed-address probe (the topology services).
struct WhoamiAnswer;

}  // namespace service
