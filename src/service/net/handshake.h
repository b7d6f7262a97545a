// The two sides of the session handshake (the six frames in session.h's opening comment) and
// the texts they sign. Dial and the session server run them; tests and the fuzz harness
// drive them on a stream of their own.
//
// Thread safety: the functions share nothing; each runs on the task that owns its stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/net/session.h"

namespace service::net {

// Every handshake frame waits this long on the server side.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
// Hex digits of a nonce (32 bytes) and of a signature (64 bytes).
inline constexpr size_t kNonceHex = 64;
inline constexpr size_t kProofHex = 128;

// 64 lower-case hex digits of 32 bytes from the secure random source.
std::string NewNonce();

// What `signer` signs in its role ("server" or "dialer"): P | the nonce it was sent | "|" role
// "|" | its own nonce | "|" | its DID | "|" | the other's DID.
Bytes ProofMessage(std::string_view role, std::string_view theirNonce, std::string_view ownNonce,
                   std::string_view signer, std::string_view other);

// The server side, after the first frame's 4 length bytes were read: the dialer's proven DID,
// or nothing when the connection is to be closed (the refusal already sent where the gate
// refused).
struct ServerSide {
  std::string_view localID;
  const SessionKeys& keys;
  const RegionGate& gate;
  const SessionHooks& hooks;
  Duration timeout = kHandshakeTimeout;
};
std::optional<std::string> AdmitDialer(TcpStream& conn, const std::array<uint8_t, 4>& first,
                                       const ServerSide& side);

// The dialer side on a connected stream: the server's proven DID, or Dial's errors. A server
// that answers as a DID other than `expected` (when set) is left before the dialer signs.
brova::Result<std::string> ProveToServer(TcpStream& conn, std::string_view localID,
                                         std::string_view expected, const SessionKeys& keys,
                                         const SessionHooks& hooks, Duration timeout);

// The bytes of a text.
ByteView AsBytes(std::string_view s);

}  // namespace service::net
