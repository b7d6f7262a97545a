/*
 * Ranks two rival blocks by a chain of tie-breaks, each asked when the ones before it are level:
 * signed or not, payload size, organizer hash, signature bytes, author. One private template holds
 * the chain, and the GlobalBetter overloads feed it either payloads to hash on demand or hashes
 * the caller already has. BeautyStep walks the same steps on its own to name the deciding one, so
 * a change to the order has to be made in both places.
 */
#include "blockchain/model/beauty.h"

#include <algorithm>

#include "blockchain/model/hash_rules.h"

namespace blockchain {

namespace {

// A run of bytes that is a prefix of the other sorts first, so an empty signature is lower than a
// non-empty one.
int CompareBytes(ByteView a, ByteView b) {
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

ByteView SigBytes(const std::optional<Bytes>& sig) {
  return sig ? ByteView(*sig) : ByteView();
}

bool Signed(const Payload* payload, const std::optional<Bytes>& sig, std::string_view author) {
  return !author.empty() && sig.has_value() && payload != nullptr;
}

// Counts the same three lists as OrgCount in hash_rules.cc, so once the scores tie, the size check
// inside OrgCompare ties too and the hashes decide.
size_t Score(const Payload* p) {
  return p == nullptr ? 0 : p->Nodes.size() + p->TXs.size() + p->Names.size();
}

// The order on two rivals; orgCompare gives the organizer-payload step, asked only when
// both are signed.
template <class OrgStep>
bool Better(const Payload* their_payload, const std::optional<Bytes>& their_sig,
            std::string_view their_author, const Payload* our_payload,
            std::string_view our_author, const std::optional<Bytes>& our_sig,
            OrgStep orgCompare) {
  // The optional is tested, not the verdict in it: a held false is a final answer too.
  if (std::optional<bool> v = GlobalBetterBeforeOrg(their_payload, their_sig, their_author,
                                                    our_payload, our_author, our_sig)) {
    return *v;
  }
  // The signs differ on purpose: a positive organizer result favours theirs, while for signatures
  // the lower bytes win, so there a negative one does.
  if (int c = orgCompare(); c != 0) return c > 0;
  if (int c = CompareBytes(SigBytes(their_sig), SigBytes(our_sig)); c != 0) return c < 0;
  // Strictly less, so rivals equal in every step give false and ours is kept.
  return their_author < our_author;
}

}  // namespace

std::optional<bool> GlobalBetterBeforeOrg(const Payload* their_payload,
                                          const std::optional<Bytes>& their_sig,
                                          std::string_view their_author,
                                          const Payload* our_payload, std::string_view our_author,
                                          const std::optional<Bytes>& our_sig) {
  const bool theirs_signed = Signed(their_payload, their_sig, their_author);
  const bool ours_signed = Signed(our_payload, our_sig, our_author);
  if (theirs_signed != ours_signed) return theirs_signed;
  // Both sides are equal in signedness here, so this is the case of two unsigned blocks.
  if (!theirs_signed) return false;
  const size_t theirs = Score(their_payload), ours = Score(our_payload);
  if (theirs != ours) return theirs > ours;
  return std::nullopt;
}

bool IsSigned(const Block& b) { return Signed(b.Payload.get(), b.Signature, b.Head().NodeID); }

bool GlobalBetter(const Payload* their_payload, const std::optional<Bytes>& their_sig,
                  std::string_view their_author, const Payload* our_payload,
                  std::string_view our_author, const std::optional<Bytes>& our_sig) {
  return Better(their_payload, their_sig, their_author, our_payload, our_author, our_sig,
                [&] { return OrgCompare(their_payload, our_payload); });
}

bool GlobalBetter(const Payload* their_payload, const std::optional<common::Hash>& their_org,
                  const std::optional<Bytes>& their_sig, std::string_view their_author,
                  const Payload* our_payload, const std::optional<common::Hash>& our_org,
                  std::string_view our_author, const std::optional<Bytes>& our_sig) {
  return Better(their_payload, their_sig, their_author, our_payload, our_author, our_sig,
                [&] { return OrgCompare(their_payload, their_org, our_payload, our_org); });
}

bool GlobalBetter(const Block& theirs, const Block& ours) {
  return GlobalBetter(theirs.Payload.get(), theirs.Signature, theirs.Head().NodeID,
                      ours.Payload.get(), ours.Head().NodeID, ours.Signature);
}

std::string_view BeautyStep(const Block& a, const Block& b) {
  const bool sa = IsSigned(a);
  // Two unsigned blocks also end here, since the order goes no further for them.
  if (sa != IsSigned(b) || !sa) return "signed";
  if (Score(a.Payload.get()) != Score(b.Payload.get())) return "score";
  if (OrgCompare(a.Payload.get(), b.Payload.get()) != 0) return "hash";
  if (CompareBytes(SigBytes(a.Signature), SigBytes(b.Signature)) != 0) return "signature";
  if (a.Head().NodeID == b.Head().NodeID) return "equal";
  return "author";
}

}  // namespace blockchain
