// The observed address: how a connector sees this node. A probe opens a session of its own to
// the connector's sync port and sends a "whoami" frame with a fresh nonce; the connector
// answers with the session's remote address as it sees it, its own end and its clock. The
// probe serves the address checks; observedAddr runs one round of probes over the own column
// for the client request "myip"; answerWhoami is the connector's side.
//
// Thread safety: Whoami's members are guarded by its own locks (whoamiMu serialises whole
// probe rounds, whoamiWaitMu guards the waiter table and is held only for a lookup). The
// functions may be called from any task; a probe round waits for its probes before it returns.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/fields.h"
#include "service/core/forward.h"

namespace service {

// The "whoami" frame, both ways; the answer fills the three last keys.
struct whoamiMsg {
  std::string Type;
  std::string Nonce;
  std::string Observed;
  std::string ConnectorEnd;
  int64_t AnsweredAtMs = 0;

  BROVA_RECORD(whoamiMsg, "service.whoamiMsg",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Nonce, "nonce"),
               BROVA_FIELD(Observed, "observed", brova::kOmitEmpty),
               BROVA_FIELD(ConnectorEnd, "connector_end", brova::kOmitEmpty),
               BROVA_FIELD(AnsweredAtMs, "answered_at_ms", brova::kOmitEmpty));
};
using WhoamiAnswer = whoamiMsg;

// Frames handed to one waiting probe; offer never blocks and drops a frame when one waits.
class WhoamiInbox {
 public:
  bool offer(brova::Bytes frame);
  bool take(brova::Bytes& out);

 private:
  std::mutex mu_;
  std::deque<brova::Bytes> q_;  // guarded by mu_, at most one frame
};

struct WhoamiWaiter {
  std::string from;  // the peer the answer must come from
  std::shared_ptr<WhoamiInbox> ch;
};

struct Whoami {
  std::mutex whoamiMu;  // one round of probes at a time
  std::mutex whoamiWaitMu;
  std::map<std::string, WhoamiWaiter> whoamiWait;  // guarded by whoamiWaitMu: nonce -> waiter
};

// One probe's result.
struct probeResult {
  std::string observed;
  std::string localEnd;
  std::string age;  // "one-shot": the probe used a session of its own
  brova::Duration rtt{};
  brova::Time sentAt{};
  brova::Time recvAt{};
  std::string req;
  std::string resp;
};

// Probes the connector `id` at dial address `addr` (its sync port): "session: %v", "answered
// as %s, not %s" (then no frame is sent), "send: %v", "no answer within 3s (connector on an
// older build?)", "answer not ours: %v".
brova::Result<probeResult> probeConnector(PeersLayer& s, const std::string& id,
                                          std::string_view addr);
// The answer to our probe with this nonce: "answer not ours: %v" with the decoding error, or
// a nil one when the frame carries another nonce.
brova::Result<whoamiMsg> whoamiAnswerOf(std::string_view text, std::string_view nonce);
// The answer to "myip": "registered|<own address>", then one "ok|…" or "fail|…" line per
// connector of the own row, in column order.
brova::Result<std::string> observedAddr(PeersLayer& s);
// The connector's answer to a "whoami" frame on an inbound session; a malformed frame is
// logged and not answered. The error is the send's.
brova::Error answerWhoami(PeersLayer& s, const SessionPtr& sess, brova::ByteView frame);
// A "whoami" frame read on a column session from `from`: to its waiting probe, if any.
void deliverWhoami(PeersLayer& s, brova::ByteView frame, const std::string& from);
// A time of day in UTC as "hh:mm:ss.mmm".
std::string clockText(brova::Time t);

}  // namespace service
