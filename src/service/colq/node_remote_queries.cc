/*
 * Forwards the service's remote queries to the parts that do the work: target choice, payroll and
 * stamp reads to the column-query client, named calls and payload checks to the calls member, and
 * op "call" to the call server.
 */
#include "service/colq/node_remote_queries.h"

#include "service/colq/call_server.h"
#include "service/colq/colq_client.h"
#include "service/base/helpers.h"

namespace service {

// The members get the parameter s, not s_, because s_ is declared after them and is not yet bound
// when they are built.
NodeRemoteQueries::NodeRemoteQueries(ColqLayer& s, std::shared_ptr<CallPeers> peers)
    : calls(s, std::move(peers)), headers(s, nodeDataDir()), cbs(s), s_(s) {}

// The service:: prefix is needed: inside the class the bare name finds this member, which hides
// the free function.
std::vector<ColqTarget> NodeRemoteQueries::colqTargets() { return service::colqTargets(s_); }

std::optional<std::string> NodeRemoteQueries::fetchPR(const blockchain::PRQuery& q) {
  return service::fetchPR(s_, q);
}

std::optional<std::vector<int64_t>> NodeRemoteQueries::stampsRemote(
    const std::vector<uint32_t>& hs) {
  return service::stampsRemote(s_, hs);
}

brova::Result<std::string> NodeRemoteQueries::callRemote(std::string_view function,
                                                         std::string_view input) {
  return calls.callRemote(function, input);
}

brova::Result<std::string> NodeRemoteQueries::wholeAtOC(std::string_view fn,
                                                        std::string_view in) {
  return calls.wholeAtOC(fn, in);
}

brova::Error NodeRemoteQueries::verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h) {
  return calls.verifyPayloadAtOC(p, h);
}

brova::Error NodeRemoteQueries::verifyFinalizedAtOC(const FinalizedPayload& sp) {
  return calls.verifyFinalizedAtOC(sp);
}

void NodeRemoteQueries::serveCall(colqMsg& resp, const BlockPtr&, const colqMsg& req) {
  service::serveCall(s_, resp, req);
}

}  // namespace service
