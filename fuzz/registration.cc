// The data of "REGISTER", "REGISTER_STAGED" and "UPDATE_STAGED" envelopes through their
// handlers on a real full server that organizes (it stands in WQ[2], alone); no route leads
// out of the process and no round trip is dialled. The two keys whose full rows the seeds sign
// are registered full servers at the tip, so that any other address of theirs is inside the
// change throttle and refused before a round trip; the third key signs client rows only. Rows
// of other keys fail the admission, but for the built-in genesis row, which is registered.
//
// The first input byte picks the envelope type (modulo 3) and the source host (the rest,
// modulo 4: none, loopback, a private and a public address); the rest is the data. Whatever
// the bytes: the staged rows stay one per node ID, none without an ID.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "service/rows/node_signed.h"
#include "service/rows/register_msgs.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using service::Service;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

// Fixed keys, so that the seeds' signatures hold in every run.
const utils::BlsSign& KeyOf(uint64_t n) {
  static const utils::BlsSign a(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0x5eed0001)));
  static const utils::BlsSign b(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0x5eed0002)));
  static const utils::BlsSign c(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0x5eed0003)));
  return n == 0 ? a : n == 1 ? b : c;
}

blockchain::Node SignedRow(uint64_t key, bool full, std::string address,
                           std::vector<std::string> column, std::string domain = "") {
  const utils::BlsSign& k = KeyOf(key);
  blockchain::Node n;
  n.ID = k.DID();
  n.IsFull = full;
  n.Address = std::move(address);
  n.Connectors = std::move(column);
  n.Domain = std::move(domain);
  n.Hash = service::hashData(n);
  n.Signature = *k.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
  return n;
}

// The block on the tip that registers the first two keys as full servers.
blockchain::BlockPtr Registrations(const blockchain::Block& prev) {
  auto b = std::make_shared<blockchain::Block>();
  const uint32_t h = prev.Head().Height + 1;
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = prev.Head().Timestamp + 1;
  b->Header->PrevHash = blockchain::BlockHash(prev);
  b->Header->NodeID = blockchain::Genesis_NodeID();
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->Height = h - 1;
  for (blockchain::Node n : {SignedRow(0, true, "198.18.0.5:17939", {}),
                             SignedRow(1, true, "198.18.0.6:17939", {}, "n.example.org")}) {
    n.RegHeight = n.AddrHeight = n.ConnectorsHeight = h;
    b->Payload->Nodes.push_back(std::move(n));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  std::sort(b->Payload->Nodes.begin(), b->Payload->Nodes.end(),
            [](const auto& x, const auto& y) { return x.ID < y.ID; });
  return b;
}

std::shared_ptr<Service>& Shared() {
  static std::shared_ptr<Service> s = [] {
    auto made = vimo_fuzz::FullServer("registration", "tcp://127.0.0.1:7771");
    if (!blockchain::Append_Block(*made->chain, Registrations(*made->Latest()))) {
      Wrong("the registrations' block was refused");
    }
    std::unique_lock lock(made->chain->chainLock);
    made->chain->WorkerQueue = {{blockchain::WorkerPair{KeyOf(0).DID()}},
                                {blockchain::WorkerPair{KeyOf(1).DID()}},
                                {blockchain::WorkerPair{made->NodeID()}}};
    return made;
  }();
  return s;
}

std::string RowData(uint64_t key, bool full, std::string address,
                    std::vector<std::string> column, std::string domain = "") {
  service::RegistrationMsg m;
  m.Node = std::make_shared<blockchain::Node>(
      SignedRow(key, full, std::move(address), std::move(column), std::move(domain)));
  return brova::json::Encode(m);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const std::string other = KeyOf(1).DID();
  const std::string rows[] = {
      RowData(0, true, "198.18.0.5:17939", {other + "|1"}),
      RowData(0, true, "192.168.0.5", {other, other, KeyOf(0).DID()}),
      RowData(1, false, "", {KeyOf(0).DID() + "@198.18.0.1:17939|3"}),
      RowData(1, true, "node.example.org:17939", {}, "n.example.org"),
      RowData(2, false, "", {other + "|1", KeyOf(0).DID()}),
      RowData(2, false, "198.18.0.30:40000", {KeyOf(0).DID() + "|2"}),
  };
  for (uint8_t type = 0; type < 3; ++type) {
    for (size_t r = 0; r < std::size(rows); ++r) {
      const uint8_t head = static_cast<uint8_t>(type | ((r % 4) << 2));
      w.Write("t" + std::to_string(type) + "_row" + std::to_string(r),
              std::string(1, static_cast<char>(head)) + rows[r]);
    }
  }
  w.Write("no_node", std::string(1, '\0') + R"({"Node":null})");
  w.Write("empty_id", std::string(1, '\x01') + R"({"Node":{"id":""}})");
  w.Write("not_json", std::string(1, '\x02') + "[{");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Service& s = *Shared();
  static constexpr std::string_view kTypes[] = {"REGISTER", "REGISTER_STAGED", "UPDATE_STAGED"};
  static constexpr std::string_view kSources[] = {"", "127.0.0.1", "10.1.2.3", "198.18.0.9"};
  service::UDPMessage m;
  m.Type = std::string(kTypes[data[0] % 3]);
  m.Data = brova::json::RawJSON(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string_view source = kSources[(data[0] >> 2) % 4];
  const size_t tasks = s.tasks.threads();
  switch (data[0] % 3) {
    case 0: service::handleRegisterMsg(s, m, source); break;
    case 1: service::handleRegisterStaged(s, m, source); break;
    default: service::handleUpdateStaged(s, m, source); break;
  }
  vimo_fuzz::AwaitTasks(s, tasks);
  std::lock_guard lock(s.pendingPK.mu);
  std::set<std::string> ids;
  for (const blockchain::Node& row : s.pendingPK.rows) {
    if (row.ID.empty() || !ids.insert(row.ID).second) {
      Wrong("staged rows are not one per node ID", Hex(vimo_fuzz::AsBytes(m.Data.text()), 128));
    }
  }
  if (s.pendingPK.rows.size() != s.pendingPK.attrs.size()) Wrong("rows and attributes apart");
  // The pool only grows between cleanings: start afresh now and then.
  if (s.pendingPK.rows.size() > 64) {
    s.pendingPK.rows.clear();
    s.pendingPK.attrs.clear();
    s.pendingPK.pos.clear();
  }
  return 0;
}
