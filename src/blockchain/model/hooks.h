// The chain package's hooks and shared package-level values, all in one place.
//
// The chain knows the node service only through these function values: the service installs
// them at start, the chain calls them when they are set. A few features of the ledger and the
// registry reach the chain the same way (RequesterAt's resolver, the name index, the short
// forms), starting as defaults that know nothing of names, until the owning part installs its
// own.
//
// Every hook guards its value with its own lock; a caller takes a reference to the function
// under the lock and calls it after releasing it, so a hook may itself set hooks.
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

// A settable function value. Get() hands out the function installed at that moment (null
// while none is), which stays valid even if the hook is changed while it runs.
template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  constexpr Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Installs fn; an empty fn clears the hook.
  void Set(Fn fn) {
    std::shared_ptr<const Fn> next;
    if (fn) next = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard<std::mutex> lock(mu_);
    fn_.swap(next);
  }
  void Clear() { Set(nullptr); }

  std::shared_ptr<const Fn> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn_;
  }
  bool IsSet() const { return Get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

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

// ---- Hooks the node service installs ----

// After a block has been appended and made the tip (still inside the chain write lock).
inline Hook<void(const BlockPtr&)> OnAppended;
// For every block removed from the top in a fork switch or rollback, highest first, before
// its removal and while the chain write lock is held. Never for height 0.
inline Hook<void(const BlockPtr&)> OnPop;
// After every successful change of a DID's registry row.
inline Hook<void(const std::string& did)> OnRowChanged;
// DB-less nodes: a named call to a connector, raw JSON in, raw JSON out.
inline Hook<brova::Result<std::string>(std::string_view function, std::string_view input)>
    CallRemote;
// DB-less nodes: the block at a height from a connector, or null.
inline Hook<BlockPtr(uint32_t height)> FetchBlock;
// DB-less nodes: a connector's raw JSON answer to a payroll query, or nothing.
inline Hook<std::optional<std::string>(const PRQuery& query)> FetchPR;
// The release sum this founder node vouches for; unset means no clock-block header carries
// one.
inline Hook<common::Hash()> OwnRelSum;
// The organizer attendance proofs of height h - 3 held from the organizer row of h - 1, or
// nothing when none are held (always nothing for h < 3).
inline Hook<std::optional<std::vector<Attend>>(uint32_t h)> ProofView;
// At a split: true when the offered block (theirs) should replace ours. Called with the
// chain write lock and the chain lock held, so it must take neither.
inline Hook<bool(const BlockPtr& ours, const BlockPtr& theirs)> SplitJudge;

// The tip height and the DID of the peer the sync code follows; 0 and "" until first stored.
inline std::atomic<uint32_t> PeerTip{0};
inline AtomicText PeerDID;

// ---- Features that other parts of the package install ----

// Resolves a transaction's requesting party as of a height (the ledger installs the name
// resolution). Unset: the party text as written.
inline Hook<std::string(uint32_t h, const TX& tx)> requesterAtFn;
// The owner DID of a registered name, nothing for an unregistered one (the name index
// installs it). Unset: no name is registered.
inline Hook<std::optional<std::string>(std::string_view name)> nameOwnerFn;
// The shortest abbreviation of a DID that no other known DID shares (the address index
// installs it). Unset: the DID's Short form.
inline Hook<std::string(std::string_view did)> shortestUniqueFn;

// The party that requests a transaction (From, or To when From is empty), resolved from a
// name to its owner before height h; the text as written when it does not resolve.
std::string RequesterAt(uint32_t h, const TX& tx);
// The owner of a registered name, or nothing.
std::optional<std::string> NameOwner(std::string_view name);
// The shortest unique abbreviation of a DID.
std::string ShortestUnique(std::string_view did);

// ---- Header and stamp helpers ----

// The passive (floor) block header: Type 0 with only these fields set.
BlockHeader PassiveHeader(uint32_t height, int64_t timestamp, const common::Hash& prev,
                          std::string_view centre);

// A stamp within ±999,999,999,999 counts seconds, any other nanoseconds.
inline constexpr int64_t kMaxSecondsStamp = 999'999'999'999;

// Adds ms milliseconds in the stamp's own unit (ms / 1000 to seconds, ms × 10^6 to
// nanoseconds); saturates at the int64 limits instead of wrapping.
int64_t TsAddMs(int64_t ts, int64_t ms);
// The stamp as Unix nanoseconds; seconds whose nanoseconds do not fit in 64 bits saturate.
int64_t TsNs(int64_t stamp);

// The party that signs a transaction: From, or To when From is empty.
const std::string& TXSigner(const TX& tx);

}  // namespace blockchain
