// The pool of organizer signatures: the attendance proofs the members of an organizer row
// sign over each height's challenge (DDSIG), by height and signer, with the per-height drop
// and lateness statistics. The organizer signatures' handling (round/organizer_sigs.h) fills
// it; the clock-block check puts the proofs a clock block carries; clock blocks, the proof
// view and pay claims take them out.
//
// Thread safety: OrganizerSigs has three locks, one for the pool, one for the drops and one
// for the lateness values; each is taken only inside one member and never nested with another,
// and prune releases the pool's before it flushes the statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace service {

// The drop classes: the handler's, then orgProofs'.
namespace ddrop {
inline constexpr std::string_view kWindow = "window";
inline constexpr std::string_view kRow = "row";
inline constexpr std::string_view kDigest = "digest";
inline constexpr std::string_view kSig = "sig";
inline constexpr std::string_view kNoTip = "no-tip";
inline constexpr std::string_view kCommitDigest = "commit-digest";
inline constexpr std::string_view kCommitSig = "commit-sig";
}  // namespace ddrop

// The signature window around the tip: tip − 3 .. tip + 5.
inline constexpr uint32_t kDDBelow = 3;
inline constexpr uint32_t kDDAbove = 5;
// A carried block is looked at only for tip − 2 .. tip + 5.
inline constexpr uint32_t kDDBlockBelow = 2;
// Distinct drop keys kept between two prunes. A "window" or "no-tip" drop carries a height the
// sender picks, so beyond this the height is no longer told apart: such drops are counted
// under "*|<class>", with no first line.
inline constexpr size_t kDDDropKeys = 256;

class OrganizerSigs {
 public:
  OrganizerSigs() = default;
  OrganizerSigs(const OrganizerSigs&) = delete;
  OrganizerSigs& operator=(const OrganizerSigs&) = delete;

  // Stores a copy of the signature for (h, signer); false when that pair is held (the first
  // entry stays).
  bool put(uint32_t h, const std::string& signer, brova::ByteView sig, const common::Hash& hc);
  std::optional<blockchain::Attend> get(uint32_t h, const std::string& signer) const;
  size_t size() const;
  // Copies of the entries of height h whose signers are in `row`, in the canonical proof
  // order.
  std::vector<blockchain::Attend> held(uint32_t h, const std::vector<std::string>& row) const;
  // Copies of did's entries whose height + 3 lies in [from, to], ascending by height.
  std::vector<blockchain::Attend> ownIn(const std::string& did, uint32_t from, uint32_t to) const;

  // Counts one drop; the first of its height and class is logged.
  void drop(uint32_t h, std::string_view cls);
  // One lateness value of h; the row length is kept from the first.
  void lateAdd(uint32_t h, size_t rowLen, int64_t ms);
  // Removes every entry below h, then writes out and clears the drops and the lateness.
  void prune(uint32_t h);
  void dropsFlush();
  void lateFlush();

 private:
  struct Late {
    size_t rowLen = 0;
    std::vector<int64_t> ms;
  };

  mutable std::mutex poolMu_;
  std::map<std::pair<uint32_t, std::string>, blockchain::Attend> pool_;  // guarded by poolMu_
  std::mutex dropsMu_;
  std::map<std::string, int64_t> drops_;  // guarded by dropsMu_: "h|class" -> count
  std::set<std::string> logged_;          // guarded by dropsMu_: keys whose first line is out
  std::mutex lateMu_;
  std::map<uint32_t, Late> late_;  // guarded by lateMu_
};

// The lowest height whose entries the pool keeps at tip `tip`. The clock block written on tip
// t carries the proofs of t − 2 and the proof view reads those of t − 3, so pruning at the
// tip itself would leave a clock block nothing but its author's own proof.
inline uint32_t orgPoolFloor(uint32_t tip) { return tip >= 3 ? tip - 3 : 0; }
}  // namespace service
