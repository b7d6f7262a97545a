/*
 * Answers one named call by filling resp with an output or an error, labelled with the height and
 * hash of the tip it belongs to. serveCall checks the name and input, then picks a path.
 * VerifyFinalized and the whole handlers run between two readings of the tip, and their result is
 * dropped if it changed; the other calls run inside AtTip, which holds the tip still.
 */
#include "service/colq/call_server.h"

#include <algorithm>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/base/json.h"
#include "service/colq/call_whitelist.h"
#include "service/colq/colq_layer.h"
#include "service/net/consensus_records.h"
#include "service/payload/packing.h"
#include "service/payload/tx_intake.h"
#include "service/peers/centre_rows.h"
#include "service/round/verification.h"

namespace service {

namespace {

void Label(colqMsg& resp, const blockchain::BlockPtr& tip) {
  resp.tiph = tip->Head().Height;
  const common::Hash h = blockchain::BlockHash(tip->Head());
  resp.tip.assign(h.begin(), h.end());
}

// Compares hashes, so another block at the same height counts as a change. A missing block matches
// nothing, not even another missing one; Label may therefore dereference the tip after this check.
bool SameTip(const blockchain::BlockPtr& a, const blockchain::BlockPtr& b) {
  return a && b && blockchain::BlockHash(a->Head()) == blockchain::BlockHash(b->Head());
}

// Keeps resp.err from staying empty when an error has no message, which would look like no error.
std::string ErrText(const brova::Error& err) {
  return err.Message().empty() ? "invalid" : err.Message();
}

brova::Result<std::string> VerifyPayload(ColqLayer& s, std::string_view in) {
  brova::Result<verifyPayloadIn> v = brova::json::Decode<verifyPayloadIn>(in);
  if (!v || !v->P) return brova::Fail(brova::Error::New("bad input"));
  if (brova::Error err = verifyPayloadLocal(s, *v->P)) return brova::Fail(err);
  // The transaction check needs a height and an empty Replay; with H at 0 or a Replay present, the
  // local check alone decides.
  if (v->H != 0 && v->P->Replay.empty()) {
    if (brova::Error err = payloadTXs(s, *v->P, v->H)) return brova::Fail(err);
  }
  return std::string("true");
}

brova::Result<std::string> PackCore(ColqLayer& s, std::string_view in) {
  brova::Result<packIn> p = brova::json::Decode<packIn>(in);
  if (!p) return brova::Fail(p.error());
  return brova::json::Encode(packCore(s, *p));
}

}  // namespace

// The handlers hold s by reference, so they must not outlive it. Any other name gives an empty
// function, which tests false and sends serveCall on to the AtTip path.
WholeHandler wholeServe(ColqLayer& s, std::string_view fn) {
  if (fn == "VerifyPayload") return [&s](std::string_view in) { return VerifyPayload(s, in); };
  if (fn == "PackCore") return [&s](std::string_view in) { return PackCore(s, in); };
  return {};
}

void serveCall(ColqLayer& s, colqMsg& resp, const colqMsg& req) {
  const std::string_view in = req.in.text();
  // Refusals here and at the input check return before a tip is read, so they carry no label.
  if (!callAllowed(req.fn)) {
    resp.err = kCallUnknown;
    return;
  }
  if (!callInputOK(req.fn, in)) {
    resp.err = kCallBadInput;
    return;
  }
  if (req.fn == "VerifyFinalized") {
    serveVerifyFinalized(s, resp, req);
    return;
  }
  if (const WholeHandler whole = wholeServe(s, req.fn)) {
    serveWhole(s, resp, whole, req);
    return;
  }
  // Appends wait while the function runs: its answer and its label agree.
  blockchain::AtTip(*s.chain, [&](const blockchain::BlockPtr& tip) {
    // Labelled before the call runs, so an error carries the tip as well. Without a tip the answer
    // goes out unlabelled and CentersOf scans with height 0.
    if (tip) Label(resp, tip);
    brova::Result<std::string> out;
    if (req.fn == "CentersOf") {
      brova::Result<std::string> me = brova::json::Decode<std::string>(in);
      if (!me) {
        resp.err = kCallBadInput;
        return;
      }
      out = brova::json::Encode(centersOfScan(*me, tip ? tip->Head().Height : 0));
    } else {
      out = blockchain::Call(*s.chain, req.fn, in);
    }
    if (!out) {
      resp.err = ErrText(out.error());
    } else {
      resp.out = brova::json::RawJSON(std::move(*out));
    }
  });
}

void serveVerifyFinalized(ColqLayer& s, colqMsg& resp, const colqMsg& req) {
  brova::Result<FinalizedPayload> fp = brova::json::Decode<FinalizedPayload>(req.in.text());
  if (!fp || !fp->Payload) {
    resp.err = kCallBadInput;
    return;
  }
  const blockchain::BlockPtr t0 = s.Latest();
  const brova::Error err = verifyFinalized(s, *fp);
  const blockchain::BlockPtr t1 = s.Latest();
  // On a changed or missing tip, resp gets no output, error or label from here.
  if (!SameTip(t0, t1)) return;
  Label(resp, t0);
  if (err) {
    resp.err = ErrText(err);
  } else {
    resp.out = brova::json::RawJSON(std::string("true"));
  }
}

std::vector<std::string> centersOfScan(const std::string& me, uint32_t tip) {
  std::vector<std::string> out;
  // A row that lists `me` holds it verbatim in its JSON unless the encoder escapes one of its
  // characters, which it never does for letters and digits: the other rows go undecoded.
  const bool plain = !me.empty() && std::all_of(me.begin(), me.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  (void)blockchain::pkRangeHolding(0, tip, plain ? std::string_view(me) : std::string_view(),
                                   [&](const blockchain::Node& row, uint32_t) {
    // The text filter merely narrows the rows; listedAt decides, since the text of me could stand
    // elsewhere in a row. A row of me itself is left out.
    if (row.ID != me && listedAt(row, me).ok) out.push_back(row.ID);
    return brova::Error{};
  });
  // unique drops adjacent repeats alone, so the sort must come first: b, a, b becomes a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void serveWhole(ColqLayer& s, colqMsg& resp, const WholeHandler& handler, const colqMsg& req) {
  const blockchain::BlockPtr t0 = s.Latest();
  brova::Result<std::string> out = handler(req.in.text());
  const blockchain::BlockPtr t1 = s.Latest();
  if (!SameTip(t0, t1)) return;
  Label(resp, t0);
  if (!out) {
    resp.err = ErrText(out.error());
  } else if (out->empty()) {
    // Empty text is not valid JSON, so it is reported as an error instead of being passed on as
    // raw output.
    resp.err = kCallBadOutput;
  } else {
    resp.out = brova::json::RawJSON(std::move(*out));
  }
}

}  // namespace service
