// The session messages read by the node's session loop and the relay frames of unicast: the
// bare "type" of a session message, the "envelope" message that carries one UDP envelope
// over a session, the "TO" datagram that asks a connector to pass an envelope down to one of
// its clients, and the direct alarm. Envelopes ride as raw JSON, copied byte for byte, so
// that a relayed envelope keeps its identity.
//
// Thread safety: values and pure functions; any task may call them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"

namespace service::net {

// The bare {"type"} of a session message, decoded to dispatch it.
struct syncEnvelope {
  std::string Type;

  BROVA_RECORD(syncEnvelope, "service.syncEnvelope", BROVA_FIELD(Type, "type"));
};

// {"type": "envelope", "env", "to"}: "to" names the DID the envelope is finally meant for,
// omitted when that is the session's peer.
struct sessionEnvelope {
  std::string Type;
  brova::json::RawJSON Env;
  std::string To;

  BROVA_RECORD(sessionEnvelope, "service.sessionEnvelope",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Env, "env"),
               BROVA_FIELD(To, "to", brova::kOmitEmpty));
};

// {"type": "TO", "to", "env"}: a datagram to a connector, for its client `to`.
struct toFrame {
  std::string Type;
  std::string To;
  brova::json::RawJSON Env;

  BROVA_RECORD(toFrame, "service.toFrame",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(To, "to"),
               BROVA_FIELD(Env, "env"));
};

// {"type": "alarm", "cb"}: a clock block sent straight to this node.
struct alarmMsg {
  std::string Type;
  std::shared_ptr<blockchain::ClockBlock> CB;

  BROVA_RECORD(alarmMsg, "service.alarmMsg", BROVA_FIELD(Type, "type"), BROVA_FIELD(CB, "cb"));
};

inline constexpr std::string_view kEnvelopeMsg = "envelope";

// The "type" of a session message; "unmarshal envelope: %w" when the frame is not a JSON
// object whose "type" is a text.
brova::Result<std::string> sessionMsgType(brova::ByteView frame);

// The frame of a session envelope ("to" left out when empty); fails when env is not one
// JSON value, which could not be embedded.
brova::Result<brova::Bytes> encodeSessionEnvelope(std::string_view type, brova::ByteView env,
                                                  std::string_view to);
brova::Result<sessionEnvelope> decodeSessionEnvelope(brova::ByteView frame);

// The datagram of a "TO" frame; fails as encodeSessionEnvelope does.
brova::Result<brova::Bytes> encodeToFrame(std::string_view to, brova::ByteView env);
// A "TO" frame as it arrived; none when it does not decode or lacks "to" or "env".
std::optional<toFrame> decodeToFrame(brova::ByteView datagram);

}  // namespace service::net
