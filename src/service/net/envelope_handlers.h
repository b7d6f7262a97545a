// The handlers the envelope dispatch hands messages to, and the notes it makes on the way.
// They belong to features above this layer (block production, organizer messages, payload
// contents, clock-block intake and relays, registration, sessions, pay, fork judgement, the
// lap relay); the node service fills them when it builds the layer. A handler left empty is
// a no-op (answering false where it answers).
//
// Every handler is called from the 64 UDP workers, the session readers and the tasks that
// hand envelopes up, all at once, so each must be safe for concurrent calls. None is called
// with a lock of this layer held.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/net/udp_address.h"

namespace service::net {

using ClockBlockPtr = std::shared_ptr<blockchain::ClockBlock>;

struct EnvelopeHandlers {
  // SIGNED: the signed payload and its signer; true when the round engine took it.
  std::function<bool(const FinalizedPayload& fp, std::string_view signer)> handleFinalized;
  // ORGANIZED: a committed payload gossiped by `id`'s channel.
  std::function<void(const std::shared_ptr<blockchain::Payload>& p, std::string_view id)>
      orgReceive;
  // DDSIG: an organizer's signature and when it arrived (taken before decoding).
  std::function<void(const OrganizerSig& sig, brova::Time arrival)> handleDDSig;
  // DDHELLO: the hello's data as it came.
  std::function<void(ByteView data)> handleDDHello;
  // CELLBLOCK: the raw envelope with its sender.
  std::function<void(ByteView raw, std::string_view ip, std::string_view id,
                     const UDPMessage& m)>
      handleCellBlock;
  // TX, REGISTER, REGISTER_STAGED, UPDATE_STAGED: the envelope (reached only on
  // worker-queue members, except REGISTER).
  std::function<void(const UDPMessage& m)> handleTX;
  std::function<void(const UDPMessage& m, std::string_view ip)> handleRegisterMsg;
  std::function<void(const UDPMessage& m, std::string_view ip)> handleRegisterStaged;
  std::function<void(const UDPMessage& m, std::string_view ip)> handleUpdateStaged;
  // A new clock block: first passed down this node's route and to the centre sessions,
  // then, on a full server, given to the round engine (repeat = false).
  std::function<void(const ClockBlockPtr& cb, std::string_view ip, std::string_view id)>
      passDownCB;
  std::function<brova::Error(const ClockBlockPtr& cb, bool repeat, std::string_view ip,
                             std::string_view id)>
      handleCB;
  // A "TO" relay frame as it arrived.
  std::function<void(ByteView datagram, const Endpoint& from)> takeToFrame;
  // The first-seen records of clock-block copies: a decoded copy, a duplicate.
  std::function<void(const ClockBlockPtr& cb, std::string_view ip, std::string_view id,
                     const common::Hash& key)>
      aubiFirst;
  std::function<void(std::string_view ip, std::string_view id, const common::Hash& key)>
      aubiDup;
  // Connector messages: an OCCB (on full servers) and an OCHDR (on clients), as data.
  std::function<void(ByteView data, std::string_view ip, std::string_view id)> takeOCCB;
  std::function<void(ByteView data)> takeOCHdr;
  // REFUSED: the report's data with its sender (id: a session's proven DID, else empty).
  std::function<void(ByteView data, std::string_view ip, std::string_view id)> handleRefused;
  // The lower-chain watch: every envelope admitted or found dead for the first time.
  std::function<void(const UDPMessage& m)> noteLowerWQ;
  // The sightings of SIGNED (signer, whether taken) and ORGANIZED (organizer, taken true).
  std::function<void(uint32_t h, std::string_view signer, bool taken,
                     const common::Hash& payloadHash)>
      signedN;
  std::function<void(uint32_t h, std::string_view organizer, bool taken,
                     const common::Hash& envelopeHash)>
      committedN;
  // The lap relay: a SIGNED taken by the round engine, with its envelope ID and the record
  // handleFinalized was given, and this node's own consensus message (which the relay sends).
  std::function<void(ByteView raw, const common::Hash& key,
                     std::shared_ptr<const FinalizedPayload> fp, std::string_view signer,
                     const UDPMessage& m, std::string_view ip, std::string_view id)>
      lapOffer;
  std::function<void(ByteView raw, std::string_view self, const UDPMessage& m)> lapOwn;
};

}  // namespace service::net
