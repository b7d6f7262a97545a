/*
 * Wraps forwarded clock blocks with a connector's signature and unwraps them at the receiving
 * centre. occbRaw signs the cell message, or reuses a remembered signature, and encodes the
 * envelope; takeOCCB opens the inner envelope and then hands a matching signature to the evidence
 * store.
 */
#include "service/colq/occb.h"

#include <utility>

#include "blockchain/ledger/paycheck.h"
#include "brova/base/json.h"
#include "service/colq/colq_layer.h"
#include "service/net/dispatch.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"

namespace service {

ConnectorCBs::ConnectorCBs(ColqLayer& s, std::shared_ptr<CellSigner> signer)
    : s_(s), signer_(signer ? std::move(signer) : std::make_shared<NodeCellSigner>(s)) {}

std::optional<brova::Bytes> ConnectorCBs::occbRaw(const blockchain::ClockBlock& cb,
                                                  brova::ByteView env,
                                                  const std::string& centre) {
  if (!s_.sign || !cb.Header || !cb.NewBlock || !cb.NewBlock->Header) return std::nullopt;
  const uint32_t h = cb.NewBlock->Header->Height;
  const common::Hash& hash = cb.Header->NewBlockHash;
  const std::string self = s_.NodeID();
  // The message covers height, centre, connector and block hash, so a signature made for one
  // centre is not reused for another.
  const common::Hash msg = blockchain::CellMsg(h, centre, self, hash);

  std::optional<brova::Bytes> sig;
  {
    std::lock_guard lock(occbSigs.mu);
    // Only a higher height empties the memo. A late block of a lower height shares the map without
    // confusion, since its key covers its own height.
    if (occbSigs.h < h) {
      occbSigs.sigs.clear();
      occbSigs.h = h;
    }
    if (auto it = occbSigs.sigs.find(msg); it != occbSigs.sigs.end()) sig = it->second;
  }
  if (!sig) {
    brova::Result<brova::Bytes> made = signer_->signCell(msg);
    if (!made) return std::nullopt;
    sig = std::move(*made);
    {
      std::lock_guard lock(occbSigs.mu);
      occbSigs.sigs[msg] = *sig;
    }
    // Reached only after a new signature; a copy served from the memo is not noted again.
    s_.evidence->noteSigned(h, centre);
  }

  OCCB data{brova::Bytes(env.begin(), env.end()), h, hash, self, std::move(*sig)};
  net::UDPMessage m;
  m.Type = std::string(net::types::kOCCB);
  m.Data = brova::json::RawJSON(brova::json::Encode(data));
  m.Height = h;
  brova::Bytes raw = net::encodeEnvelope(m);
  if (raw.empty()) return std::nullopt;
  return raw;
}

void ConnectorCBs::takeOCCB(brova::ByteView data, std::string_view senderIP,
                            const std::string& senderID) {
  // The size is checked before decoding, so an oversized datagram costs no JSON parsing.
  if (!s_.IsFullServer() || data.size() > kOCCBMaxData) return;
  brova::Result<OCCB> m = brova::json::Decode<OCCB>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!m) return;
  if (m->Env.empty() || m->Env.size() > kOCCBMaxEnv || m->OC.empty()) return;
  if (m->Sig.empty() || m->Sig.size() > kOCCBMaxSig) return;
  // The clock block arrives whatever becomes of the signature.
  if (s_.messages) s_.messages->dispatch().openEnvelope(m->Env, senderIP, senderID);
  const std::optional<AubiHeld> held = s_.evidence->aubiHeld(net::envelopeID(m->Env));
  // H and Hash are the sender's claims, so both must equal what is held for this very envelope
  // before the signature is passed on.
  if (!held || held->h != m->H || held->blk != m->Hash) return;
  (void)s_.evidence->noteOCSig(m->H, m->Hash, m->OC, m->Sig);
}

}  // namespace service
