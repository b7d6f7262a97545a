/*
 * Decides whether a clock block's signature, and the attendance proofs it may carry, hold. cbSigOK
 * runs the cheap comparisons of height and hash first, then has proofsHold check the proofs as one
 * batch, and checks the author's signature last. Both signature checks go through s.sigMemo under
 * keys made from everything they depend on, while the chain's own rules are run again on every
 * call.
 */
#include "service/payload/sig_checks.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/payload/payload_layer.h"
#include "utils/bls.h"

namespace service {

namespace {

brova::ByteView View(std::string_view s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// The proofs of height h, checked with one product of pairings: the chain's rules (rows and
// challenges, which follow the chain) run on every call with a verifier that only collects;
// the batch of signatures, a pure function of its keys, messages and signatures, is memoised.
bool proofsHold(PayloadLayer& s, uint32_t h, const std::vector<std::optional<blockchain::Attend>>& proofs) {
  struct Owned {
    std::string did;
    brova::Bytes msg, sig;
  };
  // Holds copies, because the views passed to the verifier need not outlive its call. The checks
  // and key parts built below point into this list, so it must not change once they exist.
  std::vector<Owned> owned;
  owned.reserve(proofs.size());
  const blockchain::Verifier collect = [&](std::string_view did, brova::ByteView msg,
                                           brova::ByteView sig) {
    owned.push_back({std::string(did), brova::Bytes(msg.begin(), msg.end()),
                     brova::Bytes(sig.begin(), sig.end())});
    return brova::Error();
  };
  if (blockchain::VerifyProofs(*s.chain, h, proofs, collect)) return false;
  std::vector<utils::SigCheck> checks;
  // The leading word keeps these keys apart from the "cb" keys of cbSigOK in the same memo. Two
  // signatures give 1 + 3 * 2 = 7 parts.
  std::vector<brova::ByteView> parts = {View("proofs")};
  checks.reserve(owned.size());
  parts.reserve(1 + 3 * owned.size());
  for (const Owned& o : owned) {
    checks.push_back({o.did, o.msg, o.sig});
    parts.insert(parts.end(), {View(o.did), o.msg, o.sig});
  }
  const auto batch = [&] {
    std::optional<utils::BatchFault> fault = utils::VerifyBatch(checks);
    if (!fault) return brova::Error();
    // A fault that carries no error of its own is given a new one here.
    return fault->err ? fault->err : brova::Error::New("");
  };
  // cbSigOK passes its block height less 3, so h + 3 is that block's height again: block 10
  // carries proofs of height 7, filed under 10. Its own signature is filed under the same height.
  return !s.sigMemo.memoDo(h + 3, s.tipH(), batch, memoKey(parts));
}

brova::Error verifyBy(PayloadLayer& s, std::string_view did, brova::ByteView msg, brova::ByteView sig) {
  if (s.sign) return s.sign->VerifyStrofPublic(did, msg, sig);
  return utils::VerifyStrofPublic(did, msg, sig);
}

}  // namespace

bool cbSigOK(PayloadLayer& s, const blockchain::ClockBlock& cb) {
  if (!cb.Header || !cb.NewBlock || cb.Signature.empty()) return false;
  const blockchain::ClockBlockHeader& head = *cb.Header;
  if (cb.NewBlock->Head().Height != head.Height) return false;
  if (blockchain::BlockHash(*cb.NewBlock) != head.NewBlockHash) return false;

  if (!head.OrgSigs.empty()) {
    // Proofs are for the height three below, so block 4 with proofs of height 1 is the first that
    // can carry them.
    if (head.Height < 4 || !s.chain) return false;
    if (!proofsHold(s, head.Height - 3, head.OrgSigs)) return false;
    // The block's author has to be among those proving; valid proofs from others alone are not
    // enough.
    const bool authorProves = std::ranges::any_of(
        head.OrgSigs, [&](const auto& p) { return p && p->DID == head.NodeID; });
    if (!authorProves) return false;
    std::vector<blockchain::Attend> proofs;
    proofs.reserve(head.OrgSigs.size());
    for (const auto& p : head.OrgSigs) proofs.push_back(*p);
    // These have passed proofsHold on their own, so they enter the pool before the block's
    // signature is checked.
    for (const blockchain::Attend& a : proofs) s.orgSigs.put(a.H, a.DID, a.Sig, a.HC);
  }

  brova::Result<common::Hash> hash = blockchain::BlockHash(cb);
  if (!hash) return false;
  // Signer, hash and signature all go into the key, so a change in one of them leads to a separate
  // check.
  const std::array<brova::ByteView, 4> parts = {View("cb"), View(head.NodeID), View(*hash),
                                                brova::ByteView(cb.Signature)};
  const common::Hash key = memoKey(parts);
  const common::Hash signedHash = *hash;
  return !s.sigMemo.memoDo(
      cb.NewBlock->Head().Height, s.tipH(),
      [&] { return verifyBy(s, head.NodeID, View(signedHash), cb.Signature); }, key);
}

}  // namespace service
