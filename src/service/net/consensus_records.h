// The data records of the consensus envelopes that the dispatch decodes before it hands them
// to their handlers: a signer's signed payload (SIGNED) and an organizer's attendance
// signature (DDSIG). Their keys are what peers send.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "common/hash.h"

namespace service::net {

// A signer's signed payload for the next block.
struct FinalizedPayload {
  std::shared_ptr<blockchain::Payload> Payload;  // null: nothing signed
  common::Hash PrevHash{};                        // the tip the block is built on
  std::string FinalizerNodeID;                    // the signer
  brova::Bytes Signature;                         // over the active header's hash
  int64_t Timestamp = 0;                          // that header's stamp, Unix ns

  BROVA_RECORD(FinalizedPayload, "service.FinalizedPayload",
               BROVA_FIELD(Payload, "payload"),
               BROVA_FIELD(PrevHash, "prev_hash"),
               BROVA_FIELD(FinalizerNodeID, "signer_node_id"),
               BROVA_FIELD(Signature, "signature"),
               BROVA_FIELD(Timestamp, "timestamp", brova::kOmitEmpty));
};

// An organizer's signature over the height challenge of height H.
struct OrganizerSig {
  uint32_t Height = 0;
  std::string Signer;
  common::Hash HC{};
  brova::Bytes Sig;
  brova::Bytes Blk;  // the signer's block at Height, in the framework encoding
  int64_t Sent = 0;  // when the frame was built, Unix ns

  BROVA_RECORD(OrganizerSig, "service.OrganizerSig",
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(Signer, "signer"),
               BROVA_FIELD(HC, "hc"),
               BROVA_FIELD(Sig, "sig"),
               BROVA_FIELD(Blk, "blk", brova::kOmitEmpty),
               BROVA_FIELD(Sent, "sent", brova::kOmitEmpty));
};

}  // namespace service::net
