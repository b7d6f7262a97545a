// The connector's side of the column query: every "colq" frame a session brings is answered
// on that session, in arrival order, from this node's chain at that moment and the features
// that serve the other ops. Refusals are answers; only a failed write ends the session.
// Served while the node syncs.
//
// Thread safety: no state of its own; each session's task calls it for its own frames.
#pragma once

#include <cstddef>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/colq_msg.h"
#include "service/core/forward.h"

namespace service {

// "stamps" fills at most this many positions of its answer.
inline constexpr size_t kStampsFilled = 1000;

// The answer to a decoded request.
colqMsg answerColq(ColqLayer& s, const colqMsg& req);
// Handles one "colq" frame: an undecodable one is dropped (no answer, no error); otherwise
// the result of sending the answer.
brova::Error serveColq(ColqLayer& s, const SessionPtr& sess, brova::ByteView frame);

}  // namespace service
