/*
 * Answers the row admission calls with constants: updates are refused, columns do not compare
 * equal, no node is in flight and no rows come back, whatever is passed in.
 */
#include "service/row_admission.h"

#include "service/service.h"

// Placeholder bodies: replaced by the row admission.
namespace service {

// The height argument has no influence on the cap.
uint32_t connectorCap(Service&, bool full, uint32_t) { return full ? 8 : 5; }
Admission nodeUpdateAllow(Service&, const blockchain::Node*, const blockchain::Node*, uint32_t) {
  return Admission{false, 0, 0, 0, true, "rows are not admitted yet"};
}
bool sameCol(const std::vector<std::string>&, const std::vector<std::string>&) { return false; }
bool isNodeInFlight(Service&, const std::string&) { return false; }
std::vector<blockchain::Node> nodeUpdateWith(Service&, const std::vector<blockchain::Node>&,
                                             uint32_t, const std::map<std::string, blockchain::Attr>&) {
  return {};
}

}  // namespace service
