// Records and objects of the node service that later parts of the service define: the seams
// table and the service record name them before they exist.
#pragma once

namespace service {

class Service;
// The JSON envelope of every message between nodes over UDP (the UDP dispatch).
struct UDPMessage;
// A framed TCP session between two nodes (the session servers).
class Session;
// The UDP socket of the node with its listen task and workers (the UDP manager).
class UDPManager;
// A signed payload, the data of a SIGNED message (the round engine).
struct FinalizedPayload;
// The answer a connector gives to an observed-address probe (the topology services).
struct WhoamiAnswer;

}  // namespace service
