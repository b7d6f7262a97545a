// NodeRemoteQueries: the remote queries the service gives itself when its Options name none.
// The column-query targets are this node's own (colq_client.h), so the seed refresh of the
// peers layer learns the connectors' seed hosts; a client's named calls and remote checks go
// to its connectors (remote_calls.h), and op "call" is served from this node's chain
// (call_server.h). Headers go to client centres and a client's tip follows them
// (client_headers.h); clock blocks forwarded to full-server centres are co-signed
// (occb.h). Everything not built yet answers as NoRemoteQueries does.
//
// Thread safety: every member may be called from any task at once; the remote calls guard
// their own state. The service owns it and outlives it.
#pragma once

#include <memory>
#include <vector>

#include "service/colq/client_headers.h"
#include "service/colq/colq_layer.h"
#include "service/colq/occb.h"
#include "service/colq/remote_calls.h"
#include "service/core/remote_queries.h"

namespace service {

class NodeRemoteQueries : public NoRemoteQueries {
 public:
  // peers: whom the remote calls ask; the column-query client's targets when null.
  explicit NodeRemoteQueries(ColqLayer& s, std::shared_ptr<CallPeers> peers = nullptr);
  std::vector<ColqTarget> colqTargets() override;
  std::optional<std::string> fetchPR(const blockchain::PRQuery& q) override;
  std::optional<std::vector<int64_t>> stampsRemote(const std::vector<uint32_t>& hs) override;

  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override;
  brova::Result<std::string> wholeAtOC(std::string_view fn, std::string_view in) override;
  brova::Error verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h) override;
  brova::Error verifyFinalizedAtOC(const FinalizedPayload& sp) override;
  void serveCall(colqMsg& resp, const BlockPtr& tip, const colqMsg& req) override;

  void headerToClients(const BlockPtr& b) override { headers.headerToClients(b); }
  void clientHeight(const blockchain::BlockHeader& header) override {
    headers.clientHeight(header);
  }
  void takeOCHdr(brova::ByteView data) override { headers.takeOCHdr(data); }
  void takeOCCB(brova::ByteView data, std::string_view senderIP,
                const std::string& senderDID) override {
    cbs.takeOCCB(data, senderIP, senderDID);
  }
  std::optional<brova::Bytes> occbRaw(const blockchain::ClockBlock& cb, brova::ByteView raw,
                                      const std::string& centre) override {
    return cbs.occbRaw(cb, raw, centre);
  }

  RemoteCalls calls;
  ClientHeaders headers;
  ConnectorCBs cbs;

 private:
  ColqLayer& s_;
};

}  // namespace service
