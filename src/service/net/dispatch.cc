/*
 * Takes raw envelope bytes through two stages: tests on their hash and on the type read from their
 * head, then decoding and the tests that need the decoded message. handleUDPMessage feeds
 * openEnvelope, which decodes; dispatchEnvelope enters with a message decoded already, and both
 * meet in dispatchOpened. The key from envelopeID is handed down, so admission, receive records
 * and handlers share one identity for the same bytes. Clock blocks leave the common path early and
 * follow the once-only rule in handleClockBlock. For the way out, consensusEnvelope and cbRaw
 * build envelope bytes.
 */
#include "service/net/dispatch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"

namespace service::net {

namespace {

ByteView Data(const UDPMessage& m) { return ByteView(m.Data.data(), m.Data.size()); }

}  // namespace

// Parts holds references, so copying it copies no state. handlers_ is const after this, and every
// call below tests its handler first, so an unset one skips that step.
Dispatcher::Dispatcher(Parts parts, EnvelopeHandlers handlers)
    : p_(parts), handlers_(std::move(handlers)) {}

// Row 2 is the third row, so a queue of two rows or fewer gives false instead of being indexed
// past its end.
bool Dispatcher::inOrganizerRow() const {
  const WorkerQueueRows queue = p_.node.workerQueue();
  if (queue.size() < 3) return false;
  const std::string self = p_.node.selfID();
  return std::any_of(queue[2].begin(), queue[2].end(),
                     [&](const blockchain::WorkerPair& m) { return m.PK == self; });
}

void Dispatcher::handleUDPMessage(ByteView data, const Endpoint& from) {
  const std::string ip = ipText(from);
  // An unreadable type compares unequal to kTo, so such a datagram still goes on to openEnvelope,
  // where decoding decides.
  if (sniffType(data) == types::kTo) {
    if (handlers_.takeToFrame) handlers_.takeToFrame(data, from);
    return;
  }
  // The id is empty because a datagram's source tells only an address.
  openEnvelope(data, ip, "");
}

void Dispatcher::openEnvelope(ByteView raw, std::string_view ip, std::string_view id) {
  const std::optional<std::string_view> sniffed = sniffType(raw);
  common::Hash key{};
  if (sniffed) {
    p_.env.envAdd(*sniffed, kEnvIn);
    key = envelopeID(raw);
    // Copies and foreign staged items end here, before the cost of decoding. Without a sniffed
    // type this test waits until dispatchEnvelope, after decoding.
    if (dropUnopened(raw, *sniffed, key, ip, id)) return;
  }
  const brova::MonoTime start = p_.clock.Mono();
  brova::Result<UDPMessage> m = decodeEnvelope(raw);
  if (!m) {
    brova::log::Lvlf5("openEnvelope: Unmarshal error: %v", m.error());
    return;
  }
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p_.clock.Mono() - start).count();
  p_.env.envAdd(m->Type, {{kEnvOpened, 1},
                          {kEnvDecodeNs, ns},
                          {kEnvOpenedBytes, static_cast<int64_t>(raw.size())}});
  // The decoded type is the one that counts. When it differs from the sniffed one, or none was
  // sniffed, dispatchEnvelope hashes, counts and tests again under the decoded type, so a staged
  // item cannot skip the foreign test through a different sniffed type.
  if (sniffed && *sniffed == m->Type) {
    dispatchOpened(raw, ip, id, key, *m, true);
  } else {
    dispatchEnvelope(raw, ip, id, *m);
  }
}

void Dispatcher::dispatchEnvelope(ByteView raw, std::string_view ip, std::string_view id,
                                  const UDPMessage& m) {
  const common::Hash key = envelopeID(raw);
  p_.env.envAdd(m.Type, kEnvIn);
  if (dropUnopened(raw, m.Type, key, ip, id)) return;
  dispatchOpened(raw, ip, id, key, m, false);
}

bool Dispatcher::dropUnopened(ByteView raw, std::string_view type, const common::Hash& key,
                              std::string_view ip, std::string_view id) {
  const int64_t bytes = static_cast<int64_t>(raw.size());
  // The copy test comes before the type tests, so consensus envelopes are subject to it too; the
  // exemption below covers only the foreign test.
  if (p_.admission.seenRaw(key)) {
    p_.env.envAdd(type, {{kEnvDup, 1}, {kEnvUnopened, 1}, {kEnvUnopenedBytes, bytes}});
    if (isRecordedType(type)) p_.rx.rxDup(key);
    if (type == types::kClockBlock) {
      if (handlers_.aubiDup) handlers_.aubiDup(ip, id, key);
      p_.lat.latNoteDup();
    }
    return true;
  }
  if (isConsensusType(type)) return false;
  // The tests run from left to right, so the worker queue is fetched only for a staged item whose
  // sender is not an intercomer.
  if (isStagedType(type) && !p_.admission.intercomer(ip, id) && !inOrganizerRow()) {
    p_.env.envAdd(type, {{kEnvForeign, 1}, {kEnvUnopened, 1}, {kEnvUnopenedBytes, bytes}});
    return true;
  }
  return false;
}

void Dispatcher::dispatchOpened(ByteView raw, std::string_view ip, std::string_view id,
                                const common::Hash& key, const UDPMessage& m, bool validated) {
  const std::string_view type = m.Type;
  // This branch must stay ahead of the death test and admitOncePerMsg: a clock block is admitted
  // by admitOncePerCB instead, once it is decoded.
  if (type == types::kClockBlock) {
    p_.env.envAdd(type, kEnvFirst);
    handleClockBlock(raw, ip, id, key, m, validated);
    return;
  }
  // DDSIG is exempt from the death test and goes straight to admission. Any other dead message is
  // still admitted, so that noteLowerWQ hears of its first copy only; nothing else is done with
  // it.
  if (type != types::kDDSig && p_.life.msgDead(m)) {
    p_.env.envAdd(type, kEnvDead);
    if (p_.admission.admitOncePerMsg(key, m) && handlers_.noteLowerWQ) handlers_.noteLowerWQ(m);
    return;
  }
  // From here on a message is new. All recording and handling below relies on this, since a second
  // pass would count the same envelope twice.
  if (!p_.admission.admitOncePerMsg(key, m)) {
    p_.env.envAdd(type, kEnvDup);
    if (isRecordedType(type)) p_.rx.rxDup(key);
    return;
  }
  p_.env.envAdd(type, kEnvFirst);
  if (handlers_.noteLowerWQ) handlers_.noteLowerWQ(m);
  p_.lat.t2Note(m);
  if (isRecordedType(type)) {
    const std::string author = authorOf(m);
    p_.arrivals.t2NoteArrival(m, author);
    // Without a known tip the arrival is recorded against height 0.
    p_.rx.rxFirst(author, p_.node.tipHeight().value_or(0), key, m);
    // Staged items are recorded on every node that gets this far, but only one acting as a
    // worker-queue member goes on to the handlers. The return must follow the recording, or other
    // nodes would lose their arrival records.
    if (isStagedType(type) && !actsAsWQM(p_.node.workerQueue(), p_.node.selfID())) return;
  }

  if (type == types::kTX) {
    if (handlers_.handleTX) handlers_.handleTX(m);
  } else if (type == types::kOCCB) {
    if (handlers_.takeOCCB) handlers_.takeOCCB(Data(m), ip, id);
  } else if (type == types::kDDSig) {
    // Read before decoding, so the time spent parsing does not make the signature look later than
    // it was.
    const brova::Time arrival = p_.clock.Now();
    auto sig = brova::json::Decode<OrganizerSig>(m.Data.text());
    if (!sig) {
      brova::log::Lvlf5("handleUDPMessage: DDSIG unmarshal error: %v", sig.error());
      return;
    }
    if (handlers_.handleDDSig) handlers_.handleDDSig(*sig, arrival);
  } else if (type == types::kOCHdr) {
    if (handlers_.takeOCHdr) handlers_.takeOCHdr(Data(m));
  } else if (type == types::kSigned) {
    auto decoded = brova::json::Decode<FinalizedPayload>(m.Data.text());
    if (!decoded) {
      brova::log::Lvlf5("handleUDPMessage: Unmarshal FinalizedPayload error: %v", decoded.error());
      return;
    }
    // Shared with the lap relay, which would otherwise decode it again.
    auto fp = std::make_shared<const FinalizedPayload>(std::move(*decoded));
    // Copied out because fp is moved into lapOffer in the same call that passes the signer.
    const std::string signer = fp->FinalizerNodeID;
    // Without a handler taken is false, so nothing is offered to the lap relay. signedN is told of
    // refused payloads as well, but needs a Payload to read the height and hash from.
    const bool taken = handlers_.handleFinalized && handlers_.handleFinalized(*fp, signer);
    if (fp->Payload != nullptr && handlers_.signedN) {
      handlers_.signedN(fp->Payload->Height, signer, taken, fp->Payload->Hash);
    }
    if (taken && handlers_.lapOffer) handlers_.lapOffer(raw, key, std::move(fp), signer, m, ip, id);
  } else if (type == types::kDDHello) {
    if (handlers_.handleDDHello) handlers_.handleDDHello(Data(m));
  } else if (type == types::kRefused) {
    if (handlers_.handleRefused) handlers_.handleRefused(Data(m), ip, id);
  } else if (type == types::kRegister) {
    if (handlers_.handleRegisterMsg) handlers_.handleRegisterMsg(m, ip);
  } else if (type == types::kCellBlock) {
    if (handlers_.handleCellBlock) handlers_.handleCellBlock(raw, ip, id, m);
  } else if (type == types::kOrganized) {
    auto p = brova::json::Decode<blockchain::Payload>(m.Data.text());
    if (!p) {
      brova::log::Lvlf5("handleUDPMessage: Unmarshal Payload error: %v", p.error());
      return;
    }
    auto payload = std::make_shared<blockchain::Payload>(std::move(*p));
    // Counted before orgReceive gets the shared payload, so the height and committer are read
    // while no handler holds it yet.
    if (handlers_.committedN) handlers_.committedN(payload->Height, payload->CommitterID, true, key);
    if (handlers_.orgReceive) handlers_.orgReceive(payload, id);
  } else if (type == types::kUpdateStaged) {
    if (handlers_.handleUpdateStaged) handlers_.handleUpdateStaged(m, ip);
  } else if (type == types::kRegisterStaged) {
    if (handlers_.handleRegisterStaged) handlers_.handleRegisterStaged(m, ip);
  } else {
    brova::log::Lvlf5("handleUDPMessage: Unknown message type: %q", type);
  }
}

void Dispatcher::handleClockBlock(ByteView raw, std::string_view ip, std::string_view id,
                                  const common::Hash& key, const UDPMessage& m, bool validated) {
  // The envelope's check covered its data, a JSON value within it (when it has one).
  brova::json::DecodeOptions o;
  // Skipping the JSON check is allowed only if openEnvelope decoded these very bytes. Empty data
  // was no value for that check to cover, so it is checked in full here.
  o.validated = validated && !m.Data.empty();
  auto decoded = brova::json::Decode<blockchain::ClockBlock>(m.Data.text(), o);
  if (!decoded) {
    brova::log::Lvlf5("handleUDPMessage: CLOCKBLOCK unmarshal error: %v", decoded.error());
    return;
  }
  auto cb = std::make_shared<blockchain::ClockBlock>(std::move(*decoded));
  // Valid JSON can still leave these pointers null. The test comes before any handler sees the
  // block, so handlers can rely on a header, a block and a block header.
  if (cb->Header == nullptr || cb->NewBlock == nullptr || cb->NewBlock->Header == nullptr) {
    brova::log::Lvl5("handleUDPMessage: CLOCKBLOCK decoded with nil header/block — dropping");
    return;
  }
  // Passed on in the bytes it came in, so that it keeps its identity.
  cb->Raw.assign(raw.begin(), raw.end());
  // Called before admission by clock block, so it also hears of a block that admitOncePerCB then
  // refuses.
  if (handlers_.aubiFirst) handlers_.aubiFirst(cb, ip, id, key);
  if (!p_.admission.admitOncePerCB(*cb, key)) return;
  // Passing down comes before the round engine and does not depend on its result: a handleCB error
  // is only logged, after the block has been handed on.
  if (handlers_.passDownCB) handlers_.passDownCB(cb, ip, id);
  if (!p_.node.isFull() || !handlers_.handleCB) return;
  if (brova::Error err = handlers_.handleCB(cb, false, ip, id)) {
    brova::log::Lvlf5("handleUDPMessage: CLOCKBLOCK handleClockBlockMessage error: %v", err);
  }
}

// Copies the message's height to the envelope, so an ORGANIZED payload of height 120 gives Height
// 120. A SIGNED message without a payload has no height to copy and gets 0. The raw bytes are
// encoded last, when all three fields are set.
ConsensusEnvelope consensusEnvelope(const ConsensusMessage& message) {
  std::string_view type;
  uint32_t h = 0;
  std::string data;
  if (const auto* fp = std::get_if<FinalizedPayload>(&message)) {
    type = types::kSigned;
    h = fp->Payload != nullptr ? fp->Payload->Height : 0;
    data = brova::json::Encode(*fp);
  } else if (const auto* p = std::get_if<blockchain::Payload>(&message)) {
    type = types::kOrganized;
    h = p->Height;
    data = brova::json::Encode(*p);
  } else {
    const auto& sig = std::get<OrganizerSig>(message);
    type = types::kDDSig;
    h = sig.Height;
    data = brova::json::Encode(sig);
  }
  ConsensusEnvelope out;
  out.envelope.Type = std::string(type);
  out.envelope.Data = brova::json::RawJSON(data);
  out.envelope.Height = h;
  out.raw = encodeEnvelope(out.envelope);
  return out;
}

void Dispatcher::sendToVerifiers(const ConsensusMessage& message) {
  const ConsensusEnvelope c = consensusEnvelope(message);
  const std::string self = p_.node.selfID();
  // With no tip the own record is skipped, but the message still goes to the lap relay. Recording
  // comes first, under the hash of the exact bytes relayed.
  if (std::optional<uint32_t> tip = p_.node.tipHeight()) {
    p_.rx.rxOwn(c.envelope.Type, c.envelope.Height, self, *tip, envelopeID(c.raw));
  }
  if (handlers_.lapOwn) handlers_.lapOwn(c.raw, self, c.envelope);
}

std::optional<Bytes> cbBytes(const blockchain::ClockBlock& cb) {
  if (cb.NewBlock == nullptr || cb.NewBlock->Header == nullptr) return std::nullopt;
  return makeEnvelope(types::kClockBlock, brova::json::Encode(cb), cb.NewBlock->Header->Height);
}

// The first call on a block without Raw encodes it and keeps the result; later calls return the
// same bytes, and so the same envelopeID, even if cb has changed since. When cbBytes gives none,
// Raw stays empty and an empty value is returned.
Bytes cbRaw(blockchain::ClockBlock& cb) {
  if (cb.Raw.empty()) {
    if (std::optional<Bytes> b = cbBytes(cb)) cb.Raw = std::move(*b);
  }
  return cb.Raw;
}

}  // namespace service::net
