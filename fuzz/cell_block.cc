// The data of a "CELLBLOCK" envelope through the cell-block intake of a real service (a
// chain in a temporary home whose block 1 registers the own row with the author and a
// connector as its column, the author in the worker queue, no route to anyone, so nothing
// leaves the process), with the real rival-block cache.
//
// The first input byte picks the envelope height (0 to 7 around the tip at 1) and the sender
// (none, the author, a connector); the rest is the data. Whatever the bytes: each intake
// raises "in" and exactly one outcome counter, and a second intake of the same input never
// passes the block on or keeps it again.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/json.h"
#include "brova/network/server_identity.h"
#include "full_server.h"
#include "harness.h"
#include "pellan/program_setup.h"
#include "service/net/envelope.h"
#include "service/round/cell_broadcast.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using service::CellStats;
using service::Service;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

// A fixed author, so that the seeds' signatures hold in every run.
const utils::BlsSign& Author() {
  static const utils::BlsSign a(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0x5eedce11)));
  return a;
}
const std::string kConnector(256, 'c');

struct Setup {
  std::shared_ptr<Service> s;

  Setup() {
    s = vimo_fuzz::FullServer("cell", "tcp://127.0.0.1:7770");
    // Block 1 registers the own row: a full server whose column is the author and a connector.
    blockchain::Node own;
    own.ID = s->NodeID();
    own.IsFull = true;
    own.Address = "127.0.3.1:17939";
    own.Connectors = std::vector<std::string>{Author().DID() + "|1", kConnector + "|1"};
    own.RegHeight = own.AddrHeight = 1;
    own.Hash[0] = 1;
    own.Signature = brova::Bytes(64, 0x22);
    const blockchain::BlockPtr genesis = s->Latest();
    auto b = std::make_shared<blockchain::Block>();
    b->Header->Type = 1;
    b->Header->Height = 1;
    b->Header->Timestamp = 1'800'000'000'000'000'000;
    b->Header->PrevHash = blockchain::BlockHash(*genesis);
    b->Header->NodeID = blockchain::Genesis_NodeID();
    b->Signature = brova::Bytes(64, 0x11);
    b->Payload = std::make_shared<blockchain::Payload>();
    b->Payload->Nodes.push_back(std::move(own));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
    if (!blockchain::Append_Block(*s->chain, b)) Wrong("the own row was not written");
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {{blockchain::WorkerPair{Author().DID()}}, {}, {}};
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

std::string SignedData(uint32_t h, int64_t salt) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = h;
  b->Header->Timestamp = salt;
  service::CellBlock cb{Author().DID(), blockchain::BlockToBytes(b.get()),
                        *Author().Sign(service::cellMessage(blockchain::BlockHash(*b->Header)))};
  return brova::json::Encode(cb);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  // Byte 0: height (low three bits) and sender (the rest, modulo 3).
  for (uint32_t h = 0; h < 8; ++h) {
    for (uint8_t from = 0; from < 3; ++from) {
      const std::string data = SignedData(h, 100 + h * 3 + from);
      std::string in(1, static_cast<char>(h | (from << 3)));
      w.Write("h" + std::to_string(h) + "_from" + std::to_string(from), vimo_fuzz::AsBytes(in + data));
    }
  }
  w.Write("empty", vimo_fuzz::AsBytes(std::string(1, '\0') + "{}"));
  w.Write("no_sig", vimo_fuzz::AsBytes(std::string(1, '\x08') + R"({"author":"a","block":"AAE="})"));
}

const CellStats::Counter kOutcomes[] = {CellStats::kBad,    CellStats::kWindow, CellStats::kNotInWQ,
                                        CellStats::kBadSig, CellStats::kKnown,  CellStats::kCell,
                                        CellStats::kBridge, CellStats::kKept};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& st = Shared();
  Service& s = *st.s;
  const uint32_t h = data[0] & 7;
  const std::string from[] = {"", Author().DID(), kConnector};
  const std::string& sender = from[(data[0] >> 3) % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  service::UDPMessage m;
  m.Type = "CELLBLOCK";
  m.Data = brova::json::RawJSON(text);
  m.Height = h;
  const brova::Bytes raw = service::net::encodeEnvelope(m);
  for (int copy = 0; copy < 2; ++copy) {
    (void)s.cells.stats.Take();
    service::handleCellBlock(s, raw, "127.0.0.1", sender, m);
    const CellStats::Values v = s.cells.stats.Take();
    int64_t outcomes = 0;
    for (CellStats::Counter c : kOutcomes) outcomes += v[c];
    if (v[CellStats::kIn] != 1 || outcomes != 1) Wrong("not one outcome per intake", Hex(raw, 128));
    if (copy == 1 && (v[CellStats::kCell] + v[CellStats::kBridge] + v[CellStats::kKept]) != 0) {
      Wrong("a second copy was taken as new", Hex(raw, 128));
    }
  }
  return 0;
}
