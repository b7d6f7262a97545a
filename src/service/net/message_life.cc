/*
 * Decides when an envelope is outdated and tells the senders still working on it. msgDead compares
 * the envelope's end with the cleaned height; msgDone hands out an event stored under that end.
 * The cleaning must store the new height before it calls cleanLifeSignals, because msgDone relies
 * on that order.
 */
#include "service/net/message_life.h"

namespace service::net {

std::optional<uint32_t> lifeEnd(std::string_view type, uint32_t h) {
  if (h == 0 || type == types::kTX) return std::nullopt;
  if (type == types::kDDSig) return h + 2;
  if (type == types::kSigned || type == types::kDDHello || type == types::kOrganized ||
      type == types::kClockBlock) {
    return h + 1;
  }
  return h + 3;
}

MessageLife::MessageLife() : goClosed_(std::make_shared<brova::network::Event>()) {
  goClosed_->Set();
}

bool MessageLife::msgDead(const UDPMessage& m) const {
  const uint32_t cleaned = cleanedAt();
  if (m.Type == types::kOrganized) {
    if (m.Height == 0) return false;
    // ORGANIZED of height 10 is dead at cleaned height 11, or already at 10 once t2Began is 10;
    // its msgDone signal still waits for 11.
    return cleaned > m.Height || (cleaned == m.Height && t2Began() >= m.Height);
  }
  const std::optional<uint32_t> end = lifeEnd(m.Type, m.Height);
  return end.has_value() && cleaned >= *end;
}

LifeSignal MessageLife::msgDone(const UDPMessage& m) {
  const std::optional<uint32_t> end = lifeEnd(m.Type, m.Height);
  if (!end) return nullptr;
  std::lock_guard lock(mu_);
  // Checked under mu_: the cleaning raises the height before it sweeps the map, so either the new
  // height is seen here or the signal is stored in time for the sweep.
  if (cleanedAt() >= *end) return goClosed_;
  auto& signal = goLife_[*end];
  if (signal == nullptr) signal = std::make_shared<brova::network::Event>();
  return signal;
}

void MessageLife::cleanLifeSignals(uint32_t h) {
  std::map<uint32_t, std::shared_ptr<brova::network::Event>> ended;
  {
    std::lock_guard lock(mu_);
    auto stop = goLife_.upper_bound(h);
    ended.insert(goLife_.begin(), stop);
    goLife_.erase(goLife_.begin(), stop);
  }
  for (auto& [end, signal] : ended) signal->Set();
}

size_t MessageLife::openSignals() const {
  std::lock_guard lock(mu_);
  return goLife_.size();
}

}  // namespace service::net
