// Shared by the node service's benchmarks: a full server built on its own in a benchmark
// home, with a fresh key and the given seams.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bench_chain.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/service.h"
#include "utils/bls.h"

namespace service::benchservice {

// The service's data folder lives in the home; the UDP manager and the session servers bind
// ports the system picks on loopback.
inline brova::Result<std::shared_ptr<Service>> FullServer(const blockchain::benchchain::BenchHome& home,
                                                          Seams seams = {}) {
  const std::string data = home.path() + "/state";
  std::filesystem::create_directories(data);
  ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
  pellan::SetUpProgram();

  const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*own.Public), brova::network::Address("tcp://127.0.0.1:7770")));
  identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*own.Private));
  Service::Options o;
  o.identity = identity;
  o.full = true;
  o.udpPort = "0";
  o.seams = std::move(seams);
  o.seams.sessionListen = [](Service&, std::string_view) { return std::string("127.0.0.1:0"); };
  return Service::Create(std::move(o));
}

}  // namespace service::benchservice
