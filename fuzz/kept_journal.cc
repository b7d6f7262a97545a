// The kept store's journal reader: the input as "popped-user.journal" (one change a line) in a
// home of its own, through keptLoad. A store it loads has no two chunks of one key and no
// chunk numbered above its sequence; saved again and reloaded, it is the same store.
#include <cstdint>
#include <string_view>

#include "harness.h"
#include "kept_files.h"

namespace {

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  for (const auto& [name, text] : vimo_fuzz::KeptJournalSeeds()) w.Write(name, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  vimo_fuzz::KeptHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vimo_fuzz::KeptCheck({}, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
