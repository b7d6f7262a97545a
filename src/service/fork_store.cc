/*
 * Holds no state: a clock block handed in is not stored, so a take finds none and a replay offers
 * none.
 */
#include "service/fork_store.h"

#include "service/service.h"

namespace service {

void keepForkCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, uint32_t) {}
std::vector<std::shared_ptr<blockchain::ClockBlock>> takeForkCBs(Service&, uint32_t,
                                                                 const common::Hash&) {
  // Empty for every height and parent.
  return {};
}
void replayForkCBs(Service&) {}
void logFork(Service&, const blockchain::ClockBlock&, const blockchain::BlockPtr&) {}

}  // namespace service
