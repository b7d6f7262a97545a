// RemoteQueries: what the node service asks of the chain-sync features this program does not
// carry yet: cross-checked remote calls of a client through its connectors, its payroll
// questions and block stamps, whole-payload calls, connector-signed clock blocks and headers,
// the client's header tables, and the column-query ops other features answer (owner commands,
// release files, named calls). The features call it through ServiceCore::remote; a client's
// chain handle reaches it for its named calls and payroll questions (blockchain::RemoteChain).
//
// Until they land, the default object (NoRemoteQueries) answers as a node that reaches no
// connector: a read fails naming the call, nothing is fetched or noted, and a column-query op
// it stands for is answered "unknown op".
//
// Thread safety: members are called from any task, several at once, and the reads with the
// chain's read locks held (RemoteChain's contract); an implementation guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/colq_msg.h"
#include "service/core/forward.h"

namespace service {

// A server a column query asks: its node ID and address.
struct ColqTarget {
  std::string id;
  std::string addr;
};

// The answer to a column-query op nobody serves.
inline constexpr const char* kUnknownOp = "unknown op";

class RemoteQueries {
 public:
  using BlockPtr = blockchain::BlockPtr;
  virtual ~RemoteQueries() = default;

  // ---- A client's reads of the chain through its connectors ----

  virtual brova::Result<std::string> callRemote(std::string_view function,
                                                std::string_view input) = 0;
  // A whole-payload call at the connectors of a node without chain database (fn with its
  // JSON input); the agreed JSON output, "" for none.
  virtual brova::Result<std::string> wholeAtOC(std::string_view fn, std::string_view in) = 0;
  virtual brova::Error verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h) = 0;
  // The connectors' check of a signed payload, for a node without chain database.
  virtual brova::Error verifyFinalizedAtOC(const FinalizedPayload& sp) = 0;
  // The servers a column query asks, in order.
  virtual std::vector<ColqTarget> colqTargets() = 0;
  // A payroll question of the ledger (the chain's FetchPR): the connector's raw answer; none
  // when nobody answered.
  virtual std::optional<std::string> fetchPR(const blockchain::PRQuery& q) = 0;
  // The header stamps of the blocks at hs, one per height in order; none unless a connector
  // gave them all.
  virtual std::optional<std::vector<int64_t>> stampsRemote(const std::vector<uint32_t>& hs) = 0;

  // ---- Connectors and their clients ----

  virtual void headerToClients(const BlockPtr& b) = 0;
  virtual void clientHeight(const blockchain::BlockHeader& header) = 0;
  // OCCB (on full servers) and OCHDR (on clients), as data.
  virtual void takeOCCB(brova::ByteView data, std::string_view senderIP,
                        const std::string& senderDID) = 0;
  virtual void takeOCHdr(brova::ByteView data) = 0;
  // The connector-signed copy of a clock block for a client centre; none when not built.
  virtual std::optional<brova::Bytes> occbRaw(const blockchain::ClockBlock& cb,
                                              brova::ByteView raw,
                                              const std::string& centre) = 0;

  // ---- Column-query ops served by other features: each fills the answer `resp` ----

  // "own": an owner's signed command; served whatever the chain state.
  virtual void serveOwn(colqMsg& resp, const colqMsg& req) = 0;
  // "rellist" and "relfile": the release files; served whatever the chain state.
  virtual void serveRelFile(colqMsg& resp, const colqMsg& req) = 0;
  // "call": a whitelisted chain function, answered at the tip `tip`.
  virtual void serveCall(colqMsg& resp, const BlockPtr& tip, const colqMsg& req) = 0;
};

// The default object: a node that reaches no connector. Tests derive from it to watch a
// few members.
class NoRemoteQueries : public RemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view function, std::string_view) override;
  brova::Result<std::string> wholeAtOC(std::string_view, std::string_view) override;
  brova::Error verifyPayloadAtOC(const blockchain::Payload&, uint32_t) override;
  brova::Error verifyFinalizedAtOC(const FinalizedPayload&) override;
  std::vector<ColqTarget> colqTargets() override { return {}; }
  std::optional<std::string> fetchPR(const blockchain::PRQuery&) override { return std::nullopt; }
  std::optional<std::vector<int64_t>> stampsRemote(const std::vector<uint32_t>&) override {
    return std::nullopt;
  }
  void headerToClients(const BlockPtr&) override {}
  void clientHeight(const blockchain::BlockHeader&) override {}
  void takeOCCB(brova::ByteView, std::string_view, const std::string&) override {}
  void takeOCHdr(brova::ByteView) override {}
  std::optional<brova::Bytes> occbRaw(const blockchain::ClockBlock&, brova::ByteView,
                                      const std::string&) override {
    return std::nullopt;
  }
  void serveOwn(colqMsg& resp, const colqMsg&) override { resp.err = kUnknownOp; }
  void serveRelFile(colqMsg& resp, const colqMsg&) override { resp.err = kUnknownOp; }
  void serveCall(colqMsg& resp, const BlockPtr&, const colqMsg&) override {
    resp.err = kUnknownOp;
  }
};

}  // namespace service
