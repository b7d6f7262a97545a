/*
 * Wires the evidence and pay parts into one object and forwards calls to them. The parts don't
 * know each other: the constructor hands each one callbacks that reach the service or a sibling,
 * so a settled block passes from the online evidence through the lane to the first-seen store, and
 * a claim draws its evidence from the online part. These callbacks hold references to the service
 * and to this object, so neither may go while a part can still call.
 */
#include "service/payload/node_evidence.h"

#include <memory>

#include "blockchain/handle/registries.h"
#include "blockchain/rules/population.h"
#include "blockchain/store/block_read.h"
#include "service/base/helpers.h"
#include "service/payload/cell_lines.h"
#include "service/payload/exp_pay.h"
#include "service/payload/list_pay.h"
#include "service/payload/oc_bit.h"
#include "service/payload/payload_layer.h"
#include "service/peers/row_cache.h"

namespace service {

namespace {

// Both references are captured, not copied, so the service and the column cache must live as long
// as the store may call these. Without a chain the gap is reported as 0.
AubiStore::Deps firstSeenDeps(PayloadLayer& s, ColumnBits& bits) {
  AubiStore::Deps d;
  d.dir = nodeDataDir();
  d.ocBit = [&s, &bits](std::string_view ip, const std::string& id) {
    return bits.ocBit(s, ip, id);
  };
  d.paycheckGap = [&s](uint32_t h) { return s.chain ? blockchain::PaycheckGap(*s.chain, h) : 0; };
  d.tipH = [&s] { return s.GetLatestBlockHeight(); };
  // Only a node with a chain database settles, and so drops what it holds.
  d.holds = [] { return !blockchain::NoDB.load() && !blockchain::Phone.load(); };
  return d;
}

}  // namespace

// Members are built in the order the class declares them, whatever the order here: bits_ and aubi_
// must stay declared before online_, and online_ before claims_, since the later ones are given
// callbacks into the earlier ones.
NodeEvidence::NodeEvidence(PayloadLayer& s, Upper up)
    : s_(s),
      aubi_(std::make_shared<AubiStore>(firstSeenDeps(s, bits_))),
      settleLane_(s.tasks),
      online_(OnlineEvidence::Deps{
          .full = s.IsFullServer(),
          .dir = nodeDataDir(),
          .me = [&s] { return s.NodeID(); },
          .sign = [&s] { return s.sign; },
          .ownRow = [&s] { return ownRow(s); },
          .tip = [&s] { return s.Latest(); },
          .blockAt = [&s](uint32_t h) -> blockchain::BlockPtr {
            return s.chain ? blockchain::Read_Height(*s.chain, h) : nullptr;
          },
          .settleFirstSeen =
              [this, aubi = std::weak_ptr<AubiStore>(aubi_)](const blockchain::BlockPtr& b) {
                // The weak pointer is locked when the job is queued, not when it runs, so a
                // waiting job owns the store; the callback itself does not keep the store alive.
                settleLane_.Go([store = aubi.lock(), b] {
                  if (store) store->aubiSettle(b);
                });
              },
          .keepFirstSeenFrom = [aubi = aubi_.get()](uint32_t from) { aubi->aubiKeepFrom(from); },
      }),
      claims_(s, claimDeps(up)),
      records_(s, OwnerRecords::Deps{.dir = nodeDataDir(), .told = up.told, .paidAt = {}}),
      transfers_(transferDeps(s)) {}

NodeEvidence::NodeEvidence(PayloadLayer& s) : NodeEvidence(s, Upper{}) {}

// Takes its argument by value, so moving ownProofs out below leaves the caller's copy whole; the
// constructor still reads up.told from its own. The callbacks capture this object, which must
// outlive the claims built from them.
PayClaims::Deps NodeEvidence::claimDeps(Upper up) {
  return PayClaims::Deps{
      .evidenceFor = [this](uint32_t f, uint32_t to) { return online_.evidenceFor(f, to); },
      .runSigs = [this](const std::vector<blockchain::CellRun>& runs,
                        const blockchain::EvidenceByHeight& ev) { return online_.runSigs(runs, ev); },
      .pruneEvidence = [this](uint32_t paid) { online_.pruneEvidence(paid); },
      .logCellClaim = [this](uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                             const blockchain::EvidenceByHeight& ev) { logCellClaim(f, to, work, ev); },
      .ownProofs = std::move(up.ownProofs),
      .sign = {},
  };
}

void NodeEvidence::aubiFirst(const blockchain::ClockBlock& cb, std::string_view senderIP,
                             const std::string& senderDID, const common::Hash& envelope) {
  aubi_->aubiFirst(cb, senderIP, senderDID, envelope);
}

void NodeEvidence::aubiDup(std::string_view senderIP, const std::string& senderDID,
                           const common::Hash& envelope) {
  aubi_->aubiDup(senderIP, senderDID, envelope);
}

std::string NodeEvidence::aubiLine(uint32_t h) { return aubi_->aubiLine(h); }

std::optional<AubiHeld> NodeEvidence::aubiHeld(const common::Hash& envelope) {
  return aubi_->aubiHeld(envelope);
}

bool NodeEvidence::noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                             brova::ByteView sig) {
  return online_.noteOCSig(h, hash, oc, sig);
}

void NodeEvidence::noteSigned(uint32_t h, const std::string& centre) {
  online_.noteSigned(h, centre);
}

void NodeEvidence::settleEvidence(const BlockPtr& b) { online_.settleEvidence(b); }

void NodeEvidence::logCellClaim(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                                const blockchain::EvidenceByHeight& ev) {
  // The service:: prefix is needed: inside the class the bare name finds the member, which hides
  // the free function with the extra block reader.
  service::logCellClaim(f, to, work, ev, [this](uint32_t h) -> blockchain::BlockPtr {
    return s_.chain ? blockchain::Read_Height(*s_.chain, h) : nullptr;
  });
}

brova::Result<std::shared_ptr<api::PayReply>> NodeEvidence::ListPay(api::PayRequest* r) {
  // The request is dereferenced unchecked, so the caller must pass a non-null pointer.
  return service::ListPay(s_, *r);
}

void NodeEvidence::expPayLoop(const brova::network::Event& stop) {
  ExpPay traffic(s_, std::make_unique<ExpRng>());
  traffic.expPayLoop(stop);
}

}  // namespace service
