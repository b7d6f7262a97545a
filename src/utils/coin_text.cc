#include "utils/coin_text.h"

#include <cinttypes>
#include <cstdio>

namespace utils {

std::string CoinText(uint64_t units) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%08" PRIu64, units / kUnitsPerCoin,
                units % kUnitsPerCoin);
  return buf;
}

std::string CoinTextSigned(int64_t units) {
  if (units >= 0) return CoinText(static_cast<uint64_t>(units));
  // The magnitude in unsigned arithmetic: negating INT64_MIN as a signed value overflows.
  return "-" + CoinText(0 - static_cast<uint64_t>(units));
}

}  // namespace utils
