// The lap contest relay: for every message type (SIGNED, ORGANIZED) and height one lap holds
// the best message seen so far, by the ordering of rival blocks. A received message is relayed
// only when it improves its lap, an own one always relays the lap's best; each relay goes to
// at most two targets not yet sent the current best, through the pacing queue, and only while
// the round's windows (measured on the wall clock from Time_2's start) are open.
//
// Thread safety: every function may be called from any task. One mutex (Laps::mu) guards the
// laps and the counters; it is held across a comparison and its gossip and forward steps, and
// takes the onliners' lock inside (laps before onliners). Decoding, hashing and copying the
// envelope happen outside it, the last two only when the lap needs them: when the message
// would become the best, or the order reaches the organizer hashes of payloads not known to
// be alike; the lap is then looked at again. The sends are filed with the pacing queue after
// the lock is released.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"

namespace service {

// One message of a lap, made outside the lock so that comparing it under the lock decodes and
// hashes nothing. A message becomes a lap's best only once it is ready: its hashes computed
// and its envelope copied.
struct LapMsg {
  brova::Bytes raw;    // the envelope as it came or left (once ready)
  UDPMessage m;        // its decoded form (once ready)
  common::Hash key{};  // SHA-256 of raw
  std::string author;  // the signer of a received SIGNED, this node for its own
  std::shared_ptr<const blockchain::Payload> p;  // ORGANIZED data that decoded
  std::shared_ptr<const FinalizedPayload> sp;    // SIGNED data that decoded
  // PayloadHash of the carried payload: the payload check's for a SIGNED the round engine
  // took, else computed with org. Alike hashes mean alike organizer hashes.
  std::optional<common::Hash> content;
  std::optional<common::Hash> org;  // OrgHash of the carried payload (once ready); none when it fails
  std::optional<brova::Bytes> sig;  // sp's signature, as the order reads it
  bool ready = false;
};

struct LapKey {
  std::string typ;
  uint32_t h = 0;

  auto operator<=>(const LapKey&) const = default;
};

struct LapState {
  std::shared_ptr<const LapMsg> best;
  std::shared_ptr<const LapMsg> fwd;  // the best last forwarded
  std::set<std::string> sent;         // who gossip has sent the current best to
  int64_t strikes = 0;                // offers no better than best since it changed
};

struct LapCount {
  int64_t kept = 0;      // messages that became the best of their lap
  int64_t sends = 0;     // destinations handed to the send
  int64_t forwards = 0;  // forward rounds that sent
  int64_t worse = 0;     // messages no better than their lap's best
  int64_t echoes = 0;    // gossip rounds that sent
  int64_t stops = 0;     // gossip rounds with no one to send to, laps with a second worse offer
};

struct Laps {
  std::mutex mu;
  std::map<LapKey, LapState> laps;          // guarded by mu
  std::map<std::string, LapCount> counts;  // guarded by mu: by type; emptied by each summary
};

// Own and received messages: types other than SIGNED and ORGANIZED are ignored.
// raw: the envelope being sent; author: this node's ID.
void lapOwn(RelayLayer& s, brova::ByteView raw, const std::string& author, const UDPMessage& envelope);
// A received SIGNED the round engine took, as the dispatcher decoded it: key is the envelope's
// ID, fp its record (none for data that did not decode), whose payload the round engine's
// check found to carry the hash of its contents; author: the signer it names; senderDID: the
// peer it came from ("" for none); the sender's IP is not used.
void lapOffer(RelayLayer& s, brova::ByteView raw, const common::Hash& key,
              std::shared_ptr<const FinalizedPayload> fp, const std::string& author,
              const UDPMessage& envelope, std::string_view senderIP, const std::string& senderDID);
// The same for an envelope not decoded yet (SIGNED or ORGANIZED), whose payload hash is not
// taken on trust.
void lapOffer(RelayLayer& s, brova::ByteView raw, const std::string& author,
              const UDPMessage& envelope, std::string_view senderIP, const std::string& senderDID);
// The forward step over every lap of the type (every lap for "").
void lapContestEndOf(RelayLayer& s, std::string_view type);
// Drops the SIGNED laps up to latest and the ORGANIZED laps below it (Time_1).
void lapReset(RelayLayer& s, uint32_t latest);
// Drops the ORGANIZED laps up to h (Time_2 begins).
void lapT2Began(RelayLayer& s, uint32_t h);
// True within 32 s (ORGANIZED) or 20 s (other types) of Time_2's start; false before the first.
bool lapSendOpen(RelayLayer& s, std::string_view type);
// True within 20 s of Time_2's start.
bool lapForwardOpen(RelayLayer& s);
// Adds n to the sends counter of the type (the organizers' gossip of ORGANIZED).
void lapCountSends(RelayLayer& s, std::string_view type, size_t n);
// The round's "_PACE_ … | _LAP_ …" line; nothing (and the pacing queue untouched) when the
// relay did nothing since the last.
void lapSummary(RelayLayer& s);
// The relay's send of one round: files each pick with the pacing queue as a ranked send under
// the envelope's type and height. Filing never waits, so it runs on the caller's task.
void lapSend(RelayLayer& s, const std::vector<std::string>& picks, brova::ByteView raw,
             const UDPMessage& envelope);

}  // namespace service
