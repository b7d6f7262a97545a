// Contest records: every switch to a rival block below our tip leaves a record in the
// append-only text file "contests.txt" of the data directory, for the node's operator. A
// record is one head line (CONTEST here; the refused-block reports write theirs with the same
// writer) and one SIG line per signature the blocks carry. Nothing in the program reads the
// file back.
//
// One record, one write: a record is composed in memory and appended with a single write on
// a descriptor opened with O_APPEND, so records of concurrent writers never interleave. Texts
// taken from blocks or peers are escaped (lineSafe), so a record is always its head line and
// its SIG lines.
//
// Thread safety: no state; every function may be called from any task at once, also with the
// chain's locks held (they take none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/service_core.h"

namespace service {

// One signature found in a block.
struct contestSig {
  std::string member;  // the signer's node ID
  std::string role;    // "author" or "committer"
  std::string fork;    // "ours " or "theirs " and the block hash's first 4 bytes in hex
  brova::Bytes sig;
};

// The text with control characters (C0, DEL, C1), other unprintable code points and invalid
// UTF-8 escaped as %q writes them, without the quotes; printable text stays as it is.
std::string lineSafe(std::string_view text);

// "2026-03-04 17:05:09.123": the time in UTC to the millisecond.
std::string contestStamp(brova::Time t);

// The first 4 bytes of a hash as 8 hex digits, in stored order.
std::string hex8(const common::Hash& h);

// The signatures a block carries with the given fork text: the author's (header NodeID and
// Signature), then the committer's (payload CommitterID and CommitterSig), each only when
// both its ID and its signature are there. Nothing for an absent block or header.
std::vector<contestSig> blockSigs(const blockchain::Block* b, std::string_view fork);

// The SIG lines of the entries at height h, each ended by a line feed: a member's signature
// listed a second time is written once; " BOTH" marks a member with signatures on both sides
// where each side holds one the other does not.
std::string sigLines(uint32_t h, const std::vector<contestSig>& entries);

// Appends a whole record to contests.txt in the data directory with one write. A file that
// cannot be opened drops the record; a failed or short write is not reported.
void appendContestRecord(std::string_view record);

// Appends the CONTEST record of a split at ours' height. `why` is the judgement's reason.
void recordContest(ServiceCore& s, const blockchain::Block* ours, const blockchain::Block* theirs,
                   bool theirsWon, std::string_view why);

}  // namespace service
