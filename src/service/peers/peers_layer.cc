#include "service/peers/peers_layer.h"

#include <optional>
#include <string>

#include "service/peers/cloud_sign.h"
#include "utils/process_env.h"

namespace service {
namespace {

CloudRelay::Options RelayOptions(ServiceCore& s) {
  CloudRelay::Options o;
  o.full = s.IsFullServer();
  o.clock = &s.clock;
  o.executor = s.tasks.executor();
  o.stop = &s.Stopping();
  o.sigOK = [&s](std::string_view did, std::string_view purpose, std::string_view message,
                 std::string_view sig) { return cloudSigOK(s, did, purpose, message, sig); };
  return o;
}

// The regional list's sources: those the options give, else the network's, unless
// ZORVANE_REGIONAL_HOST names another registry server (one, without mirrors), so that a node
// run by a test fetches from this machine.
blockchain::RegionalSources RegionalSourcesOf(const ServiceCore::Options& o) {
  if (o.cnSources) return *o.cnSources;
  blockchain::RegionalSources r = blockchain::RegionalListSources();
  if (std::optional<std::string> host = utils::Env().Lookup("ZORVANE_REGIONAL_HOST")) {
    r.md5 = *host + "/stats/apnic/delegated-apnic-latest.md5";
    r.lists = {*host + "/stats/apnic/delegated-apnic-latest"};
  }
  return r;
}

}  // namespace

PeersLayer::PeersLayer(Options& o)
    : ServiceCore(o),
      cloudRelay(RelayOptions(*this)),
      cnip(*this, RegionalSourcesOf(o)) {}

}  // namespace service
