// A full server's node service on a fresh home for a benchmark: its own key, a system-chosen
// UDP port, the seams the benchmark gives; stopped and its home removed at the end.
//
// Thread safety: belongs to the benchmark's task.
#pragma once

#include <benchmark/benchmark.h>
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
#include "testing/node_identity.h"
#include "utils/bls.h"

namespace benchservice {

class BenchService {
 public:
  explicit BenchService(service::Seams seams = {}) {
    const std::string data = home_.path() + "/state";
    std::filesystem::create_directories(data);
    ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
    pellan::SetUpProgram();
    const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
    auto identity = testutil::OwnIdentity(own);
    service::Service::Options o;
    o.identity = identity;
    o.full = true;
    o.udpPort = std::string("0");
    o.seams = std::move(seams);
    o.seams.sessionListen = [](service::Service&, std::string_view) {
      return std::string("127.0.0.1:0");
    };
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

  // The service; null, with the benchmark skipped for the reason, when it could not be built.
  service::Service* ready(benchmark::State& state) const {
    if (!s_) state.SkipWithError(error_.c_str());
    return s_.get();
  }

 private:
  blockchain::benchchain::BenchHome home_;
  std::shared_ptr<service::Service> s_;
  std::string error_;
};

}  // namespace benchservice
