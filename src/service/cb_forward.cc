/*
 * Gives fixed answers for forwarding clock blocks, plus one real lookup. Apart from talks, the
 * functions read none of their arguments and return an empty route or set, zero or false, so a
 * caller sees no receiver and nothing sent.
 */
#include "service/cb_forward.h"

#include "service/service.h"

namespace service {

Route routeForTip(Service&) { return {}; }
int passDownCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, std::string_view,
               const std::string&) {
  return 0;
}
int sendCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, std::string_view,
           const std::string&) {
  return 0;
}
int forwardReceivers(Service&, const blockchain::ClockBlock&, brova::ByteView, std::string_view,
                     const std::string&) {
  return 0;
}
void ingressFeed(Service&, const blockchain::ClockBlock&, brova::ByteView, std::string_view,
                 const std::string&) {}
bool cbFresh(Session&, uint32_t, const common::Hash&) { return false; }
std::set<std::string> cbServed(Service&) { return {}; }
std::set<std::string> headerTargets(Service&) { return {}; }
// Looks at the first three rows at most; an id found just in a later row gives false, and fewer
// rows are fine.
bool talks(const std::vector<std::vector<blockchain::WorkerPair>>& wq, std::string_view id) {
  for (size_t r = 0; r < 3 && r < wq.size(); ++r) {
    for (const blockchain::WorkerPair& p : wq[r]) {
      if (p.PK == id) return true;
    }
  }
  return false;
}

}  // namespace service
