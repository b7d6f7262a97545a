// The lap contest relay: for every message type (SIGNED, ORGANIZED) and height one lap holds
// the best message seen so far, by the ordering of rival blocks. A received message is relayed
// only when it improves its lap, an own one always relays the lap's best; each relay goes to
// at most two targets not yet sent the current best, through the pacing queue, and only while
// the round's windows (measured on the wall clock from Time_2's start) are open.
//
// Thread safety: one mutex guards the laps and the counters; it is held across a comparison
// and its gossip and forward steps, and takes the onliners' lock inside (laps before
// onliners). Decoding happens before it is taken; no send happens under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/kinds.h"
#include "service/forward.h"

namespace service {

// This node's own message (raw: the envelope being sent); types other than SIGNED and
// ORGANIZED are ignored.
void lapOwn(Service& s, brova::ByteView raw, const std::string& author, const UDPMessage& envelope);
// A received message; author: the signer its payload names; senderDID: the peer it came from.
void lapOffer(Service& s, brova::ByteView raw, const std::string& author,
              const UDPMessage& envelope, std::string_view senderIP, const std::string& senderDID);
// The forward step over every lap of the type (every lap for "").
void lapContestEndOf(Service& s, std::string_view type);
// Drops the laps of heights below latest (Time_1).
void lapReset(Service& s, uint32_t latest);
// Drops the ORGANIZED laps of heights up to h (Time_2 begins).
void lapT2Began(Service& s, uint32_t h);
// True within 32 s (ORGANIZED) or 20 s (other types) of Time_2's start; false before the first.
bool lapSendOpen(Service& s, std::string_view type);
// True within 20 s of Time_2's start.
bool lapForwardOpen(Service& s);
// The round's "_PACE_ … | _LAP_ …" line; nothing when the relay did nothing since the last.
void lapSummary(Service& s);
// The relay's send of one round: hands each pick to the pacing queue (ranked), on a task.
void lapSend(Service& s, const std::vector<std::string>& picks, brova::ByteView raw,
             const UDPMessage& envelope);

}  // namespace service
