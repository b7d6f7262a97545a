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

// The regional list's sources: those the options give; none otherwise, so that a service a
// test, benchmark or harness builds never reaches out (the program gives its network's).
blockchain::RegionalSources RegionalSourcesOf(const ServiceCore::Options& o) {
  if (o.cnSources) return *o.cnSources;
  return blockchain::RegionalSources{.md5 = "", .lists = {}, .systemStore = false, .extraCAs = ""};
}

}  // namespace

PeersLayer::PeersLayer(Options& o)
    : ServiceCore(o),
      cloudRelay(RelayOptions(*this)),
      cnip(*this, RegionalSourcesOf(o)) {}

}  // namespace service
