/*
 * Turns OpenSSL's random bytes into numbers and orderings: Fill is the single point where bytes
 * are drawn, u64 assembles eight of them, below hands u64 to rng_detail::Below, and Intn and Perm
 * build on those. A failed draw ends the process inside Fill, so callers get no error to handle.
 */
#include "utils/rng.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include("brova/log/log.h")
#include "brova/log/log.h"
#define VIMO_RNG_HAS_LOG 1
#endif

namespace utils {
namespace {

[[noreturn]] void Die(const std::string& message) {
#ifdef VIMO_RNG_HAS_LOG
  brova::log::Fatal{message};
#else
  std::fprintf(stderr, "%s\n", message.c_str());
#endif
  std::exit(1);
}

std::string OpenSslCause() {
  // ERR_get_error takes the oldest entry off this thread's queue, and 0 means that the queue was
  // empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "RAND_bytes failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void LockedRand::Fill(std::span<uint8_t> out) const {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    Die("utils.Rng: secure random source unavailable: " + OpenSslCause());
  }
}

uint64_t LockedRand::u64() const {
  uint8_t b[8];
  Fill(b);
  uint64_t v = 0;
  // The last byte goes in first and ends up on top: bytes 01 02 followed by zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint64_t LockedRand::below(uint64_t n) const {
  return rng_detail::Below(n, [this] { return u64(); });
}

int64_t LockedRand::Intn(int64_t n) const {
  if (n <= 0) Die("utils.Rng.Intn: n <= 0");
  return static_cast<int64_t>(below(static_cast<uint64_t>(n)));
}

std::vector<size_t> LockedRand::Perm(size_t n) const {
  std::vector<size_t> out(n);
  std::iota(out.begin(), out.end(), size_t{0});
  Shuffle(n, [&out](size_t i, size_t j) { std::swap(out[i], out[j]); });
  return out;
}

}  // namespace utils
