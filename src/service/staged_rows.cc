/*
 * Inert bodies for the row staging calls: the stage functions ignore their arguments, and the
 * queries answer with false or empty values, so callers link and run while no row is kept between
 * calls.
 */
#include "service/staged_rows.h"

#include "service/service.h"

// Placeholder bodies: replaced by the staging of rows.
namespace service {

void stagePendingAt(Service&, blockchain::Attr, const blockchain::Node&,
                    const blockchain::ReplayPos&) {}
void stageNodeAt(Service&, const blockchain::Node&, const blockchain::ReplayPos&) {}
void stageRegistrationRowAt(Service&, const blockchain::Node&, const blockchain::ReplayPos&) {}
// False for any node and attribute, whatever was passed to the stage functions before.
bool nodeHeld(Service&, const blockchain::Node&, blockchain::Attr) { return false; }
bool rowHolds(const blockchain::Node&, const blockchain::Node&) { return false; }
common::Hash rowMsgHash(const blockchain::Node&, blockchain::Attr) { return {}; }
// Both halves of the pair are empty, so a caller that loops over the nodes does nothing.
std::pair<std::vector<blockchain::Node>, std::map<std::string, blockchain::Attr>> pendingPKCopy(
    Service&) {
  return {};
}
std::map<std::string, blockchain::ReplayPos> pendingPKPositions(Service&) { return {}; }
std::pair<std::vector<blockchain::Node>, std::map<std::string, blockchain::Attr>>
leastPerRequester(const std::vector<blockchain::Node>&, const std::vector<blockchain::Attr>&) {
  return {};
}

}  // namespace service
