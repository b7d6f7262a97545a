/*
 * Answers the relay's two credential questions: which nonce is current, and which DID stands
 * behind a user name. The nonce is recomputed on each call from the service's clock and the
 * secret, so none is stored. verify goes from cheap to costly: format, expiry by the network
 * clock, the users cache, and on a miss the registry and the signature.
 */
#include "service/peers/turn_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "blockchain/registry/registry.h"
#include "brova/base/hex.h"
#include "service/base/timing.h"
#include "service/peers/peers_layer.h"
#include "service/peers/turn_creds.h"
#include "utils/bls.h"

namespace service {
namespace {

int64_t Seconds(brova::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t UnixSeconds(brova::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The three ":" parts of a user name; false for any other count.
bool SplitName(std::string_view name, std::array<std::string_view, 3>& parts) {
  // The count is tested before each write, so a fourth part ends the loop instead of overrunning
  // the array: "7:a:b:c" fails at c, and "7:a" leaves n at 2. Empty parts count.
  size_t n = 0;
  for (size_t at = 0;;) {
    const size_t colon = name.find(':', at);
    if (n == parts.size()) return false;
    parts[n++] = name.substr(at, colon == std::string_view::npos ? colon : colon - at);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return n == parts.size();
}

}  // namespace

std::string TurnServer::nonce(int off) const {
  // Integer division gives one number for the whole window: at 600 seconds, times 1200000 to
  // 1200599 all give 2000, and off 1 hashes "1999".
  const int64_t window = UnixSeconds(s_.clock.Now()) / Seconds(timing::Of(timing::kTurnNonceWindow));
  const std::string text = std::to_string(window - off);
  std::array<uint8_t, 32> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()),
       reinterpret_cast<const uint8_t*>(text.data()), text.size(), mac.data(), &n);
  return brova::HexEncode(brova::ByteView(mac.data(), 12));
}

std::optional<std::string> TurnServer::verify(std::string_view name) {
  std::array<std::string_view, 3> part;
  if (!SplitName(name, part)) return std::nullopt;
  int64_t exp = 0;
  const auto [end, ec] = std::from_chars(part[0].data(), part[0].data() + part[0].size(), exp);
  if (ec != std::errc() || end != part[0].data() + part[0].size() || part[0].empty()) {
    return std::nullopt;
  }
  const int64_t now = UnixSeconds(s_.netClock.netNow());
  if (exp < now || exp > now + Seconds(timing::Of(timing::kTurnExpiryWindow))) {
    return std::nullopt;
  }
  {
    // The expiry test comes before this lookup, so a cached name still lapses on time.
    std::lock_guard hold(mu);
    if (auto it = users.find(name); it != users.end()) return it->second;
  }
  brova::Result<brova::Bytes> sig = brova::HexDecode(part[2]);
  if (!sig || !s_.chain) return std::nullopt;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s_.chain, part[1]);
  if (!row || *row == nullptr) return std::nullopt;
  const common::Hash msg = turnCredMsg(exp, part[1], s_.NodeID());
  // An error converts to true, so this branch is the failed signature.
  if (utils::VerifyStrofPublic(part[1], brova::ByteView(msg.data(), msg.size()), *sig)) {
    return std::nullopt;
  }
  // The row's own ID: every spelling of one DID counts as that one user.
  std::string did = (*row)->ID;
  // Two tasks can miss the cache together; emplace keeps the first entry.
  std::lock_guard hold(mu);
  users.emplace(std::string(name), did);
  return did;
}

}  // namespace service
