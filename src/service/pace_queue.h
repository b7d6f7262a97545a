// Send pacing: every relayed send is filed under a key (ranked or held, the message, the
// destination, the height), and per key at most one send leaves per gap (GossipGap). While a
// send waits, a newer ranked send of its key replaces it, and a held send of a clock block is
// replaced only by a copy carrying more organizer signatures. Ranked sends whose relay window
// has closed by their turn are dropped. Callers never wait: filing is a map update and at
// most one timer per key, whose task does the send.
//
// Thread safety: one mutex guards the slots, the next-send times and the counters; the send
// itself (the unicast) runs after it is released, on the key's timer task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "service/forward.h"

namespace service {

class PaceQueue;

// A ranked send of the lap relay: keyed (ranked, type, dst, h). Nothing for an empty dst or raw.
void paceRanked(Service& s, const std::string& dst, std::string_view type, uint32_t h,
                brova::ByteView raw, const UDPMessage& envelope);
// A held send of a clock block: keyed (held, its block's hash, dst, header height), ranked
// by its header's organizer signatures. Nothing for an empty dst or raw, or without a header.
void paceHeld(Service& s, const std::string& dst, const blockchain::ClockBlock& cb,
              brova::ByteView raw, const UDPMessage& envelope);
// Drops the ranked slots of heights below h (their timers never send), and the next-send
// times that have passed.
void paceRetire(Service& s, uint32_t h);
// "_PACE_ sent %d, replaced %d, abandoned %d, waiting %d"; zeroes the first three.
std::string paceLine(Service& s);

}  // namespace service
