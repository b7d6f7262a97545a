// Organizer hellos: a member of the organizer row (row 2 of the worker queue) tells the
// committing row (row 1) that it is present for a height by a signed DDHELLO over the same
// digest as its organizer signature. A receiver that finds it valid notes the sender online
// and hands it the messages held for that height. Hellos are counted for one line a round.
//
// Thread safety: HelloStats is under its own lock, held only while counting or formatting;
// the functions may be called from any task at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/round/organizer_sigs.h"

namespace service {

// The data of a DDHELLO envelope.
struct OrganizerHello {
  uint32_t Height = 0;
  std::string Signer;
  brova::Bytes Sig;  // over DDMessage(Height, HC(Height, organizer row of Height + 2))

  BROVA_RECORD(OrganizerHello, "service.OrganizerHello",
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(Signer, "signer"),
               BROVA_FIELD(Sig, "sig"));
};

// A hello longer than this, or a signer text longer than kHelloSignerMax, is not looked at.
inline constexpr size_t kHelloMax = 1024;
inline constexpr size_t kHelloSignerMax = 256;

// The round's hello counts: "taken", "height", "not in WQ[2]".
class HelloStats {
 public:
  // Counts one hello under the reason; an empty reason counts it as "taken".
  void helloRefused(std::string_view reason);
  // "_HELLO_ H:%d taken %d refused: height %d, not in WQ[2] %d"; the counts start again.
  std::string helloLine(uint32_t h);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> counts_;  // guarded by mu_
};

// The node's own DDHELLO for the tip t's height: none unless the queue has more than two
// rows and this node stands in row 2. Notes this node online.
std::optional<OrgFrame> organizerHelloFrame(RoundLayer& s, const blockchain::BlockPtr& t);

// A received DDHELLO's data.
void handleDDHello(RoundLayer& s, brova::ByteView data);

// The round's hello line.
std::string helloLine(RoundLayer& s, uint32_t h);

}  // namespace service
