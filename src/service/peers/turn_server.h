// The TURN relay of a full server: what it checks of its users. A user name is accepted while
// its expiry lies within two hours of the network clock's now and its signature, bound to this
// relay's DID, verifies for a registered DID; accepted names are cached with their DID. A
// nonce is a keyed digest of the local clock's ten-minute window under a secret made when the
// relay starts and never stored, so every nonce ends with the relay.
//
// Thread safety: mu guards users; verify holds it only to read and to fill the cache (the
// registry read and the signature check run outside it, so two requests may check one new
// name at once and both cache it). nonce reads only the constant secret. Callable from any
// task. The relay holds its service by reference and must not outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/core/forward.h"

namespace service {

class TurnServer {
 public:
  explicit TurnServer(PeersLayer& s);
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // 24 lower-case hex digits for the current window (off 0) or the one before it (off 1).
  std::string nonce(int off) const;
  // The registered DID of an accepted user name; none when it is refused.
  std::optional<std::string> verify(std::string_view name);

  const std::array<uint8_t, 16> secret;
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> users;  // guarded by mu: name -> DID

 private:
  PeersLayer& s_;
};

}  // namespace service
