/*
 * Announces by a signed hello that this node is present for the tip's height, and checks such
 * hellos from others. Sender and receiver each derive the digest from their own chain, so a
 * signature verifies only where both reach the same one. A received hello must pass the cheaper
 * tests of size, height and row before its signature is checked; then follow the online note and
 * the handover. Outcomes gather in s.hellos until the round's line prints and clears them.
 */
#include "service/round/organizer_hellos.h"

#include <algorithm>

#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/round/round_layer.h"
#include "utils/bls.h"

namespace service {
namespace {

constexpr std::string_view kTaken = "taken";
constexpr std::string_view kHeight = "height";
constexpr std::string_view kNotInRow = "not in WQ[2]";

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

}  // namespace

void HelloStats::helloRefused(std::string_view reason) {
  const std::string_view key = reason.empty() ? kTaken : reason;
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
  ++it->second;
}

std::string HelloStats::helloLine(uint32_t h) {
  std::lock_guard lock(mu_);
  const auto of = [&](std::string_view k) {
    auto it = counts_.find(k);
    return it == counts_.end() ? int64_t{0} : it->second;
  };
  std::string line = brova::Sprintf("_HELLO_ H:%d taken %d refused: height %d, not in WQ[2] %d", h,
                                    of(kTaken), of(kHeight), of(kNotInRow));
  // Cleared under the same lock that covered the reading, so a hello counted by another task lands
  // in this line or the next and is not lost between them.
  counts_.clear();
  return line;
}

std::optional<OrgFrame> organizerHelloFrame(RoundLayer& s, const blockchain::BlockPtr& t) {
  if (!t || !t->Header || !s.chain || !s.sign) return std::nullopt;
  const std::string self = s.NodeID();
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  // The size test comes first because rows[2] exists only from three rows on.
  if (q.rows.size() <= 2 ||
      std::none_of(q.rows[2].begin(), q.rows[2].end(),
                   [&](const blockchain::WorkerPair& p) { return p.PK == self; })) {
    return std::nullopt;
  }
  const uint32_t h = t->Head().Height;
  brova::Result<common::Hash> hc = blockchain::HCAt(*s.chain, h);
  if (!hc) return std::nullopt;
  const common::Hash msg = blockchain::DDMessage(h, *hc);
  brova::Result<brova::Bytes> sig = s.sign->Sign(View(msg));
  if (!sig) return std::nullopt;
  noteOnline(s, h, self, h);

  OrganizerHello hello{.Height = h, .Signer = self, .Sig = std::move(*sig)};
  OrgFrame f;
  f.envelope.Type = std::string(net::types::kDDHello);
  f.envelope.Data = brova::json::RawJSON(brova::json::Encode(hello));
  f.envelope.Height = h;
  f.raw = net::encodeEnvelope(f.envelope);
  return f;
}

void handleDDHello(RoundLayer& s, brova::ByteView data) {
  if (data.size() > kHelloMax) return;
  brova::Result<OrganizerHello> hello = brova::json::Decode<OrganizerHello>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!hello || hello->Signer.empty() || hello->Signer.size() > kHelloSignerMax) return;
  const blockchain::BlockPtr tip = s.chain ? s.Latest() : nullptr;
  if (!tip || !tip->Header) return;
  const uint32_t t = tip->Head().Height;
  const uint32_t h = hello->Height;
  // With the tip at 100, hellos for 99, 100 and 101 pass, while 98 and 102 are refused. The sums
  // are made in 64 bits so that they cannot wrap at the top of uint32_t.
  if (uint64_t{h} + 1 < t || h > uint64_t{t} + 1) {
    s.hellos.helloRefused(kHeight);
    return;
  }
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, h + 2);
  if (!row || std::find(row->begin(), row->end(), hello->Signer) == row->end()) {
    s.hellos.helloRefused(kNotInRow);
    return;
  }
  const common::Hash msg = blockchain::DDMessage(h, blockchain::HC(h, *row));
  // A true result means the check failed. Signer is both the row entry and the key text, so the
  // member found above must be the one who signed.
  if (utils::VerifyStrofPublic(hello->Signer, View(msg), hello->Sig)) return;
  noteOnline(s, h, hello->Signer, t);
  handoverTo(s, hello->Signer, h);
  s.hellos.helloRefused("");
}

std::string helloLine(RoundLayer& s, uint32_t h) { return s.hellos.helloLine(h); }

}  // namespace service
