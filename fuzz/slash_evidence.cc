// The slashing evidence reader: an evidence file and a kept envelope, both from the input
// (split at the first NUL byte), through slashEvidenceRecords and slashAlarmBytes. Every
// record read has a key, and a kept alarm given back is the envelope's "data" exactly, is an
// alarm-capable clock block and hashes to the record's alarm_hash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "blockchain/ledger/slash.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "harness.h"
#include "service/net/envelope.h"
#include "service/round/slashing.h"

namespace {

using namespace std::literals;

// The kept envelope's file, written by every input: in memory where the machine has it, and
// removed as the process ends.
const std::string& KeptPath() {
  static const std::string path = (vimo_fuzz::ScratchDir("slash") / "kept.json").string();
  return path;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const std::string rec =
      "{\"key\":\"k\",\"alarmer\":\"ab\",\"alarm_hash\":\"" + std::string(64, '0') + "\"}\n";
  w.Write("record", rec + "\0"s + "{\"type\":\"CLOCKBLOCK\",\"data\":{\"node_id\":\"ab\"}}");
  w.Write("two", rec + rec + "not json\n" + "\0"s + "{\"type\":\"SIGNED\",\"data\":{}}");
  w.Write("null_data", rec + "\0"s + "{\"type\":\"CLOCKBLOCK\",\"data\":null}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view evidence = input.substr(0, cut);
  const std::string_view kept = cut == std::string_view::npos ? ""sv : input.substr(cut + 1);
  {
    std::ofstream out(KeptPath(), std::ios::binary | std::ios::trunc);
    out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
  }
  std::istringstream in{std::string(evidence)};
  for (service::SlashRecord rec : service::slashEvidenceRecords(in)) {
    if (rec.Key.empty()) vimo_fuzz::Wrong("a record without a key was read");
    rec.Kept = KeptPath();
    const std::optional<std::string> alarm = service::slashAlarmBytes(rec);
    if (!alarm) continue;
    brova::Result<service::UDPMessage> env = brova::json::Decode<service::UDPMessage>(kept);
    if (!env || env->Data.text() != *alarm) vimo_fuzz::Wrong("the alarm is not the kept data");
    const brova::Result<blockchain::ClockBlock> cb =
        blockchain::SlashCB(vimo_fuzz::AsBytes(*alarm));
    if (!cb) vimo_fuzz::Wrong("the kept alarm is no clock block", *alarm);
    const brova::Result<common::Hash> h = blockchain::BlockHash(*cb);
    if (!h || brova::HexEncode(brova::ByteView(h->data(), h->size())) != rec.AlarmHash) {
      vimo_fuzz::Wrong("the kept alarm does not hash to its record's alarm_hash", *alarm);
    }
  }
  return 0;
}
