#include "service/colq/client_headers.h"

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/colq/colq_layer.h"
#include "service/core/own_wallet.h"
#include "service/net/envelope.h"
#include "service/peers/row_cache.h"
#include "service/peers/unicast.h"
#include "service/relay/cb_forward.h"
#include "service/round/pool_cleaning.h"
#include "service/rows/own_row.h"
#include "utils/short_form.h"

namespace service {

ClientHeaders::ClientHeaders(ColqLayer& s, std::string dir, std::shared_ptr<CellSigner> signer)
    : s_(s),
      signer_(signer ? std::move(signer) : std::make_shared<NodeCellSigner>(s)),
      tables_(s, std::move(dir)) {}

void ClientHeaders::headerToClients(const blockchain::BlockPtr& b) {
  if (!s_.IsFullServer() || !s_.sign || !b || !b->Header) return;
  const uint32_t h = b->Header->Height;
  const blockchain::BlockPtr tip = s_.Latest();
  if (!tip || tip->Head().Height != h) return;
  // The first block appended at a height claims it; a fork switch at the same height sends
  // nothing more.
  uint32_t sent = hdrSentH.load();
  do {
    if (sent >= h) return;
  } while (!hdrSentH.compare_exchange_weak(sent, h));

  const common::Hash hash = blockchain::BlockHash(*b->Header);
  const std::string self = s_.NodeID();
  int counted = 0, delivered = 0;
  for (const std::string& id : headerTargets(s_)) {
    if (!s_.clientCentres.isClientCentre(s_, id)) continue;
    ++counted;
    brova::Result<brova::Bytes> sig = signer_->signCell(blockchain::CellMsg(h, id, self, hash));
    if (!sig) continue;
    OCHdr data{b->Header, self, std::move(*sig)};
    net::UDPMessage m;
    m.Type = std::string(net::types::kOCHdr);
    m.Data = brova::json::RawJSON(brova::json::Encode(data));
    m.Height = h;
    const brova::Bytes raw = net::encodeEnvelope(m);
    if (raw.empty()) continue;
    s_.evidence->noteSigned(h, id);
    if (unicast(s_, id, raw, m)) ++delivered;
  }
  if (counted > 0) {
    brova::log::Lvlf5("_OCHDR_ H:%d header sent to %d/%d client centres", h, delivered, counted);
  }
}

void ClientHeaders::takeOCHdr(brova::ByteView data) {
  if (s_.IsFullServer() || data.size() > kOCHdrMaxData) return;
  brova::Result<OCHdr> m = brova::json::Decode<OCHdr>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!m || !m->Hdr) return;
  if (m->OC.empty() || m->OC.size() > kOCHdrMaxOC) return;
  if (m->Sig.empty() || m->Sig.size() > kOCHdrMaxSig) return;
  const blockchain::BlockHeader& hdr = *m->Hdr;
  const common::Hash hash = blockchain::BlockHash(hdr);
  if (!judged(*m, hash)) return;
  tables_.noteOCHdrTable(m->OC, hdr, clientTip.load());
  noteSeenCB(s_, hdr.NodeID, hdr.Height);
  clientHeight(hdr);
}

bool ClientHeaders::judged(const OCHdr& m, const common::Hash& hash) {
  const uint32_t h = m.Hdr->Height;
  if (s_.evidence->noteOCSig(h, hash, m.OC, m.Sig)) return true;
  if (!s_.sign) return false;
  bool held = false, seed = false;
  {
    std::lock_guard lock(s_.colSessMu);
    held = s_.colSess.contains(m.OC);
    for (const auto& [host, did] : s_.seedSessID) seed = seed || did == m.OC;
  }
  if (!held || ownRow(s_)) return false;
  if (s_.sign->VerifyStrofPublic(m.OC, blockchain::CellMsg(h, s_.NodeID(), m.OC, hash), m.Sig)) {
    return false;
  }
  // The row read as missing may have landed since: read it again, once per height.
  uint32_t asked = rowAskedH_.load();
  bool ask = false;
  while (asked < h && !(ask = rowAskedH_.compare_exchange_weak(asked, h))) {
  }
  if (ask) {
    markOwnRowDirty(s_);
    if (ownRow(s_)) return s_.evidence->noteOCSig(h, hash, m.OC, m.Sig);
  }
  if (seed) noteSeenCB(s_, m.OC, h);
  return false;
}

void ClientHeaders::clientHeight(const blockchain::BlockHeader& hdr) {
  const uint32_t h = hdr.Height;
  uint32_t tip = clientTip.load();
  do {
    if (tip >= h) return;
  } while (!clientTip.compare_exchange_weak(tip, h));

  auto b = std::make_shared<blockchain::Block>();
  b->Header = std::make_shared<blockchain::BlockHeader>(hdr);
  b->Payload = std::make_shared<blockchain::Payload>();
  if (s_.chain) {
    // Two heights taken at once may reach here out of order: only the newest becomes the tip.
    std::lock_guard lock(s_.chain->writeMu);
    if (clientTip.load() == h) blockchain::UpdateLatest(*s_.chain, b);
  }
  brova::log::Lvlf5("_CLIENTH_ H:%d from its OCs (%s)", h, utils::Short(hdr.NodeID));
  ColqLayer& s = s_;
  s.Go([&s, b] { cleanEachHeightAt(s, b, 0); });
  s.Go([&s, h] { refreshOwnWallet(s, h); });
  s.scheduleRoutine();
}

void refreshOwnWallet(ColqLayer& s, uint32_t h) {
  if (!s.chain) return;
  std::optional<blockchain::WalletBalance> w;
  if (blockchain::Phone.load()) {
    w = blockchain::walletOfRemote(*s.chain, s.NodeID());
  } else {
    w = blockchain::WalletOf(*s.chain, s.NodeID());
  }
  if (!w) return;
  keepOwnWallet(s, OwnWallet{w->balance, w->paid, h});
}

}  // namespace service
