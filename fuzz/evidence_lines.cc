// The evidence file's reader on arbitrary text. Every record it returns has a 32-byte hash and
// a height in the range asked; written out again as lines, the records read back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "service/payload/evidence_file.h"

namespace {

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  // Both records sit at heights 5 and 6, inside the range asked below, so the height filter does
  // not drop them.
  const common::Hash h{1, 2, 3};
  w.Write("lines", service::evidenceLine(5, h, "ab12", brova::Bytes{1, 2}) +
                       service::evidenceLine(6, h, "cd34", brova::Bytes{3}));
  // The first line's hash has 2 digits, not 64; the second ends in g, no hex digit; the third has
  // three fields.
  w.Write("bad_shapes", "5 00 oc 0a\n7 " + std::string(64, 'F') + " oc 0g\n1 2 3\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both ends are inclusive: 3 and 2147483648 pass the check below, 2 and 2147483649 do not.
  const uint32_t f = 3, to = 1u << 31;
  const blockchain::EvidenceByHeight got = service::parseEvidence(text, f, to);
  std::string again;
  size_t n = 0;
  for (const auto& [h, list] : got) {
    if (h < f || h > to || list.empty()) vimo_fuzz::Wrong("a height outside the range");
    for (const blockchain::Evidence& e : list) {
      again += service::evidenceLine(h, e.Hash, e.OC, e.Sig);
      ++n;
    }
  }
  // The widest range, so that no height is filtered out on the second reading.
  const blockchain::EvidenceByHeight back = service::parseEvidence(again, 0, 0xffffffffu);
  size_t m = 0;
  for (const auto& [h, list] : back) m += list.size();
  // The loop below visits only heights in got; this total also catches records that turn up under
  // another height.
  if (m != n) vimo_fuzz::Wrong("written records read back to another count", again);
  for (const auto& [h, list] : got) {
    const auto it = back.find(h);
    if (it == back.end() || it->second.size() != list.size()) vimo_fuzz::Wrong("lost height");
    // Compared by position, so the order within a height must survive too; the equal sizes checked
    // above keep i in bounds.
    for (size_t i = 0; i < list.size(); ++i) {
      if (it->second[i].OC != list[i].OC || it->second[i].Hash != list[i].Hash ||
          it->second[i].Sig != list[i].Sig) {
        vimo_fuzz::Wrong("a record read back changed", again);
      }
    }
  }
  return 0;
}
