/*
 * Turns one column request into one answer: serveColq decodes the frame, answerColq picks a branch
 * by op, and the helpers or the remote queries fill the reply. A refusal travels in the answer's
 * err field, so the asker need not wait for a timeout to learn of it. The tip is read once per
 * request, and the block, gen and stamps branches measure heights against that one tip.
 */
#include "service/colq/colq_server.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/store/block_read.h"
#include "brova/base/json.h"
#include "service/colq/colq_layer.h"
#include "service/colq/gen_count.h"
#include "service/peers/sessions.h"

namespace service {

namespace {

std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void answerBlock(ColqLayer& s, const blockchain::BlockPtr& tip, const colqMsg& req,
                 colqMsg& resp) {
  if (req.height > tip->Head().Height) {
    resp.err = "not that high";
    return;
  }
  const blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, req.height);
  if (!b) {
    resp.err = "not readable";
    return;
  }
  resp.blk = blockchain::BlockToBytes(b.get());
}

void answerGen(ColqLayer& s, const blockchain::BlockPtr& tip, const colqMsg& req,
               colqMsg& resp) {
  api::AdvertReply reply;
  // Clamped to the tip: a request for height 500 at tip 400 counts up to 400. Height 0 makes
  // countGenerated return at once, so the answer carries its defaults.
  reply.ChainH = std::min(req.height, tip->Head().Height);
  countGenerated(s, req.id, req.n, reply);
  const genAns ans{.Window = reply.GenWindow,
                   .Signed = reply.GenSigned,
                   .Passive = reply.GenPassive,
                   .LastH = reply.GenLastH,
                   .List = std::move(reply.GenList)};
  resp.ans = brova::json::RawJSON(brova::json::Encode(ans));
}

void answerStamps(ColqLayer& s, const blockchain::BlockPtr& tip, const colqMsg& req,
                  colqMsg& resp) {
  // The answer has one entry per requested height, because the asker rejects any other length.
  // Heights above the tip, unreadable blocks and positions past kStampsFilled stay 0: of 1200
  // heights, the last 200 are 0.
  std::vector<int64_t> stamps(req.hs.size(), 0);
  const uint32_t top = tip->Head().Height;
  const size_t filled = std::min(req.hs.size(), kStampsFilled);
  for (size_t i = 0; i < filled; ++i) {
    if (req.hs[i] > top) continue;
    if (const blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, req.hs[i])) {
      stamps[i] = b->Head().Timestamp;
    }
  }
  resp.ans = brova::json::RawJSON(brova::json::Encode(stamps));
}

}  // namespace

colqMsg answerColq(ColqLayer& s, const colqMsg& req) {
  colqMsg resp;
  resp.type = "colq_resp";
  // The asker matches the answer to its request by this nonce, so refusals carry it too.
  resp.nonce = req.nonce;
  resp.op = req.op;
  const std::string& op = req.op;
  const blockchain::BlockPtr tip = s.Latest();
  if (!s.IsFullServer() && (op == "block" || op == "call" || op == "tip")) {
    resp.err = "not a full server";
    return resp;
  }
  // These ops come before the tip check, so they are served even while there is no chain yet.
  if (op == "own") {
    s.remote->serveOwn(resp, req);
    return resp;
  }
  if (op == "rellist" || op == "relfile") {
    s.remote->serveRelFile(resp, req);
    return resp;
  }
  if (!tip) {
    resp.err = "no chain yet";
    return resp;
  }
  if (op == "block") {
    answerBlock(s, tip, req, resp);
  } else if (op == "pr" && req.pr) {
    brova::Result<std::string> ans = s.prServer().ServePR(*req.pr);
    if (ans) {
      resp.ans = brova::json::RawJSON(*ans);
    } else {
      resp.err = ans.error().Message();
    }
  } else if (op == "gen") {
    answerGen(s, tip, req, resp);
  } else if (op == "call") {
    s.remote->serveCall(resp, tip, req);
  } else if (op == "tip") {
    resp.blk = blockchain::BlockToBytes(tip.get());
    resp.id = s.NodeID();
  } else if (op == "stamps") {
    answerStamps(s, tip, req, resp);
  } else {
    // A "pr" request without a query also ends here, since its branch needs both.
    resp.err = kUnknownOp;
  }
  return resp;
}

brova::Error serveColq(ColqLayer& s, const SessionPtr& sess, brova::ByteView frame) {
  brova::Result<colqMsg> req = brova::json::Decode<colqMsg>(Text(frame));
  if (!req) return {};
  return sendMsg(*sess, answerColq(s, *req));
}

}  // namespace service
