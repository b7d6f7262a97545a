/*
 * Gives fixed answers about transactions: kind "pay", an empty item, nothing in flight and nothing
 * staged. The checks of lists and payloads both end in txSigs, which accepts an empty list only.
 */
#include "service/tx_intake.h"

#include "service/service.h"

// Placeholder bodies: replaced by the transaction intake.
namespace service {

std::string_view txKind(const blockchain::TX&) { return "pay"; }
std::string txItem(const blockchain::TX&) { return ""; }
void handleTX(Service&, const UDPMessage&) {}
brova::Error txSigs(Service&, const std::vector<blockchain::TX>& txs, uint32_t) {
  return txs.empty() ? brova::Error() : brova::Error::New("transactions are not admitted yet");
}
brova::Error verifyTXs(Service& s, const std::vector<blockchain::TX>& txs, uint32_t h) {
  return txSigs(s, txs, h);
}
brova::Error payloadTXs(Service& s, const blockchain::Payload& p, uint32_t h) {
  // Works on a copy, so the payload stays unchanged while TXs and Names are judged as one list; a
  // single entry in either is enough for a refusal.
  std::vector<blockchain::TX> all = p.TXs;
  all.insert(all.end(), p.Names.begin(), p.Names.end());
  return txSigs(s, all, h);
}
bool payInFlight(Service&, const blockchain::TX&) { return false; }
bool stageTXAt(Service&, const blockchain::TX&, const blockchain::ReplayPos&) { return false; }
void rejectTX(Service&, std::string_view, uint32_t, const brova::Error&, const blockchain::TX&) {}
void rejectPK(Service&, std::string_view, uint32_t, const blockchain::Node*, std::string_view,
              const brova::Error&) {}

}  // namespace service
