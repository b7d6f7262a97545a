// The first-seen records of clock blocks: every clock-block envelope with a block and a
// signature is held, keyed by the SHA-256 of its raw bytes, with the mask of the column
// positions (0..7) of the connectors that delivered it, first or again. When a block joins
// the chain, the copies that announced it fold into one record: appended to aubi.col when the
// mask is not 0, and its won header to wonhdr.col whenever such a copy exists. Both files keep
// a window of recent heights. A statistics line reports the traffic once per height.
//
// Bounds: the sender of a first copy picks its height before any check, and heights that never
// settle would keep their copies for ever; so a copy more than kAheadMax heights above the tip
// is not held, at most kHeldMax copies are held, and a node without a chain database (which
// never settles) holds none. All are still counted.
//
// Thread safety: four locks: `aubi` (held copies and the last trim), the counters', and one
// per file (AubiFile). The only nesting is the counters' lock inside the `aubi` lock
// (aubiDup); aubiSettle releases the `aubi` lock before it counts and writes. Any task may
// call any member; the functions of Deps are called without a lock of this object held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/evidence.h"
#include "service/payload/aubi_file.h"

namespace service {

class AubiStore {
 public:
  inline static constexpr uint32_t kAheadMax = 64;
  inline static constexpr size_t kHeldMax = 65536;
  // aubi.col keeps this many heights; wonhdr.col at most kWonKeepMax.
  inline static constexpr uint32_t kAubiKeep = 129600;
  inline static constexpr uint32_t kWonKeepMax = 259200;
  // Trims run at most once per this many heights.
  inline static constexpr uint32_t kTrimEvery = 1440;

  struct Deps {
    std::string dir;  // the node's data directory
    // The sender's column bit (ocBit).
    std::function<uint8_t(std::string_view ip, const std::string& id)> ocBit;
    // PaycheckGap at a height.
    std::function<uint32_t(uint32_t h)> paycheckGap;
    // The tip's height.
    std::function<uint32_t()> tipH;
    // Whether copies are held at all (the node has a chain database); always when not given.
    std::function<bool()> holds;
  };
  explicit AubiStore(Deps d);

  void aubiFirst(const blockchain::ClockBlock& cb, std::string_view ip, const std::string& id,
                 const common::Hash& key);
  void aubiDup(std::string_view ip, const std::string& id, const common::Hash& key);
  // Folds the copies of an appended block into its records and drops every copy at or below
  // its height.
  void aubiSettle(const blockchain::BlockPtr& b);
  // The statistics line of height h; the counters start again from 0.
  std::string aubiLine(uint32_t h);
  std::optional<AubiHeld> aubiHeld(const common::Hash& key);
  size_t held();

  // Keep only the records with H >= from.
  void aubiKeepFrom(uint32_t from) { aubiFile_.keepFrom(from); }
  void wonKeepFrom(uint32_t from) { wonFile_.keepFrom(from); }
  std::vector<AUBIRecord> aubiRead() const { return aubiFile_.read(); }
  std::vector<AUBIRecord> wonRead() const { return wonFile_.read(); }
  const std::string& aubiPath() const { return aubiFile_.path(); }
  const std::string& wonPath() const { return wonFile_.path(); }

 private:
  struct Copy {
    uint32_t h = 0;
    common::Hash blk{};
    blockchain::ClockBlockHeader hdr;
    brova::Bytes sig;
    uint8_t bits = 0;
  };
  struct Counts {
    int64_t first = 0, firstNoSig = 0, firstNoBlk = 0, dup = 0, dupNoOC = 0, dupUnknown = 0,
            settle = 0, matched = 0, recorded = 0, wonRec = 0;
  };

  const Deps d_;
  AubiFile aubiFile_;
  AubiFile wonFile_;

  std::mutex aubiMu_;
  std::unordered_map<common::Hash, Copy> byKey_;  // guarded by aubiMu_
  uint32_t cut_ = 0;                              // guarded by aubiMu_: the last trim

  std::mutex countMu_;
  Counts n_;  // guarded by countMu_
};

}  // namespace service
