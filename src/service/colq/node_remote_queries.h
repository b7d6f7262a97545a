// NodeRemoteQueries: the remote queries the service gives itself when its Options name none.
// The column-query targets are this node's own (colq_client.h), so the seed refresh of the
// peers layer learns the connectors' seed hosts; a client's named calls and remote checks go
// to its connectors (remote_calls.h), and op "call" is served from this node's chain
// (call_server.h). Everything not built yet answers as NoRemoteQueries does.
//
// Thread safety: every member may be called from any task at once; the remote calls guard
// their own state. The service owns it and outlives it.
#pragma once

#include <memory>
#include <vector>

#include "service/colq/colq_layer.h"
#include "service/colq/remote_calls.h"
#include "service/core/remote_queries.h"

namespace service {

class NodeRemoteQueries : public NoRemoteQueries {
 public:
  // peers: whom the remote calls ask; the column-query client's targets when null.
  explicit NodeRemoteQueries(ColqLayer& s, std::shared_ptr<CallPeers> peers = nullptr)
      : calls(s, std::move(peers)), s_(s) {}
  std::vector<ColqTarget> colqTargets() override;

  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override;
  brova::Result<std::string> wholeAtOC(std::string_view fn, std::string_view in) override;
  brova::Error verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h) override;
  brova::Error verifyFinalizedAtOC(const FinalizedPayload& sp) override;
  void serveCall(colqMsg& resp, const BlockPtr& tip, const colqMsg& req) override;

  RemoteCalls calls;

 private:
  ColqLayer& s_;
};

}  // namespace service
