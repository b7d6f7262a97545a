// "CLOCKBLOCK" envelope data through the dispatcher of a full server and its clock-block
// intake (a chain in a temporary home at its genesis tip, a fixed key as the only worker-queue
// member, no route of its own to forward along, and every sync stopped at its first step by
// the fork judgement's self-review, so nothing leaves the process).
//
// The first input byte picks what is made of the rest: without bit 0 the rest is the data as
// it stands; with bit 0 it is decoded as a clock block and sent by the member, signed, with
// bit 1 its header naming the block it carries, with bit 2 that block built on the tip, and
// with bit 3 that block one above the tip (bits 4 to 7 raise it further: 0, 2, 64, 65, 1000
// and more above the tip). Whatever comes in: the intake answers no error but its two, the
// round's clock blocks are blocks one above the tip only, a block more than the rival reach
// above the tip grows neither the rival cache nor the signature memo, and no two gap syncs
// toward one target within reach of the tip run while its once-guard holds.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "bn256/scalar.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "brova/network/server_identity.h"
#include "full_server.h"
#include "harness.h"
#include "pellan/program_setup.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/intake/cb_intake.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/relay/cb_forward.h"
#include "service/round/once_guards.h"
#include "service/round/rival_tables.h"
#include "service/service.h"
#include "service/sync/no_fork_judgement.h"
#include "utils/bls.h"

namespace {

using service::Service;
using vimo_fuzz::Wrong;

const utils::BlsSign& Member() {
  static const utils::BlsSign m(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0xc10cb)));
  return m;
}

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

struct Setup;
Setup& Shared();

// The self-review is the first step of every guarded sync: here it checks the sync and stops
// it. In this harness the tip stays at genesis, a split look goes to the tip's height and a gap
// sync above it, where within reach of the tip it must hold its once-guard, alone.
class SyncWatch : public service::NoForkJudgement {
 public:
  service::HeightFlag syncReviewPoint(uint32_t target) override;

 private:
  std::mutex mu_;
  std::set<uint32_t> syncing_;  // guarded by mu_: gap targets whose sync is at this step
};

// The intake's errors, as the dispatcher logs them: none but its two.
class IntakeErrors : public brova::log::Logger {
 public:
  IntakeErrors() {
    info_.DebugLvl = 5;
    info_.RawMessage = true;
  }
  void Close() override {}
  brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int, std::string_view text) override {
    constexpr std::string_view kLine = "handleUDPMessage: CLOCKBLOCK handleClockBlockMessage error: ";
    if (!text.starts_with(kLine)) return;
    const std::string_view err = text.substr(kLine.size());
    if (err != "handleClock: CB without its block" && err != "handleClock: latest block is nil") {
      Wrong("an intake error of its own", err);
    }
  }

 private:
  brova::log::LoggerInfo info_;
};

struct Setup {
  std::shared_ptr<Service> s;

  Setup() {
    s = vimo_fuzz::FullServer("cb", "tcp://127.0.0.1:7771", [](service::Service::Options& o) {
      o.fork = std::make_shared<SyncWatch>();
    });
    if (!s->messages) Wrong("no messaging layer");
    {
      std::unique_lock lock(s->chain->chainLock);
      s->chain->WorkerQueue = {blockchain::Pairs({Member().DID()}), {}, {}};
    }
    // Without a row of its own the node forwards to no one.
    if (!service::routeForTip(*s).route.empty()) Wrong("the node has a route to forward along");
    brova::log::RegisterLogger(std::make_shared<IntakeErrors>());
  }
};

service::HeightFlag SyncWatch::syncReviewPoint(uint32_t target) {
  Service& sv = *Shared().s;
  const uint32_t tip = sv.GetLatestBlockHeight();
  if (target < tip) Wrong("a sync toward a height below the tip");
  // Far above the tip the guard keeps one key for all such heights, by design (a node far
  // behind still syncs and picked heights cannot pile up): a later far claim replaces an
  // earlier one, so only the syncs within reach hold a claim of their own.
  if (target > tip && !service::farAbove(target, tip)) {
    {
      std::lock_guard lock(mu_);
      if (!syncing_.insert(target).second) Wrong("two gap syncs toward one target");
    }
    // Its claim is held: no other trigger may take it.
    if (sv.once.triggerOnce(service::onceGap, target, tip)) {
      Wrong("a gap sync without its once-guard");
    }
    std::lock_guard lock(mu_);
    syncing_.erase(target);
  }
  return {target, false};
}

Setup& Shared() {
  static Setup st;
  return st;
}

constexpr uint32_t kAbove[] = {0, 2, 64, 65, 1000, 70000, 1u << 31, 0xffffffffu};

// The member's clock block of a passive block at `h` on the tip (or on nothing), as JSON.
std::string MemberCB(uint32_t h, bool onTip, int64_t salt) {
  Setup& st = Shared();
  const blockchain::BlockPtr tip = st.s->Latest();
  auto b = std::make_shared<blockchain::Block>();
  *b->Header = blockchain::PassiveHeader(
      h,
      onTip ? blockchain::TsAddMs(tip->Head().Timestamp,
                                  service::timing::Ms(service::timing::kHeightSpacing))
            : salt,
      onTip ? blockchain::BlockHash(*tip) : common::Hash{}, Member().DID());
  blockchain::ClockBlock cb;
  cb.NewBlock = b;
  cb.Header->NodeID = Member().DID();
  cb.Header->Address = "127.0.0.1:17939";
  cb.Header->Height = h;
  cb.Header->NewBlockHash = blockchain::BlockHash(*b);
  cb.Header->Timestamp = st.s->netClock.cbTimestamp();
  cb.Header->IsFull = true;
  cb.Header->Version = 194;
  cb.Signature = *Member().Sign(View(*blockchain::BlockHash(cb)));
  return brova::json::Encode(cb);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto seed = [&](const std::string& name, uint8_t flags, const std::string& data) {
    w.Write(name, vimo_fuzz::AsBytes(std::string(1, static_cast<char>(flags)) + data));
  };
  seed("followed", 0, MemberCB(1, true, 0));
  seed("gap", 0, MemberCB(2, false, 7));
  seed("far_above", 0, MemberCB(1000, false, 8));
  seed("fork", 0, MemberCB(1, false, 9));
  seed("old", 0, MemberCB(0, false, 10));
  seed("resigned", 0x0f, MemberCB(1, false, 11));
  seed("resigned_far", 0x4b, MemberCB(1, false, 12));
  // Its block names the tip as parent two heights above it.
  seed("tip_parent_gap", 0x1f, MemberCB(1, false, 13));
  seed("no_block", 0, R"({"node_id":"ab","height":1,"new_block":null})");
  seed("headerless", 0x01, R"({"height":1,"new_block":{"signature":null}})");
  seed("not_json", 0, "{\"height\":");
}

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
  const uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const blockchain::BlockPtr tip = s.Latest();
  const uint32_t tipH = tip->Head().Height;
  uint32_t h = 0;
  if (flags & 1) {
    auto cb = brova::json::Decode<blockchain::ClockBlock>(text);
    if (!cb) return 0;
    if (!cb->NewBlock) cb->NewBlock = std::make_shared<blockchain::Block>();
    blockchain::Block& b = *cb->NewBlock;
    if (!b.Header) b.Header = std::make_shared<blockchain::BlockHeader>();
    if (flags & 4) b.Header->PrevHash = blockchain::BlockHash(*tip);
    if (flags & 8) b.Header->Height = tipH + 1 + kAbove[(flags >> 4) & 7];
    cb->Header->NodeID = Member().DID();
    if (flags & 2) {
      cb->Header->Height = b.Head().Height;
      cb->Header->NewBlockHash = blockchain::BlockHash(b);
    }
    brova::Result<common::Hash> hash = blockchain::BlockHash(*cb);
    if (hash) cb->Signature = *Member().Sign(View(*hash));
    text = brova::json::Encode(*cb);
    h = b.Head().Height;
  }

  const size_t rivals = s.rivals.size();
  const size_t memo = s.sigMemo.size();
  service::UDPMessage m;
  m.Type = "CLOCKBLOCK";
  m.Data = brova::json::RawJSON(text);
  m.Height = h;
  const brova::Bytes raw = service::net::encodeEnvelope(m);
  const size_t tasks = s.tasks.threads();
  s.messages->dispatch().openEnvelope(raw, "127.0.0.1", "");
  // A clock block taken is forwarded and may start a sync, each on a task of its own.
  vimo_fuzz::AwaitTasks(s, tasks);

  // The block's height is read only when something was remembered: most inputs leave both
  // alone, and reading it costs a decode of its own.
  if (s.rivals.size() > rivals || s.sigMemo.size() > memo) {
    if (!(flags & 1)) {
      if (auto cb = brova::json::Decode<blockchain::ClockBlock>(text); cb && cb->NewBlock) {
        h = cb->NewBlock->Head().Height;
      }
    }
    if (service::farAbove(h, tipH)) Wrong("a block far above the tip was remembered", text);
  }
  std::lock_guard lock(s.cbMu);
  for (const auto& cb : s.CBs) {
    if (!cb->NewBlock || cb->NewBlock->Head().Height != tipH + 1) {
      Wrong("a clock block kept for another height than the next", text);
    }
  }
  return 0;
}
