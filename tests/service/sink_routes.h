// A node service whose unicast reaches plain UDP sinks on loopback: each named node ID is a
// full server at its sink's address. It runs no rounds of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/peers/mesh_map.h"
#include "service/service_test_util.h"

namespace servicetest {

inline std::shared_ptr<service::Service> BuildWithSinks(
    const Keys& keys, std::map<std::string, const nettest::Peer*> sinks,
    const brova::Clock* clock = nullptr) {
  std::shared_ptr<service::Service> s = BuildQuiet(keys, true, clock);
  if (!s) return s;
  // The mesh map answers each sink's node as a full server at the sink's address.
  for (const auto& [id, sink] : sinks) {
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = sink->target();
    s->mesh.Store(id, std::move(e));
  }
  return s;
}

// The envelopes a sink receives, chunked ones reassembled: the first within `first`, each
// further one within `then` of the one before.
inline std::vector<service::UDPMessage> ReceiveEnvelopes(
    nettest::Peer& sink, std::chrono::milliseconds first = std::chrono::milliseconds(1500),
    std::chrono::milliseconds then = std::chrono::milliseconds(300)) {
  std::vector<service::UDPMessage> out;
  service::net::ChunkAssembler chunks(brova::SystemClock());
  std::chrono::milliseconds wait = first;
  while (auto got = sink.recv(wait)) {
    std::optional<brova::Bytes> whole = *got;
    if (service::net::isChunk(*got)) whole = chunks.add(*got, "sink");
    if (!whole) continue;
    if (auto m = service::net::decodeEnvelope(*whole)) out.push_back(std::move(*m));
    wait = then;
  }
  return out;
}

}  // namespace servicetest
