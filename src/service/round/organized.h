// Organized payloads between their packing and their block: the committer's signature over a
// payload (the commit, which makes it a commitle), the check of a payload's committer, the
// adoption of the best commitle of each label with the voiding of a committer that sends two
// different ones, the gossip of each adopted commitle to two more nodes, the lookup through
// which the signers take it, and the memo of this node's own commits that reports when one
// reaches the chain.
//
// Thread safety: every function may be called from any task. Organized::take serialises
// whole adoptions; Organized::mu guards the held commitles, the void marks and the counts and
// is held only for one lookup or update, never while another lock is taken. Lock order:
// take -> mu -> ServiceCore::mu (the pool lock). The signed memo has its own lock, never held
// with another. Nothing is sent, verified or logged under mu.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "utils/verified_sigs.h"

namespace service {

// One adopted commitle: the payload, never changed once adopted (shared with committedPool
// and the signers), and the nodes it was gossiped to.
struct HeldOrg {
  std::shared_ptr<blockchain::Payload> p;
  std::set<std::string> sent;
};

// One own commit: its label and the text of its "_WON_" line.
struct SignedTuple {
  uint32_t h = 0;
  std::string t;
};

// The adoption registry and the memo of own commits; one per service.
struct Organized {
  std::mutex take;  // held for one whole adoption
  std::mutex mu;
  std::map<uint32_t, HeldOrg> m;                        // guarded by mu: label -> commitle
  std::map<uint32_t, std::set<std::string>> voided;     // guarded by mu: label -> committers
  std::map<std::string, int> stat;                      // guarded by mu: outcome -> count

  struct Signed {
    std::mutex mu;
    std::map<std::string, SignedTuple> m;  // guarded by mu: committer signature -> commit
  } signedMemo;
};

// Makes p a commitle of `committer` on the tip `prev`: sets the committer, clears the hash,
// signs the OrgDigest with the node's key, files it with noteFinalized and logs "_ORG_".
// An error of the digest or the signing is returned unchanged.
brova::Error commitOrganized(RoundLayer& s, blockchain::Payload& p, const std::string& committer,
                             const common::Hash& prev);

// No error when the payload is empty and has no committer, or when its committer stands in
// the committer row of its label and signed its OrgDigest (a signature whose exact triple
// `known` holds is taken as valid).
brova::Error verifyOrganizer(RoundLayer& s, const blockchain::Payload& p,
                             const utils::VerifiedSigs* known = nullptr);

// The organizer-proof summary of the payload's label, for the "_ORG_" line.
std::string organizerOrg(RoundLayer& s, const blockchain::Payload& p);

// The ORGANIZED handler: a payload for the next label from a member of its committer row
// goes to orgTake; anything else is only counted.
void orgReceive(RoundLayer& s, const blockchain::Payload& p, const std::string& sender);

// Adoption of p (own: this node's commitle, not checked again; from: the sender, "" for own).
void orgTake(RoundLayer& s, const std::shared_ptr<blockchain::Payload>& p, bool own,
             const std::string& from);

// Spreads the held commitle of label h to two targets not yet sent to (while the lap is open).
void orgGossip(RoundLayer& s, uint32_t h, const std::string& from);

// The commitle the signers sign while the tip is `label`; none when there is none or its
// committer was voided at that label (the entry is dropped then).
std::shared_ptr<blockchain::Payload> orgHeld(RoundLayer& s, uint32_t label);

void orgVoid(RoundLayer& s, uint32_t label, const std::string& committer);
void orgNote(RoundLayer& s, std::string_view word);
// Forgets held commitles and void marks of labels below the tip's height.
void orgRetire(RoundLayer& s, uint32_t tipH);

// The "_ORGG_" statistics line of height h; the counts start again.
std::string orgLine(RoundLayer& s, uint32_t h);
std::string fmtOrgStat(uint32_t h, const std::map<std::string, int>& stat);

// Files an own commit under its committer signature; ntpNs 0 for an unknown network time.
void noteFinalized(RoundLayer& s, const blockchain::Payload& p, int64_t ntpNs, brova::Time now);
// For an appended block: logs "_WON_" when it carries an own commit, and forgets the commits
// of its height and below.
void noteWon(RoundLayer& s, const blockchain::BlockPtr& b);

}  // namespace service
