// Connector-signed clock blocks. A full server's pay rests on its connectors' signatures over
// the blocks it sees, and full servers get no "OCHDR" headers: instead a connector wraps each
// clock block it forwards to a full-server centre in an "OCCB" datagram carrying its signature
// for that centre over the cell message of the clock block's height and new-block hash. The
// centre opens the inner envelope as if it had come directly, then keeps the signature as
// evidence when it matches the first-seen copy held for that envelope.
//
// Thread safety: occbRaw runs on the forwarding tasks and takeOCCB on the UDP workers,
// several at once. The memo's lock is held only around map access, never while signing: two
// tasks may sign one message at once, both signatures are good and the later store wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/colq/cell_signer.h"

namespace service {

class ColqLayer;

// The data of an "OCCB" envelope.
struct OCCB {
  brova::Bytes Env;    // the clock block's envelope as the connector received it
  uint32_t H = 0;      // the height of the clock block's new block
  common::Hash Hash{};  // the new block's hash as the clock block's header states it
  std::string OC;      // the connector's DID
  brova::Bytes Sig;    // its signature over the cell message for (H, centre, OC, Hash)

  BROVA_RECORD(OCCB, "service.OCCB",
               BROVA_FIELD(Env, "env"),
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(OC, "oc"),
               BROVA_FIELD(Sig, "sig"));
};

// The size bounds of an OCCB's data and its fields.
inline constexpr size_t kOCCBMaxData = 1 << 20;
inline constexpr size_t kOCCBMaxEnv = 512 * 1024;
inline constexpr size_t kOCCBMaxSig = 256;

class ConnectorCBs {
 public:
  // signer: the node's when null.
  explicit ConnectorCBs(ColqLayer& s, std::shared_ptr<CellSigner> signer = nullptr);

  // Connector side: the whole "OCCB" datagram of clock block cb (received as `env`) for
  // `centre`; none when it cannot be built, and the plain clock block goes instead.
  std::optional<brova::Bytes> occbRaw(const blockchain::ClockBlock& cb, brova::ByteView env,
                                      const std::string& centre);
  // Centre side: the data of an "OCCB" envelope from that sender.
  void takeOCCB(brova::ByteView data, std::string_view senderIP, const std::string& senderID);

 private:
  ColqLayer& s_;
  std::shared_ptr<CellSigner> signer_;
  // The signatures of one height by cell message; a higher height empties it.
  struct Memo {
    std::mutex mu;
    uint32_t h = 0;                              // guarded by mu
    std::map<common::Hash, brova::Bytes> sigs;  // guarded by mu
  } occbSigs;
};

}  // namespace service
