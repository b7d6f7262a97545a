// Names of the node service that many headers use before the records and objects they name
// are declared: the messaging layer's (service/net), the layer objects' and a few aliases.
//
// Thread safety: declarations only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace blockchain {
struct Block;
struct ClockBlock;
using BlockPtr = std::shared_ptr<Block>;
}  // namespace blockchain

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

// The layer objects, bottom up (each folder's main header), and the service on top.
class ServiceCore;
class PeersLayer;
class RelayLayer;
class RowsLayer;
class PayloadLayer;
class RoundLayer;
class SyncLayer;
class IntakeLayer;
class ViewsLayer;
class ColqLayer;
class Service;

// The JSON envelope of every message between nodes over UDP (the UDP dispatch).
using net::UDPMessage;
// A framed TCP session between two nodes (service/net/session.h).
using net::Session;
using SessionPtr = std::shared_ptr<Session>;
// The UDP socket of the node with its listen task and workers (the UDP manager).
using net::UDPManager;
// A signed payload, the data of a SIGNED message (the round engine).
using net::FinalizedPayload;
// An organizer's attendance signature, the data of a DDSIG message.
using net::OrganizerSig;

using blockchain::BlockPtr;
using DIDs = std::vector<std::string>;
using Blocks = std::vector<std::shared_ptr<blockchain::Block>>;
using ClockBlocks = std::vector<std::shared_ptr<blockchain::ClockBlock>>;

}  // namespace service
