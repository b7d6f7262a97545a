#include "service/relay/pace_queue.h"

#include <algorithm>
#include <utility>

#include "brova/base/format.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/relay/relay_layer.h"

namespace service {

PaceQueue::PaceQueue(const boost::asio::any_io_executor& ex, const brova::Clock& clock,
                     SendFn send, OpenFn open)
    : ex_(ex), clock_(clock), send_(std::move(send)), open_(std::move(open)) {}

PaceQueue::~PaceQueue() { Close(); }

void PaceQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, slot] : m_) {
      if (slot.timer) slot.timer->Stop();
    }
  }
  // Outside mu_: a turn under way takes it before its send.
  life_->Close();
}

void PaceQueue::put(const PaceKey& key, int64_t n, brova::ByteView raw,
                    const UDPMessage& envelope) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = m_.find(key);
  // A slot exists only while its send waits.
  if (it != m_.end()) {
    if (!key.ranked && it->second.n >= n) return;
    if (key.ranked) ++replaced_;
  } else {
    it = m_.emplace(key, Slot{}).first;
  }
  Slot& slot = it->second;
  slot.raw.assign(raw.begin(), raw.end());
  slot.env = envelope;
  slot.n = n;
  if (slot.timer) return;  // its turn sends the newest contents

  brova::Duration wait = brova::Duration::zero();
  if (auto nx = next_.find(key); nx != next_.end()) {
    wait = std::max(wait, nx->second - clock_.Mono());
  }
  slot.turn = ++turns_;
  slot.timer = ClockTimer::Start(ex_, clock_, wait);
  // The waiter may run after the queue has gone: it enters the lifeline first.
  slot.timer->AsyncWait([life = life_, this, key, turn = slot.turn](bool fired) {
    if (!fired) return;
    if (Lifeline::Entry in = life->Enter()) fire(key, turn);
  });
}

void PaceQueue::fire(const PaceKey& key, uint64_t turn) {
  brova::Bytes raw;
  UDPMessage env;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    // Retired meanwhile, or a later slot of the key with a timer of its own.
    if (it == m_.end() || it->second.turn != turn) return;
    if (key.ranked && !open_(key.typ)) {
      m_.erase(it);
      ++abandoned_;
      return;
    }
    raw = std::move(it->second.raw);
    env = std::move(it->second.env);
    m_.erase(it);
    ++sent_;
    next_[key] = clock_.Mono() + timing::Of(timing::kGossipGap);
  }
  send_(key.dst, raw, env);
}

void PaceQueue::retire(uint32_t h) {
  std::lock_guard lock(mu_);
  std::erase_if(m_, [h](auto& entry) {
    auto& [key, slot] = entry;
    if (!key.ranked || key.h >= h) return false;
    if (slot.timer) slot.timer->Stop();
    return true;
  });
  // A time that has passed delays nothing: without this the map would keep one entry per
  // key that ever sent.
  const brova::MonoTime now = clock_.Mono();
  std::erase_if(next_, [now](const auto& entry) { return entry.second <= now; });
}

std::string PaceQueue::line() {
  std::lock_guard lock(mu_);
  std::string out = brova::Sprintf("_PACE_ sent %d, replaced %d, abandoned %d, waiting %d", sent_,
                                   replaced_, abandoned_, m_.size());
  sent_ = replaced_ = abandoned_ = 0;
  return out;
}

size_t PaceQueue::nextSize() {
  std::lock_guard lock(mu_);
  return next_.size();
}

void paceRanked(RelayLayer& s, const std::string& dst, std::string_view type, uint32_t h,
                brova::ByteView raw, const UDPMessage& envelope) {
  if (dst.empty() || raw.empty()) return;
  s.paceQ.put(PaceKey{true, std::string(type), dst, h}, 0, raw, envelope);
}

void paceHeld(RelayLayer& s, const std::string& dst, const blockchain::ClockBlock& cb,
              brova::ByteView raw, const UDPMessage& envelope) {
  if (dst.empty() || raw.empty() || cb.Header == nullptr) return;
  const blockchain::ClockBlockHeader& head = *cb.Header;
  s.paceQ.put(PaceKey{false, head.NewBlockHash.String(), dst, head.Height},
              static_cast<int64_t>(head.OrgSigs.size()), raw, envelope);
}

void paceRetire(RelayLayer& s, uint32_t h) { s.paceQ.retire(h); }

std::string paceLine(RelayLayer& s) { return s.paceQ.line(); }

}  // namespace service
