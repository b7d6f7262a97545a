#include "service/round/alarms.h"

#include <vector>

#include "blockchain/handle/clock_header.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/relay/cb_forward.h"
#include "service/round/contests.h"
#include "service/round/round_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

template <class M, class K>
void ForgetBelow(M& m, uint32_t h, K heightOf) {
  for (auto it = m.begin(); it != m.end();) {
    if (uint64_t{heightOf(*it)} + kAlarmKeep < h) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool Alarms::alarmOnce(uint32_t tip, const alarmKey& key) {
  std::lock_guard lock(sentMu_);
  ForgetBelow(sent_, tip, [](const auto& e) { return e.second; });
  return sent_.emplace(key, tip).second;
}

void Alarms::noteRefusedUgly(const blockchain::BlockPtr& b, const std::string& why) {
  if (!b || !b->Header) return;
  const uint32_t h = b->Head().Height;
  {
    std::lock_guard lock(uglyMu_);
    ForgetBelow(refusedUgly_, h, [](const auto& e) { return e.first; });
    refusedUgly_[h] = b;
  }
  brova::log::Lvlf5("_ALARM_ found H:%d: the chain's %s by %s fails our own check (%s) — alarmed",
                    h, hex8(blockchain::BlockHash(*b)), utils::Short(b->Head().NodeID), why);
}

bool Alarms::refusedBefore(const blockchain::BlockPtr& b) const {
  if (!b || !b->Header) return false;
  const common::Hash hash = blockchain::BlockHash(*b);
  blockchain::BlockPtr noted;
  {
    std::lock_guard lock(uglyMu_);
    auto it = refusedUgly_.find(b->Head().Height);
    if (it == refusedUgly_.end() || blockchain::BlockHash(*it->second) != hash) return false;
    noted = it->second;
  }
  // The header hash does not cover the payload: a copy whose payload went bad somewhere
  // shares it with the intact block, which must not be refused for it.
  return noted == b || blockchain::BlockToBytes(noted.get()) == blockchain::BlockToBytes(b.get());
}

bool Alarms::refusedOnThen(uint32_t h, const common::Hash& parent,
                           const std::function<bool()>& then) const {
  std::lock_guard lock(uglyMu_);
  auto it = refusedUgly_.find(h);
  return it != refusedUgly_.end() && it->second->Head().PrevHash == parent && then();
}

blockchain::BlockPtr floorBlockOn(const blockchain::Block& parent, const std::string& centre) {
  auto b = std::make_shared<blockchain::Block>();
  *b->Header = blockchain::PassiveHeader(
      parent.Head().Height + 1,
      blockchain::TsAddMs(parent.Head().Timestamp, timing::Ms(timing::kHeightSpacing)),
      blockchain::BlockHash(parent), centre);
  return b;
}

std::shared_ptr<blockchain::ClockBlock> buildAlarm(RoundLayer& s, const blockchain::BlockPtr& b,
                                                   const blockchain::Block& ugly) {
  const std::string self = s.NodeID();
  std::string address;
  if (brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, self);
      row && *row && (*row)->IsFull) {
    address = (*row)->Address;
  }
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = b;
  *cb->Header = blockchain::NewClockBlockHeader(*s.chain, self, address, *b,
                                                s.netClock.cbTimestamp(), s.IsFullServer());
  cb->Header->Version = 0;
  cb->Header->RelSum = blockchain::BlockHash(ugly);
  cb->Header->OrgSigs.clear();

  brova::Result<brova::Bytes> sig = brova::Fail(brova::Error::New("this node has no BN256 key"));
  if (brova::Result<common::Hash> hash = blockchain::BlockHash(*cb); !hash) {
    sig = brova::Fail(hash.error());
  } else if (s.sign) {
    sig = s.sign->Sign(brova::ByteView(hash->data(), hash->size()));
  }
  if (!sig) {
    brova::log::Lvlf5("_ALARM_ not sent: sign: %v", sig.error());
    return nullptr;
  }
  cb->Signature = std::move(*sig);
  return cb;
}

void pushAlarm(RoundLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb) {
  if (!cb || !cb->Header || !cb->NewBlock || !cb->NewBlock->Header) return;
  const blockchain::Block& b = *cb->NewBlock;
  const int n = sendCB(s, cb, "", "");
  brova::log::Lvlf5("_ALARM_ out H:%d on %s: %s beats the ugly %s — sent to %d", b.Head().Height,
                    hex8(b.Head().PrevHash), hex8(blockchain::BlockHash(b)),
                    hex8(cb->Header->RelSum), n);
}

std::shared_ptr<blockchain::ClockBlock> alarm(RoundLayer& s, Alarms& a,
                                              const blockchain::BlockPtr& b,
                                              const blockchain::BlockPtr& ugly) {
  if (!b || !b->Header || !ugly || !ugly->Header) return nullptr;
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return nullptr;
  if (!a.alarmOnce(tip->Head().Height, {b->Head().PrevHash, blockchain::BlockHash(*b)})) {
    return nullptr;
  }
  std::shared_ptr<blockchain::ClockBlock> cb = buildAlarm(s, b, *ugly);
  if (!cb) return nullptr;
  // The broadcast fills in the raw form of its own copy: the caller may send cb at once.
  s.Go([&s, copy = std::make_shared<blockchain::ClockBlock>(*cb)] { pushAlarm(s, copy); });
  return cb;
}

std::shared_ptr<blockchain::ClockBlock> alarmRefused(RoundLayer& s, Alarms& a,
                                                     const blockchain::BlockPtr& bad) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!bad || !bad->Header || !tip) return nullptr;
  if (uint64_t{bad->Head().Height} != uint64_t{tip->Head().Height} + 1) return nullptr;
  if (bad->Head().PrevHash != blockchain::BlockHash(*tip)) return nullptr;
  const blockchain::WorkerQueueSnapshot wq = blockchain::SnapshotWorkerQueue(*s.chain);
  if (wq.rows.empty() || wq.rows[0].empty() || wq.rows[0][0].PK.empty()) return nullptr;
  blockchain::BlockPtr floor = floorBlockOn(*tip, wq.rows[0][0].PK);
  if (blockchain::BlockHash(*floor) == blockchain::BlockHash(*bad)) return nullptr;
  return alarm(s, a, floor, bad);
}

}  // namespace service
