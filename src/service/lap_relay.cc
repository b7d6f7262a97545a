#include "service/lap_relay.h"

#include "service/service.h"

namespace service {

void lapOwn(Service&, brova::ByteView, const std::string&, const UDPMessage&) {}
void lapOffer(Service&, brova::ByteView, const std::string&, const UDPMessage&, std::string_view,
              const std::string&) {}
void lapContestEndOf(Service&, std::string_view) {}
void lapReset(Service&, uint32_t) {}
void lapT2Began(Service&, uint32_t) {}
bool lapSendOpen(Service&, std::string_view) { return false; }
bool lapForwardOpen(Service&) { return false; }
void lapSummary(Service&) {}
void lapSend(Service&, const std::vector<std::string>&, brova::ByteView, const UDPMessage&) {}

}  // namespace service
