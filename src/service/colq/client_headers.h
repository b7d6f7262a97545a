// The headers a connector signs for its client centres, and the client's tip built from
// them. A client keeps no chain: every full server, as a connector, sends each client centre
// it serves the header of each new block once per height in an "OCHDR" datagram, signed for
// that centre over the cell message. The client takes a header whose signature its evidence
// accepts, records it in that connector's table, and raises its header-only tip, which
// refreshes its stored own-wallet record (own_wallet.h).
//
// A node without a row has no column to judge a header by, and it registers only once it has
// noted a full server as seen: a header its seed session's far end signed for it notes that
// seed, which the registration then goes to; the header itself is not taken. A client with no
// chain database hears of no change of its own row, so a good header from a peer it holds a
// session to has the missing row read again, once per height: the registration may have
// landed.
//
// Any one connector of the column can raise the tip to a height it signs for: the header
// carries no author signature the client could check, and the tip never moves down.
//
// Thread safety: headerToClients runs on one task per appended block and takeOCHdr on the UDP
// workers, several at once. hdrSentH and clientTip change only by compare-and-swap, so one
// caller sends a height and one advances the tip to it; the tables have their own lock. The
// tasks started here reach only the service, never this object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "service/colq/cell_signer.h"
#include "service/colq/ochdr_tables.h"

namespace service {

class ColqLayer;

// The data of an "OCHDR" envelope.
struct OCHdr {
  std::shared_ptr<blockchain::BlockHeader> Hdr;  // null: none sent
  std::string OC;                                // the connector's DID
  brova::Bytes Sig;                              // its signature over the cell message

  BROVA_RECORD(OCHdr, "service.OCHdr",
               BROVA_FIELD(Hdr, "hdr"),
               BROVA_FIELD(OC, "oc"),
               BROVA_FIELD(Sig, "sig"));
};

// The size bounds of an OCHDR's data and its fields.
inline constexpr size_t kOCHdrMaxData = 65536;
inline constexpr size_t kOCHdrMaxOC = 512;
inline constexpr size_t kOCHdrMaxSig = 256;

class ClientHeaders {
 public:
  // dir: the node's data directory, where the tables live; signer: the node's when null.
  ClientHeaders(ColqLayer& s, std::string dir, std::shared_ptr<CellSigner> signer = nullptr);

  // Connector side: the header of b to every client centre this node serves, when b is the
  // tip and the first block appended at its height.
  void headerToClients(const blockchain::BlockPtr& b);
  // Client side: the data of an "OCHDR" envelope.
  void takeOCHdr(brova::ByteView data);
  // Raises the header-only tip to hdr's height, once per height.
  void clientHeight(const blockchain::BlockHeader& hdr);

  OchdrTables& tables() { return tables_; }

  // The highest height whose header was sent, and the client's header tip.
  std::atomic<uint32_t> hdrSentH{0};
  std::atomic<uint32_t> clientTip{0};

 private:
  ColqLayer& s_;
  std::shared_ptr<CellSigner> signer_;
  OchdrTables tables_;

  // Whether the evidence takes m; for a client without a row, the seed notes above.
  bool judged(const OCHdr& m, const common::Hash& hash);

  std::atomic<uint32_t> rowAskedH_{0};  // the last height a header had the row read again
};

// Stores the own wallet read now as the record of tip height h, unless one of h or later is
// stored. A client whose connectors give no answer keeps what it has.
void refreshOwnWallet(ColqLayer& s, uint32_t h);

}  // namespace service
