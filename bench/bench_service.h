// A full server's node service for a benchmark: a temporary home with its data folder and a
// fresh key, built with the given seams; stopped and removed when the benchmark ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_chain.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/service.h"
#include "utils/bls.h"

namespace benchservice {

class BenchService {
 public:
  explicit BenchService(service::Seams seams) {
    const std::string data = home_.path() + "/state";
    std::filesystem::create_directories(data);
    ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
    pellan::SetUpProgram();
    const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
    auto identity = std::make_shared<brova::network::ServerIdentity>(
        brova::network::NewServerIdentity(std::make_shared<brova::Bn256G2Point>(*own.Public),
                                          brova::network::Address("tcp://127.0.0.1:7770")));
    identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*own.Private));
    service::Service::Options o;
    o.identity = identity;
    o.full = true;
    o.udpPort = "0";
    o.seams = std::move(seams);
    auto made = service::Service::Create(std::move(o));
    if (made) {
      s_ = *made;
    } else {
      error_ = made.error().Message();
    }
  }
  ~BenchService() {
    if (s_) s_->Stop();
    ::unsetenv("ZORVANE_DATA_PATH");
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  // Null when the service could not be built (error() says why).
  service::Service* get() const { return s_.get(); }
  const std::string& error() const { return error_; }

 private:
  blockchain::benchchain::BenchHome home_;
  std::shared_ptr<service::Service> s_;
  std::string error_;
};

}  // namespace benchservice
