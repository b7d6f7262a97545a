// Coin amounts as people read them: whole coins, a point and exactly eight decimals, for
// every view and log line that shows an amount (wallet, pay, the transfer queue).
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

// Units of 10^-8 coin per coin.
inline constexpr uint64_t kUnitsPerCoin = 100'000'000;

// "%d.%08d" of units / 10^8 and units mod 10^8: 150000000 is "1.50000000".
std::string CoinText(uint64_t units);
// A signed balance: "-" and the magnitude's text below zero; INT64_MIN prints its true
// magnitude ("-92233720368.54775808").
std::string CoinTextSigned(int64_t units);

}  // namespace utils
