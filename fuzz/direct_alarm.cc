// "alarm" session frames, decoded as the session loop decodes them, through a full server's
// handler of direct alarms (a chain in a temporary home whose block at height 4 records a
// wrong payload hash; a fixed key signs the seeds' alarms; the sender has no address, so no
// alarm goes back out of the process). Whatever the bytes: the chain is cut only by a signed
// alarm that refutes our block at its height, and then exactly to the height below it (the
// harness puts the block back for the next input).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "service/net/session_messages.h"
#include "service/payload/sig_checks.h"
#include "service/round/alarms.h"
#include "service/service.h"
#include "service/sync/direct_alarms.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using vimo_fuzz::Wrong;

const utils::BlsSign& Alarmer() {
  static const utils::BlsSign a(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0xa1a2)));
  return a;
}

// The passive block on parent, told apart by salt.
BlockPtr Passive(const Block& parent, uint32_t salt) {
  BlockPtr b = service::floorBlockOn(parent, parent.Head().NodeID);
  b->Header->Timestamp += salt;
  return b;
}

// An active block on parent whose payload records a wrong hash.
BlockPtr Faulty(const Block& parent) {
  auto b = std::make_shared<Block>(*Passive(parent, 0));
  b->Header = std::make_shared<blockchain::BlockHeader>(b->Head());
  b->Header->Type = 1;
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->Height = b->Head().Height - 1;
  b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
  b->Payload->Hash[0] ^= 1;
  b->Signature = brova::Bytes(64, 0x5a);
  return b;
}

struct Setup {
  std::shared_ptr<service::Service> s;
  BlockPtr faulty;
  Setup() {
    s = vimo_fuzz::FullServer("direct-alarm", "tcp://127.0.0.1:7786");
    while (s->tipH() < 3) {
      if (!blockchain::Append_Block(*s->chain, Passive(*s->Latest(), 1))) Wrong("no chain");
    }
    faulty = Faulty(*s->Latest());
    if (!blockchain::Append_Block(*s->chain, faulty)) Wrong("no faulty block");
    (void)blockchain::WQRebuilt(*s->chain);
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

// The alarm against ours, carrying another block on ours' parent, signed by the alarmer.
std::shared_ptr<blockchain::ClockBlock> AlarmOn(const Block& ours, uint32_t version) {
  auto cb = std::make_shared<blockchain::ClockBlock>();
  auto carried = std::make_shared<Block>(ours);
  carried->Header = std::make_shared<blockchain::BlockHeader>(ours.Head());
  carried->Header->Type = 0;
  carried->Header->Timestamp += 7;
  carried->Payload.reset();
  carried->Signature.reset();
  cb->NewBlock = carried;
  cb->Header->NodeID = Alarmer().DID();
  cb->Header->Height = carried->Head().Height;
  cb->Header->NewBlockHash = blockchain::BlockHash(*carried);
  cb->Header->RelSum = blockchain::BlockHash(ours);
  cb->Header->Version = version;
  const common::Hash h = *blockchain::BlockHash(*cb);
  cb->Signature = *Alarmer().Sign(brova::ByteView(h.data(), h.size()));
  return cb;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  Setup& st = Shared();
  auto frame = [](const std::shared_ptr<blockchain::ClockBlock>& cb) {
    return brova::json::Encode(service::net::alarmMsg{"alarm", cb});
  };
  w.Write("refuting", frame(AlarmOn(*st.faulty, 0)));
  w.Write("version_194", frame(AlarmOn(*st.faulty, 194)));
  w.Write("intact", frame(AlarmOn(*blockchain::Read_Height(*st.s->chain, 3), 0)));
  w.Write("no_cb", R"({"type":"alarm"})");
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
  brova::Result<service::net::alarmMsg> a = brova::json::Decode<service::net::alarmMsg>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a || !a->CB) return 0;
  const blockchain::ClockBlock& cb = *a->CB;
  const uint32_t tip = st.s->tipH();
  service::handleDirectAlarm(*st.s, cb, "sender");
  const uint32_t now = st.s->tipH();
  if (now == tip) return 0;
  const bool refutes = service::cbSigOK(*st.s, cb) &&
                       service::directAlarmRefutes(cb, st.faulty.get()).first;
  if (!refutes) Wrong("the chain cut by an alarm that does not refute our block");
  if (now != st.faulty->Head().Height - 1) Wrong("the chain cut to another height");
  if (!blockchain::Append_Block(*st.s->chain, st.faulty)) Wrong("the faulty block not back");
  (void)blockchain::WQRebuilt(*st.s->chain);
  return 0;
}
