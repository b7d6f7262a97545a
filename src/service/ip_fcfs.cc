#include "service/ip_fcfs.h"

#include "service/service.h"

// Placeholder bodies: replaced by the one-IP-one-DID rule.
namespace service {

bool IPRefusals::first(const std::string&, const std::string&) { return true; }
std::string ipFCFSHolder(Service&, const blockchain::Node&, const std::map<std::string, std::string>&) {
  return "";
}
void noteIPRefused(Service&, std::string_view, const blockchain::Node&, const std::string&) {}
void ipCrossCheck(Service&, uint32_t) {}

}  // namespace service
