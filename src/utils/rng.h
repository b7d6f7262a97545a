// The shared secure random source. Every draw reads the operating system's generator through
// OpenSSL, so the handle holds nothing, needs no lock or seeding, and is safe from any number
// of tasks at once. There is no fallback to a weaker source: when the generator fails the
// process stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace utils {

namespace rng_detail {

// A uniform number in 0 .. n-1 from the 64-bit draws of `draw`; 0 without drawing when n is
// at most 1. Draws at or above the largest multiple of n are thrown away so that no value is
// favoured.
template <class Draw>
uint64_t Below(uint64_t n, Draw&& draw) {
  if (n <= 1) return 0;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v = draw();
  while (v >= limit) v = draw();
  return v % n;
}

// Fisher-Yates, highest position first; swap(i, j) is called even when j == i.
template <class Draw, class Swap>
void Shuffle(size_t n, Draw&& draw, Swap&& swap) {
  for (size_t i = n; i-- > 1;) {
    const size_t j = static_cast<size_t>(Below(static_cast<uint64_t>(i) + 1, draw));
    swap(i, j);
  }
}

}  // namespace rng_detail

class LockedRand {
 public:
  // Random bytes into out.
  void Fill(std::span<uint8_t> out) const;
  // 8 random bytes read as a little-endian number.
  uint64_t u64() const;
  // Uniform in 0 .. n-1; 0 when n is 0 or 1.
  uint64_t below(uint64_t n) const;
  // below(n) for a positive n; stops the process for n <= 0.
  int64_t Intn(int64_t n) const;

  // Permutes n positions in place through swap(i, j).
  template <class Swap>
  void Shuffle(size_t n, Swap&& swap) const {
    rng_detail::Shuffle(n, [this] { return u64(); }, std::forward<Swap>(swap));
  }

  // 0 .. n-1 in random order.
  std::vector<size_t> Perm(size_t n) const;
};

// The one instance the whole system draws from.
inline constexpr LockedRand Rng{};

}  // namespace utils
