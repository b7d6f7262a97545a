/*
 * Reads and writes the envelope format and answers questions about a type without decoding more
 * than needed. sniffType looks only at the leading bytes, decodeEnvelope parses the whole, and
 * authorOf parses the inner data once more for a single key chosen by type. envelopeID hashes the
 * encoded bytes, so identity belongs to an encoding and not to its content. Nothing here keeps
 * state.
 */
#include "service/net/envelope.h"

#include <cstring>

#include "blockchain/model/hash_rules.h"
#include "brova/base/hex.h"

namespace service::net {

namespace {

// Matched byte for byte: an envelope with a space after the brace, or with another key first, is
// not sniffed and must be decoded to learn its type.
constexpr std::string_view kTypeHead = "{\"type\":\"";
// The longest type the sniff reads.
constexpr size_t kSniffMax = 32;

// Just the key each type names its author by; unknown keys are skipped.
struct SignerOnly {
  std::string signer;
  BROVA_RECORD(SignerOnly, "service.SignerOnly", BROVA_FIELD(signer, "signer"));
};
struct SignedAuthor {
  std::string signer;
  BROVA_RECORD(SignedAuthor, "service.SignedAuthor", BROVA_FIELD(signer, "signer_node_id"));
};
struct OCAuthor {
  std::string oc;
  BROVA_RECORD(OCAuthor, "service.OCAuthor", BROVA_FIELD(oc, "oc"));
};
struct ReporterAuthor {
  std::string reporter;
  BROVA_RECORD(ReporterAuthor, "service.ReporterAuthor", BROVA_FIELD(reporter, "reporter"));
};
struct OrganizerAuthor {
  std::string organizer;
  BROVA_RECORD(OrganizerAuthor, "service.OrganizerAuthor",
               BROVA_FIELD(organizer, "organizer"));
};
struct TXParties {
  std::string From;
  std::string To;
  BROVA_RECORD(TXParties, "service.TXParties", BROVA_FIELD(From), BROVA_FIELD(To));
};
struct RowID {
  std::string id;
  BROVA_RECORD(RowID, "service.RowID", BROVA_FIELD(id, "id"));
};
// A pointer, so that a row without a Node can be told apart; authorOf then gives an empty author.
struct RowHolder {
  std::shared_ptr<RowID> Node;
  BROVA_RECORD(RowHolder, "service.RowHolder", BROVA_FIELD(Node));
};

// A failed decode gives an empty string, so callers cannot tell bad data from a missing author.
template <class R, class Pick>
std::string Read(std::string_view data, Pick pick) {
  auto r = brova::json::Decode<R>(data);
  if (!r) return {};
  return pick(*r);
}

}  // namespace

bool isConsensusType(std::string_view t) {
  return t == types::kSigned || t == types::kOrganized || t == types::kDDSig ||
         t == types::kDDHello;
}

bool isStagedType(std::string_view t) {
  return t == types::kTX || t == types::kRegisterStaged || t == types::kUpdateStaged;
}

bool isRecordedType(std::string_view t) { return isConsensusType(t) || isStagedType(t); }

// The result points into raw and is valid only as long as those bytes are. An empty type gives
// none.
std::optional<std::string_view> sniffType(std::string_view raw) {
  if (raw.size() <= kTypeHead.size() || raw.compare(0, kTypeHead.size(), kTypeHead) != 0) {
    return std::nullopt;
  }
  const std::string_view rest = raw.substr(kTypeHead.size());
  // One byte more than the longest type, to leave room for the closing quote: a 32-character type
  // has it at offset 32, the last byte searched, while a 33-character type is not found.
  const size_t look = std::min(rest.size(), kSniffMax + 1);
  const void* q = std::memchr(rest.data(), '"', look);
  if (q == nullptr) return std::nullopt;
  const size_t n = static_cast<const char*>(q) - rest.data();
  if (n == 0) return std::nullopt;
  return rest.substr(0, n);
}

std::optional<std::string_view> sniffType(ByteView raw) {
  return sniffType(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Covers every byte, so the same message encoded with different spacing gets another id. Pass
// envelopes on in their original bytes to keep copies recognisable.
common::Hash envelopeID(ByteView raw) { return blockchain::Sha256(raw); }

Bytes encodeEnvelope(const UDPMessage& m) {
  const std::string text = brova::json::Encode(m);
  return Bytes(text.begin(), text.end());
}

Bytes makeEnvelope(std::string_view type, std::string_view dataJSON, uint32_t height) {
  UDPMessage m;
  m.Type = std::string(type);
  m.Data = brova::json::RawJSON(dataJSON);
  m.Height = height;
  return encodeEnvelope(m);
}

brova::Result<UDPMessage> decodeEnvelope(ByteView raw) {
  return brova::json::Decode<UDPMessage>(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// ReplayFromH of 0 means no position, as does a null m. A hash that is not valid hex or has the
// wrong length leaves Hash as constructed, while FromH and Ord are still taken.
blockchain::ReplayPos replayPosOf(const UDPMessage* m) {
  blockchain::ReplayPos pos;
  if (m == nullptr || m->ReplayFromH == 0) return pos;
  pos.FromH = m->ReplayFromH;
  pos.Ord = m->ReplayOrd;
  auto h = brova::HexDecode(m->ReplayHash);
  if (h && h->size() == pos.Hash.size()) std::copy(h->begin(), h->end(), pos.Hash.begin());
  return pos;
}

// The inverse of replayPosOf. For a position with FromH 0 it leaves m untouched and does not clear
// fields set earlier.
void replayPos(UDPMessage& m, const blockchain::ReplayPos& pos) {
  if (pos.FromH == 0) return;
  m.ReplayFromH = pos.FromH;
  m.ReplayOrd = pos.Ord;
  m.ReplayHash = brova::HexEncode(ByteView(pos.Hash.data(), pos.Hash.size()));
}

// The author is what the data claims; no signature is checked here. A type without a rule gives an
// empty string.
std::string authorOf(const UDPMessage& m) {
  const std::string_view data = m.Data.text();
  const std::string_view t = m.Type;
  if (t == types::kTX) {
    // A transaction without a From is put down to its receiver, so From "" and To "b" gives "b".
    return Read<TXParties>(data, [](const TXParties& p) { return p.From.empty() ? p.To : p.From; });
  }
  if (t == types::kOCCB || t == types::kOCHdr) {
    return Read<OCAuthor>(data, [](const OCAuthor& a) { return a.oc; });
  }
  if (t == types::kDDSig || t == types::kDDHello) {
    return Read<SignerOnly>(data, [](const SignerOnly& a) { return a.signer; });
  }
  if (t == types::kSigned) {
    return Read<SignedAuthor>(data, [](const SignedAuthor& a) { return a.signer; });
  }
  if (t == types::kRefused) {
    return Read<ReporterAuthor>(data, [](const ReporterAuthor& a) { return a.reporter; });
  }
  if (t == types::kOrganized) {
    return Read<OrganizerAuthor>(data, [](const OrganizerAuthor& a) { return a.organizer; });
  }
  if (t == types::kRegister || t == types::kRegisterStaged || t == types::kUpdateStaged) {
    return Read<RowHolder>(data, [](const RowHolder& r) {
      return r.Node != nullptr ? r.Node->id : std::string();
    });
  }
  return {};
}

}  // namespace service::net
