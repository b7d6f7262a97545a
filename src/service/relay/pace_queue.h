// Send pacing: every relayed send is filed under a key (ranked or held, the message, the
// destination, the height), and per key at most one send leaves per gap (GossipGap). While a
// send waits, a newer ranked send of its key replaces it, and a held send of a clock block is
// replaced only by a copy carrying more organizer signatures. Ranked sends whose relay window
// has closed by their turn are dropped. Callers never wait: filing is a map update and at
// most one timer per key, whose task does the send.
//
// Thread safety: every member may be called from any task. One mutex guards the slots, the
// next-send times and the counters; the send itself runs after it is released, on the key's
// timer task. The timers' waiters hold the queue's lifeline, never the queue itself: Close
// (and so the destructor) waits for a turn under way, and no turn starts after it.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "service/base/lifeline.h"
#include "service/core/forward.h"
#include "service/net/envelope.h"

namespace service {

class ClockTimer;

struct PaceKey {
  bool ranked = false;
  std::string typ;  // ranked: the envelope type; held: the carried block's hash as text
  std::string dst;  // the destination's node ID
  uint32_t h = 0;   // the envelope height, or the clock block header's

  auto operator<=>(const PaceKey&) const = default;
};

class PaceQueue {
 public:
  // The send of one paced message to one node; its result is not looked at.
  using SendFn =
      std::function<void(const std::string& dst, brova::ByteView raw, const UDPMessage& envelope)>;
  // Whether the relay window of a ranked type is still open (lapSendOpen).
  using OpenFn = std::function<bool(std::string_view type)>;

  // The timers run on `ex` and keep time by `clock`; both outlive the queue.
  PaceQueue(const boost::asio::any_io_executor& ex, const brova::Clock& clock, SendFn send,
            OpenFn open);
  // Close.
  ~PaceQueue();
  PaceQueue(const PaceQueue&) = delete;
  PaceQueue& operator=(const PaceQueue&) = delete;

  // Files a send: a held one is ignored while a copy with at least n waits; otherwise the
  // contents replace what waits, and the key's turn comes at once or when its gap ends.
  void put(const PaceKey& key, int64_t n, brova::ByteView raw, const UDPMessage& envelope);
  // Drops the ranked slots below h, and the next-send times that have passed.
  void retire(uint32_t h);
  // "_PACE_ sent %d, replaced %d, abandoned %d, waiting %d"; zeroes the first three.
  std::string line();
  // Stops the armed timers (their sends never leave) and waits for a send under way (not for
  // the one that calls it); later puts are ignored.
  void Close();
  // The number of keys whose next-send time is held (what retire prunes).
  size_t nextSize();

 private:
  struct Slot {
    brova::Bytes raw;
    UDPMessage env;
    int64_t n = 0;
    uint64_t turn = 0;  // tells this slot's timer from one of an earlier slot of the key
    std::shared_ptr<ClockTimer> timer;
  };

  // The key's turn, run by the timer armed for the slot's `turn`.
  void fire(const PaceKey& key, uint64_t turn);

  const boost::asio::any_io_executor ex_;
  const brova::Clock& clock_;
  const SendFn send_;
  const OpenFn open_;
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
  std::mutex mu_;
  std::map<PaceKey, Slot> m_;               // guarded by mu_: the waiting sends
  std::map<PaceKey, brova::MonoTime> next_;  // guarded by mu_: earliest time of a key's next send
  int64_t sent_ = 0;                        // guarded by mu_
  int64_t replaced_ = 0;                    // guarded by mu_
  int64_t abandoned_ = 0;                   // guarded by mu_
  uint64_t turns_ = 0;                      // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// A ranked send of the lap relay: keyed (ranked, type, dst, h). Nothing for an empty dst or raw.
void paceRanked(RelayLayer& s, const std::string& dst, std::string_view type, uint32_t h,
                brova::ByteView raw, const UDPMessage& envelope);
// A held send of a clock block: keyed (held, its block's hash, dst, header height), ranked
// by its header's organizer signatures. Nothing for an empty dst or raw, or without a header.
void paceHeld(RelayLayer& s, const std::string& dst, const blockchain::ClockBlock& cb,
              brova::ByteView raw, const UDPMessage& envelope);
// Drops the ranked slots of heights below h (their timers never send), and the next-send
// times that have passed.
void paceRetire(RelayLayer& s, uint32_t h);
// "_PACE_ sent %d, replaced %d, abandoned %d, waiting %d"; zeroes the first three.
std::string paceLine(RelayLayer& s);

}  // namespace service
