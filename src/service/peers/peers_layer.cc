#include "service/peers/peers_layer.h"

#include "service/peers/cloud_sign.h"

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

}  // namespace

PeersLayer::PeersLayer(Options& o)
    : ServiceCore(o),
      cloudRelay(RelayOptions(*this)),
      cnip(*this, o.cnSources ? *o.cnSources : blockchain::RegionalListSources()) {}

}  // namespace service
