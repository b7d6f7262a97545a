// The DDHELLO data through its handler, as the dispatch hands it over. The first byte of an
// input picks whether the hello is made a registered colleague's real one (bit 0: signed over
// the chain's challenge under that colleague's name) before it is handled. Whatever comes in,
// only a valid hello is taken, and the round's line counts at most what was handed in.
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/format.h"
#include "brova/base/json.h"
#include "harness.h"
#include "testing/organizer_node.h"
#include "service/round/organizer_hellos.h"

namespace {

using namespace std::literals;

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("plain", "\x00{\"height\":20,\"signer\":\"ab\",\"sig\":\"AAEC\"}"sv);
  w.Write("signed", "\x01{\"height\":21}");
  w.Write("near", "\x01{\"height\":19}");
  w.Write("far", "\x01{\"height\":22}");
  w.Write("long", "\x00{\"height\":20,\"signer\":\""s + std::string(300, 'a') + "\"}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  testutil::SharedOrganizerNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  testutil::OrganizerNode& node = testutil::SharedOrganizerNode();
  service::Service& s = *node.s;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool valid = false;
  if (data[0] & 1) {
    auto hello = brova::json::Decode<service::OrganizerHello>(text);
    if (!hello) return 0;
    const utils::BlsSign& k = node.Colleague(hello->Height);
    brova::Result<common::Hash> hc = blockchain::HCAt(*s.chain, hello->Height);
    if (!hc) return 0;
    hello->Signer = k.DID();
    hello->Sig = testutil::OrganizerNode::SignDD(k, hello->Height, *hc);
    text = brova::json::Encode(*hello);
    constexpr uint32_t tip = testutil::OrganizerNode::kTip;
    if (hello->Height + 1 >= tip && hello->Height <= tip + 1) {
      brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, hello->Height + 2);
      valid = row && std::ranges::find(*row, k.DID()) != row->end();
    }
  }
  service::handleDDHello(s, brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const std::string line = s.hellos.helloLine(0);
  const std::string taken = "_HELLO_ H:0 taken 1 ";
  const std::string none = "_HELLO_ H:0 taken 0 ";
  if (valid && !line.starts_with(taken)) vimo_fuzz::Wrong("a valid hello was not taken", line);
  if (!valid && (data[0] & 1) && !line.starts_with(none)) vimo_fuzz::Wrong("a hello was taken", line);
  if (!line.starts_with(taken) && !line.starts_with(none)) vimo_fuzz::Wrong("one hello counted twice", line);
  return 0;
}
