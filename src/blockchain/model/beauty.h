// The beauty order of rival blocks: which of two blocks offered for one height is the more
// beautiful. Fork choice decides splits by it, and the round engine, the lap contest relay,
// clock-block intake and slashing compare rivals the same way, so every node ranks two
// blocks alike.
//
// Pure functions of the two blocks: safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "brova/base/kinds.h"

namespace blockchain {

// A block counts as signed when it has an author, a signature (present, even if empty) and
// a payload.
bool IsSigned(const Block& b);

// True when "theirs" is the more beautiful: a signed block before an unsigned one (two
// unsigned ones keep ours), then the better organizer payload (OrgCompare), then the lower
// signature bytes, then the lower author ID. Mind the order of the arguments: their
// signature before their author, our author before our signature.
bool GlobalBetter(const Payload* their_payload, const std::optional<Bytes>& their_sig,
                  std::string_view their_author, const Payload* our_payload,
                  std::string_view our_author, const std::optional<Bytes>& our_sig);
bool GlobalBetter(const Block& theirs, const Block& ours);
// The same with both payloads' organizer hashes computed beforehand (OrgHash; none where it
// failed), so that a payload compared many times is hashed once.
bool GlobalBetter(const Payload* their_payload, const std::optional<common::Hash>& their_org,
                  const std::optional<Bytes>& their_sig, std::string_view their_author,
                  const Payload* our_payload, const std::optional<common::Hash>& our_org,
                  std::string_view our_author, const std::optional<Bytes>& our_sig);
// The verdict of GlobalBetter when the organizer hashes cannot change it (the two are not
// both signed, or their payloads differ in size); none when they decide.
std::optional<bool> GlobalBetterBeforeOrg(const Payload* their_payload,
                                          const std::optional<Bytes>& their_sig,
                                          std::string_view their_author,
                                          const Payload* our_payload, std::string_view our_author,
                                          const std::optional<Bytes>& our_sig);

// The step of the order that tells a and b apart: "signed", "score", "hash", "signature",
// "equal" or "author".
std::string_view BeautyStep(const Block& a, const Block& b);

}  // namespace blockchain
