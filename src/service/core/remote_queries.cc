#include "service/core/remote_queries.h"

#include "service/core/not_built.h"

namespace service {

brova::Result<std::string> NoRemoteQueries::callRemote(std::string_view function,
                                                       std::string_view) {
  return brova::Fail(brova::Errorf(
      "%s: a client reads the chain through its connectors, and this program does not reach "
      "them yet",
      function));
}

brova::Result<std::string> NoRemoteQueries::wholeAtOC(std::string_view, std::string_view) {
  return brova::Fail(NotBuilt("wholeAtOC"));
}

brova::Error NoRemoteQueries::verifyPayloadAtOC(const blockchain::Payload&, uint32_t) {
  return NotBuilt("verifyPayloadAtOC");
}

brova::Error NoRemoteQueries::verifyFinalizedAtOC(const FinalizedPayload&) {
  return NotBuilt("verifyFinalizedAtOC");
}

}  // namespace service
