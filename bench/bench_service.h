// A full server's node service on a fresh home for a benchmark: its own key, a system-chosen
// UDP port, session servers on loopback, no rounds of its own, and what else the benchmark
// sets in its options; stopped and its home removed at the end.
//
// Thread safety: belongs to the benchmark's task.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_chain.h"
#include "blockchain/model/hash_rules.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "testing/node_identity.h"
#include "utils/bls.h"

namespace benchservice {

class BenchService {
 public:
  using Tune = std::function<void(service::Service::Options&)>;

  explicit BenchService(const Tune& tune = {}) {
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
    o.sessionHost = "127.0.0.1";
    o.sessionAnyPort = true;
    // A round's phases would take and reset what a benchmark measures, from a task of their
    // own.
    o.rounds = false;
    if (tune) tune(o);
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
  // The same outside a benchmark (a child process's): null, with error() telling why.
  service::Service* get() const { return s_.get(); }
  const std::string& error() const { return error_; }

 private:
  blockchain::benchchain::BenchHome home_;
  std::shared_ptr<service::Service> s_;
  std::string error_;
};

// A payload of label `label` registering n fresh full servers, each row signed by its owner,
// in a payload's order.
inline std::shared_ptr<blockchain::Payload> RowsPayload(uint32_t label, int n) {
  auto p = std::make_shared<blockchain::Payload>();
  p->Height = label;
  std::vector<blockchain::Node> rows;
  for (int i = 0; i < n; ++i) {
    const utils::BlsSign k(utils::NewBlsKeyPair());
    blockchain::Node row;
    row.ID = k.DID();
    row.IsFull = true;
    row.Connectors.emplace();
    row.Hash = service::hashData(row);
    row.Signature = *k.Sign(brova::ByteView(row.Hash.data(), row.Hash.size()));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& row : rows) {
    p->Nodes.push_back(std::move(row));
    p->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  p->Hash = *blockchain::PayloadHash(*p);
  return p;
}

}  // namespace benchservice
