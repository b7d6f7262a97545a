// Organizer pacing: at the start of Time_2 an organizer (a WQ[2] member) sends its organizer
// signature to the other organizers and its organizer hello to the committers (WQ[1]). The two
// kinds of send are interleaved and spread over several seconds instead of going out in one
// burst, so that the receivers' UDP workers and the links are not hit all at once.
//
// Thread safety: orgPacePlan and paceOffset keep no state. orgDisseminate returns at once;
// the sends run on a task of the service that owns its two encoded envelopes and shares
// nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// One planned send: an organizer signature (sig) or an organizer hello, to node pk.
struct OrgPaceItem {
  bool sig = false;
  std::string pk;

  bool operator==(const OrgPaceItem&) const = default;
};

// Signature destinations are WQ[2], hello destinations WQ[1], each in row order without empty
// IDs, this node and repeats (a node in both rows gets one of each); the two lists are
// interleaved sig, hello, sig, hello, ... and end with the rest of the longer one.
std::vector<OrgPaceItem> orgPacePlan(const std::vector<std::vector<blockchain::WorkerPair>>& queue,
                                     const std::string& self);

// When item i of a plan is due after the plan starts: 0, 0.5 s, then i s − 0.5 s (1.5 s,
// 2.5 s, ...); a tenth of that in the test network.
brova::Duration paceOffset(size_t i);

// Plans and starts the paced sends of this round for the tip of height h: nothing unless this
// node is in WQ[2] of a queue of at least 3 rows and at least one of its two envelopes
// (organizerSigFrame, organizerHelloFrame) could be built. Logs the "_ORGPACE_" line.
void orgDisseminate(RoundLayer& s, uint32_t h);

}  // namespace service
