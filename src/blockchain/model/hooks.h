// Small shared values of the chain model: the shared block pointer, a text shared between
// tasks, the peer the sync code follows, the passive header, stamp arithmetic and the signer
// of a transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/error.h"
#include "common/hash.h"

namespace blockchain {

// A text that several tasks read and one writes.
class AtomicText {
 public:
  constexpr AtomicText() = default;
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  std::string Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void Store(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

using BlockPtr = std::shared_ptr<Block>;

// The tip height and the DID of the peer the sync code follows; 0 and "" until first stored.
inline std::atomic<uint32_t> PeerTip{0};
inline AtomicText PeerDID;

// ---- Header and stamp helpers ----

// A stamp within ±999,999,999,999 counts seconds, any other nanoseconds.
inline constexpr int64_t kMaxSecondsStamp = 999'999'999'999;

// Adds ms milliseconds in the stamp's own unit (ms / 1000 to seconds, ms × 10^6 to
// nanoseconds); saturates at the int64 limits instead of wrapping.
int64_t TsAddMs(int64_t ts, int64_t ms);
// The stamp as Unix nanoseconds; seconds whose nanoseconds do not fit in 64 bits saturate.
int64_t TsNs(int64_t stamp);

}  // namespace blockchain
