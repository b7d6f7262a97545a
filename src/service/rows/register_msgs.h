// Registration and update messages: REGISTER carries a node's own row to a full server it
// heard of, which repairs its address and column and relays it as REGISTER_STAGED to the
// organizers (row 2 of the worker queue); UPDATE_STAGED carries a changed row of a registered
// node straight to them. Organizers check what they receive once more and stage it.
// sendStagedAt is the one sending routine toward the organizers (also for this node's TX).
//
// Nothing is ever answered to a sender: every refusal is a log line (or silence where the
// rules say so), and the sender learns the outcome from the chain.
//
// Thread safety: no state of its own; the handlers run on the UDP worker tasks, the round
// trip of a changed full-server address on a task of its own, staging under the pool's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "service/core/forward.h"
#include "service/net/envelope.h"

namespace service {

// A row to be registered (REGISTER, REGISTER_STAGED).
struct RegistrationMsg {
  std::shared_ptr<blockchain::Node> Node;

  BROVA_RECORD(RegistrationMsg, "service.RegistrationMsg", BROVA_FIELD(Node, "Node"));
};

// A changed row of a registered node (UPDATE_STAGED).
struct UpdateMsg {
  std::shared_ptr<blockchain::Node> Node;

  BROVA_RECORD(UpdateMsg, "service.UpdateMsg", BROVA_FIELD(Node, "Node"));
};

// Sends a staged message (REGISTER_STAGED, UPDATE_STAGED, TX) to the organizers: other
// members of WQ[2] (this node's connectors for a TX when it holds column sessions), and to
// this node's own dispatcher when it is an organizer itself. `recordJSON` is the record.
void sendStagedAt(RowsLayer& s, std::string_view type, std::string_view recordJSON,
                  std::string_view tag, const blockchain::ReplayPos& pos);

// The handlers of the three envelopes, with the sender's IP ("" for this node's own).
void handleRegisterMsg(RowsLayer& s, const UDPMessage& envelope, std::string_view sourceHost);
void handleRegisterStaged(RowsLayer& s, const UDPMessage& envelope, std::string_view sourceHost);
void handleUpdateStaged(RowsLayer& s, const UDPMessage& envelope, std::string_view sourceHost);

// Whether the node at `address` answers a session on its sync port, within 5 s, as `did`
// (the handshake proves the remote DID).
bool roundTripOK(RowsLayer& s, const std::string& did, std::string_view address);
// Whether a client's move to newAddr is witnessed by the sender at `source`: the sender has
// the new IP, the IP of a connector of the registered row, or of a worker-queue member.
bool clientIPWitnessed(RowsLayer& s, const blockchain::Node& existing, std::string_view newAddr,
                       std::string_view source);

}  // namespace service
