// The data of an "OCCB" envelope through a full server's intake of connector-signed clock
// blocks (a full server in a temporary home; its evidence holds one first-seen copy and
// takes every co-signature). The inner envelope goes through the real dispatcher. Whatever
// the bytes: a co-signature reaches the evidence only for the held copy's envelope, height
// and hash, with a connector and a signature within the bounds, at most once per input.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "service/colq/occb.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/service.h"

namespace {

using vimo_fuzz::Wrong;

// The clock block whose first-seen copy is held.
blockchain::ClockBlock Held() {
  blockchain::ClockBlock cb;
  cb.NewBlock = std::make_shared<blockchain::Block>();
  cb.NewBlock->Header->Height = 3;
  cb.NewBlock->Header->NodeID = "author";
  cb.Header->NodeID = "author";
  cb.Header->Height = 3;
  cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
  cb.Signature = brova::Bytes(64, 1);
  return cb;
}

class Holding : public service::NoEvidence {
 public:
  Holding() {
    blockchain::ClockBlock cb = Held();
    env = service::net::cbRaw(cb);
    key = service::net::envelopeID(env);
    h = cb.Header->Height;
    blk = cb.Header->NewBlockHash;
  }
  std::optional<service::AubiHeld> aubiHeld(const common::Hash& envelope) override {
    if (envelope != key) return std::nullopt;
    return service::AubiHeld{h, blk};
  }
  bool noteOCSig(uint32_t gotH, const common::Hash& hash, const std::string& oc,
                 brova::ByteView sig) override {
    ++asked;
    if (gotH != h || hash != blk) Wrong("a co-signature kept for another height or hash");
    if (oc.empty() || sig.empty() || sig.size() > service::kOCCBMaxSig) {
      Wrong("a co-signature out of bounds kept");
    }
    return true;
  }
  brova::Bytes env;
  common::Hash key{};
  uint32_t h = 0;
  common::Hash blk{};
  std::atomic<int> asked{0};
};

struct Setup {
  std::shared_ptr<Holding> evidence = std::make_shared<Holding>();
  std::shared_ptr<service::Service> s;
  std::unique_ptr<service::ConnectorCBs> cbs;
  Setup() {
    s = vimo_fuzz::FullServer("occb", "tcp://127.0.0.1:7783", [this](service::Service::Options& o) {
      o.evidence = evidence;
      o.remote = std::make_shared<service::NoRemoteQueries>();
    });
    cbs = std::make_unique<service::ConnectorCBs>(*s);
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  Holding held;
  auto data = [&](uint32_t h, const common::Hash& hash, size_t sig) {
    return brova::json::Encode(service::OCCB{held.env, h, hash, "oc", brova::Bytes(sig, 2)});
  };
  common::Hash other = held.blk;
  other[0] ^= 1;
  w.Write("held", data(held.h, held.blk, 64));
  w.Write("other_hash", data(held.h, other, 64));
  w.Write("other_height", data(held.h + 1, held.blk, 64));
  w.Write("sig_257", data(held.h, held.blk, 257));
  w.Write("empty", "{}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& st = Shared();
  const int asked = st.evidence->asked.load();
  st.cbs->takeOCCB(brova::ByteView(data, size), "127.0.0.9", "");
  const int now = st.evidence->asked.load() - asked;
  if (now > 1) Wrong("one OCCB kept twice");
  if (now == 1 && size > service::kOCCBMaxData) Wrong("oversized data taken");
  return 0;
}
