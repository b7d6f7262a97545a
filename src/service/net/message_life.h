// Message life: for an envelope's type and height, the height after which it no longer
// matters. A received envelope past its life is not handled; a send still under way for it
// is given up when the pools are cleaned past that height.
//
// The cleaned height (cleanedAt) is written only by the cleaning of the message pools, which
// then closes the life signals up to it (cleanLifeSignals); until the cleaning runs it stays
// 0 and no message is judged dead. t2Began is written by the round engine when Time_2 begins.
//
// Thread safety: every member may be called from any task. The two heights are atomic words;
// one mutex guards the signals, held for one lookup and never while another lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "brova/network/sync.h"
#include "service/net/envelope.h"

namespace service::net {

using LifeSignal = std::shared_ptr<const brova::network::Event>;

// The end height of an envelope of type `type` at height h; none for TX and for height 0.
std::optional<uint32_t> lifeEnd(std::string_view type, uint32_t h);

class MessageLife {
 public:
  MessageLife();
  MessageLife(const MessageLife&) = delete;
  MessageLife& operator=(const MessageLife&) = delete;

  // The height up to which the pools were cleaned; set by the cleaning only.
  uint32_t cleanedAt() const { return cleanedAt_.load(); }
  void setCleanedAt(uint32_t h) { cleanedAt_.store(h); }
  // The tip height at which the latest Time_2 began; set by the round engine.
  uint32_t t2Began() const { return t2Began_.load(); }
  void setT2Began(uint32_t h) { t2Began_.store(h); }

  // The envelope is past its life. ORGANIZED of height h > 0: cleanedAt > h, or cleanedAt = h
  // once Time_2 of tip h began. Others: cleanedAt has reached their end height.
  bool msgDead(const UDPMessage& m) const;
  // A signal set when the envelope's life ends (shared by every envelope of that end
  // height); null for an envelope without an end; already set once cleanedAt has passed it.
  LifeSignal msgDone(const UDPMessage& m);
  // Sets and forgets every signal whose end height is h or below. Called by the cleaning
  // right after setCleanedAt(h).
  void cleanLifeSignals(uint32_t h);

  // Signals waiting to be set.
  size_t openSignals() const;

 private:
  std::atomic<uint32_t> cleanedAt_{0};
  std::atomic<uint32_t> t2Began_{0};
  const std::shared_ptr<brova::network::Event> goClosed_;  // set at construction
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<brova::network::Event>> goLife_;  // guarded by mu_
};

}  // namespace service::net
