// Signed-message counters: per height, the SIGNED (signedN) and ORGANIZED (committedN)
// messages a full server opens, with their distinct payloads and senders and how many it
// took, written once per height as "_SIGNEDN_" / "_ORGANIZEDN_" lines; and the outcomes of
// the SIGNED handler by reason ("_SIGNEDIN_", at Time_5). At most 17 heights are held per
// family, so far-away heights cannot grow the table. Nothing here changes what the node does.
//
// Thread safety: each family and the outcome counts have their own mutex; formatting and
// logging happen after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// Which counter of signed-message sightings: SIGNED or ORGANIZED messages.
enum class SeenKind { kSigned, kCommitted };

// The counts of one height. A payload key is the first 4 bytes of the payload's hash as 8
// lower-case hex digits.
struct SignedSeen {
  int msgs = 0;
  int taken = 0;
  std::set<std::string> payloads;
  std::set<std::string> signer;
  std::set<std::string> takenPayloads;
};

// One counter family.
class SeenCount {
 public:
  // Heights held at most: a new height is refused while more than kMaxHeights - 1 are held.
  static constexpr size_t kMaxHeights = 17;

  void note(uint32_t h, const std::string& signer, bool taken, const common::Hash& payloadHash);
  // Writes and clears the counts of h and of every lower height, and gives the line written;
  // "" (nothing written) when h is not 0 and a height at or above it was written already.
  std::string log(std::string_view tag, std::string_view who, uint32_t h, std::string_view rows);

 private:
  std::mutex mu_;
  std::map<uint32_t, SignedSeen> byH_;  // guarded by mu_
  uint32_t logged_ = 0;                 // guarded by mu_
};

// The SIGNED handler's outcomes by word since the last line.
class SignedInStats {
 public:
  void add(std::string_view why);
  // The "_SIGNEDIN_" line of h; the counts restart.
  std::string line(uint32_t h);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;  // guarded by mu_
};

// A sighting of kind at h (signer: the message's signer or committer; payloadHash: the
// payload's recorded hash, or the envelope's for ORGANIZED).
void noteSeen(RelayLayer& s, SeenKind kind, uint32_t h, const std::string& signer, bool taken,
              const common::Hash& payloadHash);
// Writes and clears the counts of h (and drops lower heights): once per height, never an older.
void logSeen(RelayLayer& s, SeenKind kind, std::string_view tag, std::string_view who, uint32_t h,
             std::string_view rows);
// One more SIGNED outcome: "stored", "light", "parent", "row" or "verify".
void signedIn(RelayLayer& s, std::string_view why);
// "_SIGNEDIN_ H:%d stored %d dropped: light %d, parent %d, row %d, verify %d"; counts restart.
std::string finalizedInLine(RelayLayer& s, uint32_t h);

}  // namespace service
