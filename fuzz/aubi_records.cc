// The first-seen record files' parser (aubi.col, wonhdr.col) on arbitrary bytes, as a torn or
// damaged file gives it. The complete records it returns, encoded again, are exactly the bytes
// they came from, and parse back to themselves.
#include <cstdint>
#include <vector>

#include "harness.h"
#include "service/payload/aubi_record.h"

namespace {

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  blockchain::ClockBlockHeader hdr;
  hdr.NodeID = "abc";
  hdr.Address = "127.0.0.1:17939";
  hdr.Height = 7;
  brova::Bytes two;
  service::aubiPut(two, {7, 36, *service::aubiEncode(hdr, brova::Bytes(64, 1))});
  service::aubiPut(two, {8, 0, {}});
  w.Write("two_records", two);
  w.Write("torn_tail", std::span<const uint8_t>(two.data(), two.size() - 3));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const brova::ByteView in(data, size);
  const std::vector<service::AUBIRecord> recs = service::aubiParse(in);
  brova::Bytes again;
  for (const service::AUBIRecord& r : recs) service::aubiPut(again, r);
  const size_t whole = service::aubiComplete(in);
  if (whole > size || again.size() != whole ||
      !std::equal(again.begin(), again.end(), data)) {
    vimo_fuzz::Wrong("records do not encode back to their bytes", vimo_fuzz::Hex(in));
  }
  if (service::aubiParse(again).size() != recs.size()) {
    vimo_fuzz::Wrong("re-encoded records parse to another count", vimo_fuzz::Hex(in));
  }
  return 0;
}
