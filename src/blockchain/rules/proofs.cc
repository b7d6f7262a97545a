/*
 * Ties attendance to this chain by comparing the digest each proof signed with one computed here
 * from the drawn row. Both checkers get the row through OrganizerRow, hash it with HC and leave
 * the signature for last, since it costs the most. VerifyProofs takes many signers at one height
 * and draws once; AttendanceOf takes one signer over many heights and draws for each proof. A set
 * is accepted whole or refused at its first failing proof.
 */
#include "blockchain/rules/proofs.h"

#include <algorithm>

#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

constexpr std::string_view kHCPrefix = "zorvane-hc|";

ByteView Head3(const common::Hash& h) { return ByteView(h.data(), 3); }

// The message is rebuilt from the proof's own H and HC, so a good signature alone says nothing
// about this chain; both callers compare HC with their own digest first.
brova::Error Check(const Verifier& verify, std::string_view did, const Attend& proof) {
  const common::Hash msg = DDMessage(proof.H, proof.HC);
  const ByteView m(msg.data(), msg.size());
  if (verify) return verify(did, m, proof.Sig);
  return utils::VerifyStrofPublic(did, m, proof.Sig);
}

bool InRow(const std::vector<std::string>& row, std::string_view did) {
  return std::ranges::find(row, did) != row.end();
}

}  // namespace

common::Hash HC(uint32_t h, const std::vector<std::string>& row) {
  HashStream s;
  s.PutRaw(kHCPrefix);
  s.PutUint32BE(h);
  for (const std::string& did : row) {
    s.PutRaw(did);
    // The zero byte ends each DID, so the rows {"ab", "c"} and {"a", "bc"} give different digests.
    s.PutUint8(0);
  }
  return s.Sum();
}

brova::Result<common::Hash> HCAt(BlockChain& bc, uint32_t h) {
  brova::Result<DIDList> row = OrganizerRow(bc, h + 2);
  if (!row) return brova::Fail(row.error());
  return HC(h, *row);
}

brova::Error VerifyProofs(BlockChain& bc, uint32_t h, const std::vector<std::optional<Attend>>& proofs,
                          const Verifier& verify) {
  if (proofs.empty()) return {};
  brova::Result<DIDList> row = OrganizerRow(bc, h + 2);
  if (!row) return row.error();
  const common::Hash hc = HC(h, *row);
  for (const std::optional<Attend>& p : proofs) {
    if (!p || p->DID.empty() || p->Sig.empty()) {
      return brova::Error::New(
          "dd: an incomplete proof (key, data and signature all travel together)");
    }
    const std::string who = utils::Short(p->DID);
    if (p->H != h) return brova::Errorf("dd: %s proves H_%d in a set for H_%d", who, p->H, h);
    if (!InRow(*row, p->DID)) return brova::Errorf("dd: %s is not in the row drawn for H_%d", who, h);
    if (p->HC != hc) {
      return brova::Errorf("dd: %s signed digest %x, this chain's is %x", who, Head3(p->HC), Head3(hc));
    }
    if (brova::Error err = Check(verify, p->DID, *p)) return brova::Errorf("dd: %s: %v", who, err);
  }
  return {};
}

brova::Result<std::optional<std::set<uint32_t>>> AttendanceOf(BlockChain& bc, std::string_view pk,
                                                              uint32_t from, uint32_t to,
                                                              const std::vector<Attend>& proofs,
                                                              const Verifier& verify) {
  // An empty optional tells a claim without proofs apart from a set of paid heights.
  if (proofs.empty()) return std::optional<std::set<uint32_t>>();
  const std::string claimant = utils::Short(pk);
  std::set<uint32_t> paid;
  for (const Attend& p : proofs) {
    if (p.DID != pk) {
      return brova::Fail(brova::Errorf("dd: a claim of %.8s carries %.8s's proof", claimant,
                                       utils::Short(p.DID)));
    }
    // A proof of H = 10 pays height 13. Its signer must be in OrganizerRow(12), which is the draw
    // at 9.
    const uint32_t at = p.H + 3;
    if (at < from || at > to) {
      return brova::Fail(brova::Errorf("dd: a proof of H_%d pays H_%d, outside H_%d..H_%d", p.H, at,
                                       from, to));
    }
    // Two proofs of one H give the same paid height. The set would merge them silently, so the
    // second is refused instead, before another row is drawn for it.
    if (paid.contains(at)) return brova::Fail(brova::Errorf("dd: H_%d claimed twice", at));
    brova::Result<DIDList> row = OrganizerRow(bc, p.H + 2);
    if (!row) return brova::Fail(brova::Errorf("dd: H_%d: %w", at, row.error()));
    if (!InRow(*row, pk)) {
      return brova::Fail(brova::Errorf("dd: %.8s not in the row drawn for H_%d", claimant, at));
    }
    const common::Hash hc = HC(p.H, *row);
    if (p.HC != hc) {
      return brova::Fail(
          brova::Errorf("dd: H_%d: digest %x, this chain's %x", at, Head3(p.HC), Head3(hc)));
    }
    if (brova::Error err = Check(verify, pk, p)) {
      return brova::Fail(brova::Errorf("dd: H_%d: %w", at, err));
    }
    paid.insert(at);
  }
  return std::optional<std::set<uint32_t>>(std::move(paid));
}

}  // namespace blockchain
