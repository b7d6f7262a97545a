// The column query: one request of type "colq" on a session to a connector, answered on the
// same session by one "colq_resp" that repeats the request's nonce and op. The same record is
// request and answer; every key but "type", "nonce" and "op" is left out when empty.
//
// Records only: no state, safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"

namespace service {

struct colqMsg {
  std::string type;
  std::string nonce;
  std::string op;
  // "block": the wanted height; "gen": the height counted back from.
  uint32_t height = 0;
  // "gen": the heights looked back; "relfile": the byte offset.
  uint32_t n = 0;
  // "stamps": the heights whose stamps are wanted.
  std::vector<uint32_t> hs;
  // "gen" the DID counted, "own" the owner, "relfile" the file; a "tip" answer: the server.
  std::string id;
  // "call": the function and its input; the answer's output, tip height and tip hash.
  std::string fn;
  brova::json::RawJSON in;
  brova::json::RawJSON out;
  uint32_t tiph = 0;
  brova::Bytes tip;
  // A block and a node row in the framework's encoding.
  brova::Bytes blk;
  brova::Bytes nd;
  std::optional<blockchain::PRQuery> pr;
  brova::json::RawJSON ans;
  std::string err;
  // "own": the owner's command, its time (Unix nanoseconds) and signature.
  std::string cmd;
  int64_t at = 0;
  brova::Bytes sig;

  BROVA_RECORD(colqMsg, "service.colqMsg",
               BROVA_FIELD(type, "type"),
               BROVA_FIELD(nonce, "nonce"),
               BROVA_FIELD(op, "op"),
               BROVA_FIELD(height, "height", brova::kOmitEmpty),
               BROVA_FIELD(n, "n", brova::kOmitEmpty),
               BROVA_FIELD(hs, "hs", brova::kOmitEmpty),
               BROVA_FIELD(id, "id", brova::kOmitEmpty),
               BROVA_FIELD(fn, "fn", brova::kOmitEmpty),
               BROVA_FIELD(in, "in", brova::kOmitEmpty),
               BROVA_FIELD(out, "out", brova::kOmitEmpty),
               BROVA_FIELD(tiph, "tiph", brova::kOmitEmpty),
               BROVA_FIELD(tip, "tip", brova::kOmitEmpty),
               BROVA_FIELD(blk, "blk", brova::kOmitEmpty),
               BROVA_FIELD(nd, "nd", brova::kOmitEmpty),
               BROVA_FIELD(pr, "pr", brova::kOmitEmpty),
               BROVA_FIELD(ans, "ans", brova::kOmitEmpty),
               BROVA_FIELD(err, "err", brova::kOmitEmpty),
               BROVA_FIELD(cmd, "cmd", brova::kOmitEmpty),
               BROVA_FIELD(at, "at", brova::kOmitEmpty),
               BROVA_FIELD(sig, "sig", brova::kOmitEmpty));
};

// The answer of op "gen": a DID's generation statistics over a window of heights.
struct genAns {
  uint32_t Window = 0;
  int64_t Signed = 0;
  int64_t Passive = 0;
  uint32_t LastH = 0;
  std::vector<std::string> List;

  BROVA_RECORD(genAns, "service.genAns",
               BROVA_FIELD(Window, "Window"),
               BROVA_FIELD(Signed, "Signed"),
               BROVA_FIELD(Passive, "Passive"),
               BROVA_FIELD(LastH, "LastH"),
               BROVA_FIELD(List, "List"));
};

}  // namespace service
