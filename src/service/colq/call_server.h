// The connector's side of op "call": a whitelisted chain function run for a client and
// answered with its output or error text, labelled with the tip it ran at (height "tiph",
// block hash "tip"). Ordinary functions run while appends wait, so the label is exactly
// their tip; the verification and whole-payload calls run without holding appends up and
// go unlabelled when the tip moved while they ran.
//
// Thread safety: no state of its own; each session's task calls it for its own frames, and
// sessions run in parallel.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "service/core/colq_msg.h"
#include "service/core/forward.h"

namespace service {

// Fills `resp` for the request `req` (op "call"); on a full server that holds a chain.
void serveCall(ColqLayer& s, colqMsg& resp, const colqMsg& req);
// "VerifyFinalized".
void serveVerifyFinalized(ColqLayer& s, colqMsg& resp, const colqMsg& req);
// The DIDs whose latest rows list `me` as a connector, ascending, without `me`.
std::vector<std::string> centersOfScan(const std::string& me, uint32_t tip);

// A whole-payload call's handler: the raw JSON input, the JSON output or an error.
using WholeHandler = std::function<brova::Result<std::string>(std::string_view in)>;
// The handler of "VerifyPayload" or "PackCore"; none for any other name.
WholeHandler wholeServe(ColqLayer& s, std::string_view fn);
// Runs the handler on the request's input between two readings of the tip.
void serveWhole(ColqLayer& s, colqMsg& resp, const WholeHandler& handler, const colqMsg& req);

}  // namespace service
