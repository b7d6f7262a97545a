/*
 * Gives fixed, neutral answers to the packing calls: no payload, an empty result, a null pointer
 * or false, whatever the arguments hold. Callers therefore have to handle the empty cases, such as
 * nullopt from packOrganize and null from unlandedPayload.
 */
#include "service/packing.h"

#include "service/service.h"

// Placeholder bodies: replaced by the packing.
namespace service {

std::optional<blockchain::Payload> packOrganize(Service&, const blockchain::BlockPtr&) {
  return std::nullopt;
}
packOut packCore(Service&, const packIn&) { return {}; }
std::vector<size_t> admitTXsLocal(Service&, const std::vector<blockchain::TX>&,
                                  const std::vector<blockchain::TX>&, uint32_t, size_t,
                                  const std::vector<blockchain::TX>&, size_t) {
  return {};
}
std::shared_ptr<blockchain::Payload> unlandedPayload(Service&, const blockchain::BlockPtr&) {
  return nullptr;
}
bool rowUnlanded(Service&, const blockchain::BlockPtr&, const std::string&) { return false; }
std::pair<std::vector<replayItem>, uint32_t> replayPrefix(const std::vector<replayItem>&,
                                                          const ReplayChecks&) {
  return {};
}
// Returns the names as given, in order and with duplicates; the other two arguments play no part.
std::vector<blockchain::TX> uncontested(Service&, const std::vector<blockchain::TX>& names,
                                        uint32_t) {
  return names;
}

}  // namespace service
