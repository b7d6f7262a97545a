// A full server for the column-upkeep tests: its own chain and local.db under the driven
// clock, an organizer played by a UDP sink, rows signed by real keys and blocks with the
// stamps a test gives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/clock.h"
#include "brova/base/json.h"
#include "service/net/net_test_util.h"
#include "service/net/session_test_util.h"
#include "service/row_test_util.h"
#include "service/rows/node_signed.h"
#include "service/rows/register_msgs.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "utils/bls.h"

namespace upkeeptest {

using blockchain::Attr;
using blockchain::Node;
using namespace std::chrono_literals;

// A client's registry reads through its connectors, answered from these rows: "GetPKById"
// and "AddrOf" of each, and "ConnectorPick" with `pick`.
class Registry : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override {
    std::lock_guard lock(mu);
    for (const Node& n : rows) {
      if (input != brova::json::Encode(n.ID)) continue;
      if (function == "GetPKById") return brova::json::Encode(blockchain::NodeToBytes(&n));
      if (function == "AddrOf") return brova::json::Encode(n.Address);
    }
    if (function == "AddrOf") return brova::json::Encode(std::string());
    if (function == "ConnectorPick" && pick) {
      return brova::json::Encode(blockchain::NodeToBytes(&*pick));
    }
    return service::NoRemoteQueries::callRemote(function, input);
  }
  std::mutex mu;
  std::vector<Node> rows;   // guarded by mu
  std::optional<Node> pick; // guarded by mu
};


inline std::shared_ptr<const utils::BlsSign> KeyOf(uint64_t n) { return sesstest::Key(5800 + n); }
// KeyOf(n)'s key pair.
inline brova::Bn256KeyPair PairOf(uint64_t n) {
  const bn256::Scalar s = bn256::Scalar::FromUint64(0x5e55000 + 5800 + n);
  return brova::Bn256KeyPair{std::make_shared<brova::Bn256Scalar>(s),
                             std::make_shared<brova::Bn256G2Point>(bn256::G2::Generator().Mul(s))};
}

inline Node Signed(const utils::BlsSign& key, bool full, std::string address,
            std::vector<std::string> column) {
  Node n;
  n.ID = key.DID();
  n.IsFull = full;
  n.Address = std::move(address);
  n.Connectors = std::move(column);
  n.Hash = service::hashData(n);
  n.Signature = *key.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
  return n;
}

// A full server on its own chain and local.db whose organizer is a UDP sink.
class World {
 public:
  explicit World(bool serviceKey = true, bool full = true,
                 std::shared_ptr<service::RemoteQueries> remote = nullptr,
                 std::optional<uint64_t> ownKey = std::nullopt)
      : keys(serviceKey) {
    // A fixed key (KeyOf's) where the oracle's draws must not depend on chance.
    if (ownKey) {
      keys.service = PairOf(*ownKey);
      keys.identity = testutil::OwnIdentity(keys.server);
      keys.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
          "MorvekService", *brova::Bn256(),
          std::make_shared<brova::Bn256G2Point>(*keys.service.Public),
          std::make_shared<brova::Bn256Scalar>(*keys.service.Private)));
    }
    service::Service::Options o = servicetest::Options(keys, full, &clock);
    o.rounds = false;
    o.remote = std::move(remote);
    s = servicetest::Build(std::move(o));
    if (!s) return;
    me = std::make_unique<utils::BlsSign>(serviceKey ? keys.service : keys.server);
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = sink.target();
    s->mesh.Store(org.id(), std::move(e));
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {{}, {}, blockchain::Pairs({org.id()})};
  }
  Node Own(std::vector<std::string> column, std::string address = "127.0.0.1:17939") const {
    return Signed(*me, true, std::move(address), std::move(column));
  }
  // One block carrying the rows, stamped `stamp` when not 0.
  void Write(std::vector<std::pair<Node, Attr>> rows, int64_t stamp = 0) {
    auto b = blockchain::handletest::MakeBlock(*s->Latest(), std::move(rows));
    if (stamp != 0) b->Header->Timestamp = stamp;
    ASSERT_TRUE(s->writeBlockToDisk(b));
  }
  // Empty blocks until the tip is at least h: the draws and the change throttles need height.
  void Grow(uint32_t h, int64_t stamp = 0) {
    while (s->tipH() < h) Write({}, stamp);
  }
  // The rows the sink received as UPDATE_STAGED.
  std::vector<Node> Sent(std::chrono::milliseconds first = 1500ms) {
    std::vector<Node> out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(sink, first)) {
      auto u = brova::json::Decode<service::UpdateMsg>(m.Data.text());
      if (m.Type == "UPDATE_STAGED" && u && u->Node) out.push_back(*u->Node);
    }
    return out;
  }
  // This node's row as the registry holds it.
  Node OwnRow() {
    auto row = blockchain::GetPKById(*s->chain, s->NodeID());
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : Node{};
  }
  size_t GapKeys() {
    size_t n = 0;
    s->local.ldEach("rotgap", [&n](std::string_view, kv::ByteView) {
      ++n;
      return true;
    });
    return n;
  }

  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  nettest::Peer sink;
  rowtest::Key org;
  std::shared_ptr<service::Service> s;
  std::unique_ptr<utils::BlsSign> me;
};

}  // namespace upkeeptest
