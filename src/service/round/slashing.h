// Slashing submission: every 100th height a full server with a chain database reads the kept
// alarm evidence ("slash-evidence.jsonl" in the program's home), rebuilds each kept alarm as
// it was received, checks that it is the alarmer's own signed word and that the chain would
// take the slash two heights later, and sends a slashing transaction that credits the fine to
// this node. Whether an alarm is slashable is the ledger's judgement; this only assembles,
// pre-checks and submits. The program writes neither the evidence nor the kept alarm files.
//
// Thread safety: SlashRounds guards itself: its read lock serialises reads of the evidence
// file, its note lock guards the handled alarms; both are leaves, and neither is held while a
// transaction is checked, staged or sent. Every function may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/json.h"
#include "brova/base/record.h"
#include "service/core/forward.h"

namespace service {

// Kept alarms become slashes at every non-zero height divisible by this.
inline constexpr uint32_t kSlashEvery = 100;
// A longer evidence line ends the reading.
inline constexpr size_t kSlashLineMax = 1 << 20;

// One line of the evidence file. Only key, alarmer, alarm_hash and kept are read here; the
// rest is the writer's record of why the alarm was kept.
struct SlashRecord {
  std::string Key;
  std::string Ts;
  std::string Witness;
  std::string Alarmer;
  std::string AlarmHash;  // the alarm clock block's hash, 64 lower-case hex digits
  uint32_t Version = 0;
  std::string RelSum;
  uint32_t BlockH = 0;
  std::string BlockHash;
  std::string Why;
  std::string EvOurs;
  std::string EvTheirs;
  std::string Kept;  // the kept envelope's path; a relative one from the working directory
  bool AlarmSig = false;

  BROVA_RECORD(SlashRecord, "service.SlashRecord",
               BROVA_FIELD(Key, "key"),
               BROVA_FIELD(Ts, "ts"),
               BROVA_FIELD(Witness, "witness"),
               BROVA_FIELD(Alarmer, "alarmer"),
               BROVA_FIELD(AlarmHash, "alarm_hash"),
               BROVA_FIELD(Version, "version"),
               BROVA_FIELD(RelSum, "rel_sum", brova::kOmitEmpty),
               BROVA_FIELD(BlockH, "block_h"),
               BROVA_FIELD(BlockHash, "block_hash"),
               BROVA_FIELD(Why, "why"),
               BROVA_FIELD(EvOurs, "ev_ours", brova::kOmitEmpty),
               BROVA_FIELD(EvTheirs, "ev_theirs", brova::kOmitEmpty),
               BROVA_FIELD(Kept, "kept", brova::kOmitEmpty),
               BROVA_FIELD(AlarmSig, "alarm_sig"));
};

// The handled alarms of this process, and the evidence reads.
class SlashRounds {
 public:
  // Records the outcome for an alarm hash unless one is recorded (the first note stays).
  void note(const std::string& alarm, std::string why);
  bool handled(const std::string& alarm) const;
  // The note of an alarm; "" when it is not handled.
  std::string noteOf(const std::string& alarm) const;
  // Reads the evidence file under the read lock, and counts the read.
  std::vector<SlashRecord> read(const std::string& path);
  uint64_t reads() const { return reads_.load(); }

 private:
  std::mutex evMu_;  // serialises reads of the evidence file
  std::atomic<uint64_t> reads_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> done_;  // guarded by mu_: alarm hash -> note
};

// The evidence file's path: "slash-evidence.jsonl" in the program's home folder.
std::string slashEvidencePath();
// The records with a non-empty key, in file order; lines that are not records are skipped,
// and one longer than kSlashLineMax ends the reading. Empty when the file cannot be read.
std::vector<SlashRecord> slashEvidenceRecords(std::istream& in);
std::vector<SlashRecord> slashEvidenceRecords(const std::string& path);
// The kept alarm's clock-block JSON exactly as stored in its envelope's "data", when the kept
// file is a "CLOCKBLOCK" envelope whose alarm hashes to the record's alarm_hash.
std::optional<std::string> slashAlarmBytes(const SlashRecord& rec);

// The slashing round after block h was appended.
void submitSlashes(RoundLayer& s, uint32_t h);

}  // namespace service
