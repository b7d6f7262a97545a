// Money, time and the way to the local node for the command-line views and the local web UI:
// coin amounts as typed and as shown, time stamps as shown, the loopback roster of the local
// node's client port, and the network time.
//
// Thread safety: all functions may be called from any task; the network-time function value
// is guarded by its own lock (ReplaceCntp swaps it, cntp calls a copy).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/overlay/roster.h"

namespace app {

// An unsigned decimal number of at most `bits` bits, digits only. Errors name the text as the
// number reader does: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
brova::Result<uint64_t> ParseDecimal(std::string_view text, int bits = 64);

// A typed coin amount ("1.5", ".5", "5.", "") in units of 10^-8 coin. At most 8 decimals, no
// sign, blank, exponent or prefix; a total above 2^64 − 1 units is refused rather than wrapped.
brova::Result<uint64_t> parseCoins(std::string_view text);

// A signed balance as coin text ("-1.50000000").
std::string coinsI(int64_t units);

// A time stamp (seconds below 10^12, else nanoseconds) as "YYYY/MM/DD hh:mm:ss"; "-" for
// zero and below.
std::string stamp(int64_t t);

// A one-member roster: the first member of `roster` with its URL set to
// http://127.0.0.1:<its port + 1>, the local node's client port on loopback.
brova::Result<std::shared_ptr<brova::Roster>> localRoster(const brova::Roster& roster);

// localRoster of the group file's roster; null after printing "Error: " and the reason.
std::shared_ptr<brova::Roster> localNodeRoster();

// The network time in nanoseconds since the epoch, through the current function value.
brova::Result<int64_t> cntp();
using CntpFunc = std::function<brova::Result<int64_t>()>;
// Installs f as the network-time function and returns the one it replaces.
CntpFunc ReplaceCntp(CntpFunc f);

}  // namespace app
