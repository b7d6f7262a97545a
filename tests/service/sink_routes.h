// A node service whose unicast reaches plain UDP sinks on loopback: each named node ID is a
// full server at its sink's address. It runs no rounds of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "service/net/net_test_util.h"
#include "service/service_test_util.h"

namespace servicetest {

inline std::shared_ptr<service::Service> BuildWithSinks(
    const Keys& keys, std::map<std::string, const nettest::Peer*> sinks,
    const brova::Clock* clock = nullptr) {
  service::Seams seams;
  seams.startRound = [](service::Service&, int64_t) {};
  seams.mappingOf = [sinks = std::move(sinks)](service::Service&, const std::string& id) {
    service::MeshEntry e;
    if (auto it = sinks.find(id); it != sinks.end()) e.IsFull = true, e.Addr = it->second->target();
    return e;
  };
  return Build(keys, true, std::move(seams), clock);
}

}  // namespace servicetest
