/*
 * Keeps the announced network height as an atomic maximum that several tasks may raise at once.
 */
#include "service/pool_cleaning.h"

#include "service/service.h"

// Placeholder bodies: replaced by the pool cleaning.
namespace service {

void raiseNetTop(Service& s, uint32_t h) {
  uint32_t cur = s.cleaning.netTop.load();
  // A failed exchange reloads cur, so the loop ends once another task has stored h or more.
  while (h > cur && !s.cleaning.netTop.compare_exchange_weak(cur, h)) {
  }
}
void cleanMempools(Service&, const blockchain::BlockPtr&) {}
void cleanByAge(Service&, uint32_t) {}
void cleanWhileSyncing(Service&, const blockchain::BlockPtr&) {}
void cleanWhenStuck(Service&) {}
void cleanEachHeightAt(Service&, const blockchain::BlockPtr&, uint32_t) {}
bool txSettled(Service&, const blockchain::BlockPtr&, const blockchain::TX&) { return false; }

}  // namespace service
