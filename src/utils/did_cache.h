// Public keys read from DIDs, kept decoded, checked and prepared for pairing.
//
// Thread safety: DidCache is shared between threads and takes its own lock around every look-up
// and insertion; the lock is never held while a key is decoded or prepared, so two threads that
// miss on the same DID may both do that work (the second insertion is dropped). Entries are
// immutable and handed out as shared pointers, so an entry evicted while a caller still uses it
// stays valid for that caller.
//
// A node verifies the same few DIDs over and over (the organizers, its connectors). Reading one
// costs the hexadecimal decoding and the G2 decoding with its subgroup check, and every check
// the line computation of the pairing. The cache keeps the decoded, checked point of the most
// recently used DIDs, and from a DID's second use also its prepared pairing lines (preparing
// costs about a third of a pairing, which a DID seen once would not earn back). Keys are the
// canonical 128 bytes the DID's hexadecimal stands for, so DIDs that differ only in letter case
// share an entry. Only a DID that passed every check is stored.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "bn256/g2.h"
#include "bn256/pairing.h"
#include "brova/base/error.h"

namespace utils {

// Entries of the process-wide cache. A prepared key takes about 11 KiB, so the cache stays
// near 6 MiB when full.
inline constexpr size_t kDidCacheSize = 512;

// Uses of a DID after which its lines are prepared.
inline constexpr uint32_t kDidPrepareAfter = 2;

// A public key, with its prepared pairing lines once it has earned them (else null).
struct PreparedKey {
  bn256::G2 point;
  std::shared_ptr<const bn256::G2Prepared> lines;
};

class DidCache {
 public:
  using Raw = std::array<uint8_t, 128>;

  explicit DidCache(size_t capacity);
  DidCache(const DidCache&) = delete;
  DidCache& operator=(const DidCache&) = delete;

  // The process-wide cache of kDidCacheSize entries.
  static DidCache& Shared();

  // The key that raw (a DID's 128 bytes) encodes: from the cache, or decoded, checked
  // (on the twist, in G2, not the point at infinity) and remembered; prepared on its
  // kDidPrepareAfter-th use. A refused encoding gives the same error as reading it without
  // the cache, and is not remembered.
  brova::Result<std::shared_ptr<const PreparedKey>> Get(const Raw& raw);

  void Clear();
  size_t size() const;

 private:
  struct RawHash {
    size_t operator()(const Raw& r) const noexcept;
  };
  struct Entry {
    Raw raw;
    std::shared_ptr<const PreparedKey> key;
    uint32_t uses;
  };

  // The entry's key, counting the use; *prepare tells whether it should get its lines now.
  std::shared_ptr<const PreparedKey> Find(const Raw& raw, bool* prepare);
  void Insert(const Raw& raw, std::shared_ptr<const PreparedKey> key);
  // Puts the prepared form in place of the entry's key, if the entry is still there.
  void Upgrade(const Raw& raw, std::shared_ptr<const PreparedKey> key);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first; guarded by mu_
  std::unordered_map<Raw, std::list<Entry>::iterator, RawHash> index_;  // guarded by mu_
};

}  // namespace utils
