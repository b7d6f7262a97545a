// A colleague's organizer signature through every check of the handler: the window, the draw
// of the organizer row, the challenge, the BLS check and the pool (the record is held after
// the first pass, so later passes take the duplicate path, which checks just as much).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/store/registries.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/net/consensus_records.h"
#include "service/organizer_sigs.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

// The next block on the tip: the genesis node's, with or without registrations.
blockchain::BlockPtr Next(const blockchain::Block& prev, std::vector<blockchain::Node> rows) {
  auto b = std::make_shared<blockchain::Block>();
  const uint32_t h = prev.Head().Height + 1;
  b->Header->Type = rows.empty() ? 0 : 1;
  b->Header->Height = h;
  b->Header->Timestamp = 1'800'000'000'000'000'000 + int64_t{h} * 1000;
  b->Header->PrevHash = blockchain::BlockHash(prev);
  b->Header->NodeID = blockchain::Genesis_NodeID();
  if (!rows.empty()) {
    b->Signature = brova::Bytes(64, 0x11);
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Height = h - 1;
    for (blockchain::Node& n : rows) {
      b->Payload->Nodes.push_back(std::move(n));
      b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
    }
  }
  return b;
}

void BM_HandleDDSig(benchmark::State& state) {
  blockchain::benchchain::BenchHome home;
  const std::string data = home.path() + "/state";
  std::filesystem::create_directories(data);
  ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
  pellan::SetUpProgram();
  // The draw cache is the process's: an earlier run's chain filled it.
  blockchain::drawCache().Forget();

  const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*own.Public), brova::network::Address("tcp://127.0.0.1:7770")));
  identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*own.Private));
  service::Service::Options o;
  o.identity = identity;
  o.full = true;
  o.udpPort = "0";
  auto made = service::Service::Create(std::move(o));
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  service::Service& s = **made;

  // Eight colleagues registered as full servers at height 1; the tip at 20.
  std::vector<std::unique_ptr<utils::BlsSign>> keys;
  std::vector<blockchain::Node> rows;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
    blockchain::Node n;
    n.ID = keys.back()->DID();
    n.IsFull = true;
    n.Address = "127.0.1." + std::to_string(10 + i) + ":17939";
    n.RegHeight = n.AddrHeight = 1;
    n.Connectors.emplace();
    n.Hash[0] = static_cast<uint8_t>(i + 1);
    n.Signature = brova::Bytes(64, 0x22);
    rows.push_back(std::move(n));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  bool ok = blockchain::Append_Block(*s.chain, Next(*s.Latest(), std::move(rows)));
  while (ok && s.GetLatestBlockHeight() < 20) ok = blockchain::Append_Block(*s.chain, Next(*s.Latest(), {}));
  const uint32_t h = 20;
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, h + 2);
  const utils::BlsSign* signer = nullptr;
  for (const auto& k : keys) {
    if (row && std::ranges::find(*row, k->DID()) != row->end()) signer = k.get();
  }
  if (!ok || signer == nullptr) {
    state.SkipWithError(ok ? "no colleague in the organizer row" : "the chain was not built");
    return;
  }
  service::OrganizerSig r;
  r.Height = h;
  r.Signer = signer->DID();
  r.HC = *blockchain::HCAt(*s.chain, h);
  const common::Hash msg = blockchain::DDMessage(h, r.HC);
  r.Sig = *signer->Sign(brova::ByteView(msg.data(), msg.size()));
  r.Sent = s.clock.UnixNano();

  for (auto _ : state) {
    if (!service::handleDDSig(s, r, s.clock.Now())) {
      state.SkipWithError("the record was refused");
      break;
    }
  }
  s.Stop();
  ::unsetenv("ZORVANE_DATA_PATH");
}
BENCHMARK(BM_HandleDDSig)->Unit(benchmark::kMicrosecond);

}  // namespace
