// The DDSIG data through its handler, as the dispatch hands it over. The first byte of an
// input picks how much of it is made a colleague's real message before it is handled: bit 0
// signs it with a registered colleague's key under that colleague's name, bit 1 also puts the
// chain's challenge in, so that the later checks and the carried block are reached. Whatever
// comes in, a kept record is in the pool, inside the window, and the pool stays within what
// the window and the rows allow.
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/json.h"
#include "harness.h"
#include "testing/organizer_node.h"
#include "service/net/consensus_records.h"
#include "service/round/organizer_sigs.h"

namespace {

using namespace std::literals;

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("plain", "\x00{\"height\":20,\"signer\":\"ab\",\"hc\":[1,2,3],\"sig\":\"AAEC\",\"sent\":5}"sv);
  w.Write("signed", "\x01{\"height\":21,\"hc\":[],\"sig\":\"\"}");
  w.Write("chain", "\x03{\"height\":19,\"sent\":1800000000000000000}");
  w.Write("block", "\x03{\"height\":20,\"blk\":\"AAAA\"}");
  w.Write("far", "\x03{\"height\":4000000000}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  testutil::SharedOrganizerNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = brova::json::Decode<service::OrganizerSig>(text);
  if (!r) return 0;
  testutil::OrganizerNode& node = testutil::SharedOrganizerNode();
  service::Service& s = *node.s;
  if (mode & 1) {
    const utils::BlsSign& k = node.Colleague(r->Height);
    if (mode & 2) {
      if (brova::Result<common::Hash> hc = blockchain::HCAt(*s.chain, r->Height)) r->HC = *hc;
    }
    r->Signer = k.DID();
    r->Sig = testutil::OrganizerNode::SignDD(k, r->Height, r->HC);
  }
  const bool kept = service::handleDDSig(s, *r, s.clock.Now());
  constexpr uint32_t tip = testutil::OrganizerNode::kTip;
  if (kept) {
    if (uint64_t{r->Height} + service::kDDBelow < tip || r->Height > tip + service::kDDAbove) {
      vimo_fuzz::Wrong("a record outside the window was kept");
    }
    if (!s.orgSigs.get(r->Height, r->Signer)) vimo_fuzz::Wrong("a kept record is not in the pool");
  }
  // Nine heights of at most the registered servers and the genesis node.
  if (s.orgSigs.size() > 9 * (node.keys.size() + 2)) vimo_fuzz::Wrong("the pool outgrew its window");
  return 0;
}
