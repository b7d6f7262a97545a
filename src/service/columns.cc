/*
 * Gives fixed answers for the column operations; none of them reads the service or the heights
 * passed in. Stamping and the agentic fill return the column unchanged, the lookups find nothing,
 * the group check passes, and the oracle check and the draw answer errors.
 */
#include "service/columns.h"

#include "service/service.h"

// Placeholder bodies: replaced by the column entries.
namespace service {

std::optional<uint32_t> colEntryHeight(std::string_view) { return std::nullopt; }
// Every ID is empty, but the length matches the column, so an index into one stays valid in the
// other.
std::vector<std::string> colIDs(const std::vector<std::string>& column) {
  return std::vector<std::string>(column.size());
}
uint32_t fullColumnLimit(Service&, uint32_t) { return 8; }
std::vector<std::string> stampColumn(Service&, bool, const blockchain::Node*,
                                     const std::vector<std::string>& column, uint32_t, uint32_t) {
  return column;
}
brova::Error regGroupCheck(Service&, const blockchain::Payload&, uint32_t) { return {}; }
std::pair<std::vector<std::string>, bool> regFill(const blockchain::Node*,
                                                  const std::vector<std::string>&, int) {
  // An empty list and false.
  return {};
}
std::vector<std::string> agenticFill(const std::vector<std::string>& column, int,
                                     const std::vector<std::string>&) {
  return column;
}
std::vector<std::string> idleFullServers(Service&, const std::set<std::string>&,
                                         const std::string&) {
  return {};
}
brova::Error connectorsByOracle(Service&, const blockchain::Node*, const blockchain::Node&,
                                uint32_t) {
  return brova::Error::New("connector changes are not admitted yet");
}
brova::Result<blockchain::Node> drawConnector(Service&, const std::string&,
                                              const std::vector<std::string>&, uint32_t) {
  return brova::Fail(brova::Error::New("drawConnector: not built yet"));
}
std::vector<Connector> connectorsOf(Service&, const std::string&) { return {}; }
// The result holds positions in list, not connectors: three entries give 0, 1, 2, the list's own
// order.
std::vector<size_t> youngestFirst(const std::vector<Connector>& list) {
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

}  // namespace service
