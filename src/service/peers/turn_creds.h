// TURN credentials: the user names and passwords by which a node's connectors relay its calls
// without any state shared with it. A user name is "<expiry>:<DID>:<signature hex>", the
// node's signature over the expiry, its DID and the one relay's DID; the password and the
// long-term key follow from the user name alone, so whoever sees a user name may use it at
// that relay until it expires: the signature, bound to the relay, is what authenticates.
//
// Thread safety: pure functions; turnCreds reads the own row and the registry, which guard
// themselves, and may run on any task.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// The realm of every relay, and the fixed text before the user name in the password: a
// protocol constant shared by issuers and relays, not a key.
inline constexpr std::string_view kTurnRealm = "vimo";
inline constexpr std::string_view kTurnPassText = "vimo-turn1";
// The relays' UDP port.
inline constexpr std::string_view kTurnPort = "17939";

using TurnEntry = std::map<std::string, std::string>;  // "urls", "username", "credential"

// SHA-256 of "turn|<exp>|<did>|<relay>": what the user name's signature covers.
common::Hash turnCredMsg(int64_t exp, std::string_view did, std::string_view relay);
// 24 lower-case hex digits: the first 12 bytes of SHA-256 of the fixed text and the name.
std::string turnPassword(std::string_view name);
// MD5 of "<name>:vimo:<password>", the long-term credential key.
std::array<uint8_t, 16> turnKey(std::string_view name);

// One entry per connector of the own row that has an address, in column order, all with one
// expiry an hour after the network clock's now; none without an own row or a signer.
std::vector<TurnEntry> turnCreds(PeersLayer& s);

}  // namespace service
