/*
 * Turns typed amounts into units with exact integer arithmetic, formats amounts and times, and
 * derives the local node's client address from a roster. The decimal reader serves both the
 * amounts and the port number. Network time goes through a replaceable function value, which at
 * first asks the local node over that derived address.
 */
#include "app/coins.h"

#include <mutex>
#include <utility>

#include "api/client.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "blockchain/model/block_time.h"
#include "brova/base/format.h"
#include "utils/coin_text.h"

namespace app {
namespace {

// The initial network time: ask the local node.
brova::Result<int64_t> AskLocalNode() {
  brova::app::Group group = parseConfig();
  auto local = localRoster(*group.Roster);
  if (!local) return brova::Fail(local.error());
  api::Client client;
  auto reply = client.CNTP(**local);
  if (!reply) return brova::Fail(brova::Errorf("Vimo gave no network time: %v", reply.error()));
  return reply->Ns;
}

std::mutex cntp_mu;
CntpFunc cntp_func = AskLocalNode;  // guarded by cntp_mu

}  // namespace

brova::Result<uint64_t> ParseDecimal(std::string_view text, int bits) {
  const auto fail = [&](std::string_view why) {
    return brova::Fail(brova::Errorf("parsing %q: %s", std::string(text), why));
  };
  if (text.empty()) return fail("invalid syntax");
  // A shift by 64 is undefined, so the full width has its own case; 16 bits give 65535.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With max 65535 and v 6553, the digit 5 passes
    // and 6 is out of range. The scan still goes on, because a bad character later must win:
    // "99999x" is a syntax error.
    if (v > (max - d) / 10) range = true;
    if (!range) v = v * 10 + d;
  }
  if (range) return fail("value out of range");
  return v;
}

brova::Result<uint64_t> parseCoins(std::string_view text) {
  std::string_view whole = text, frac;
  // Only the first dot splits; a second one lands in frac and fails there as a non-digit.
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  if (frac.size() > 8) return brova::Fail(brova::Error::New("at most 8 decimals"));
  uint64_t w = 0;
  // An empty part counts as zero and must skip ParseDecimal, which refuses empty text.
  if (!whole.empty()) {
    auto r = ParseDecimal(whole);
    if (!r) return r;
    w = *r;
  }
  uint64_t f = 0;
  if (!frac.empty()) {
    std::string padded(frac);
    // Padding on the right gives the digits their place value: "5" becomes "50000000", half a coin
    // in units.
    padded.resize(8, '0');
    auto r = ParseDecimal(padded);
    if (!r) return r;
    f = *r;
  }
  uint64_t total;
  if (__builtin_mul_overflow(w, utils::kUnitsPerCoin, &total) ||
      __builtin_add_overflow(total, f, &total)) {
    return brova::Fail(brova::Error::New("amount too large: at most " + utils::CoinText(UINT64_MAX) +
                                         " coins"));
  }
  return total;
}

std::string coinsI(int64_t units) { return utils::CoinTextSigned(units); }

std::string stamp(int64_t t) {
  if (t <= 0) return "-";
  return blockchain::TsShowSlashed(t);
}

brova::Result<std::shared_ptr<brova::Roster>> localRoster(const brova::Roster& roster) {
  if (roster.List.empty() || !roster.List[0]) {
    return brova::Fail(brova::Error::New("empty roster: no node to ask"));
  }
  // Works on a copy, so the caller's roster keeps its own URL.
  auto copy = std::make_shared<brova::network::ServerIdentity>(*roster.List[0]);
  auto port = ParseDecimal(copy->Address.Port(), 16);
  if (!port) return brova::Fail(port.error());
  // 65535 passes the 16-bit reader, but the port above it would not exist.
  if (*port >= 65535) {
    return brova::Fail(brova::Errorf("port %d has no client port above it", *port));
  }
  copy->URL = "http://127.0.0.1:" + std::to_string(*port + 1);
  return brova::NewRoster({copy});
}

std::shared_ptr<brova::Roster> localNodeRoster() {
  brova::app::Group group = parseConfig();
  auto local = localRoster(*group.Roster);
  if (!local) {
    Print("Error: " + local.error().Message() + "\n");
    return nullptr;
  }
  return *std::move(local);
}

brova::Result<int64_t> cntp() {
  CntpFunc f;
  {
    std::lock_guard hold(cntp_mu);
    // The copy is called after the lock is released, so a slow request doesn't hold up
    // ReplaceCntp.
    f = cntp_func;
  }
  return f();
}

CntpFunc ReplaceCntp(CntpFunc f) {
  std::lock_guard hold(cntp_mu);
  return std::exchange(cntp_func, std::move(f));
}

}  // namespace app
