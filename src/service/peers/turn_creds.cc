/*
 * Issues and derives relay credentials. turnCreds signs one message per connector, builds the user
 * name around that signature and derives the password from the finished name. A relay can repeat
 * turnPassword and turnKey from the name it receives, so both sides must build these texts byte
 * for byte alike.
 */
#include "service/peers/turn_creds.h"

#include <openssl/evp.h>

#include <chrono>

#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/base/timing.h"
#include "service/peers/columns.h"
#include "service/peers/peers_layer.h"
#include "service/peers/public_addr.h"
#include "service/peers/row_cache.h"

namespace service {

common::Hash turnCredMsg(int64_t exp, std::string_view did, std::string_view relay) {
  return blockchain::Sha256(std::string_view(brova::Sprintf("turn|%d|%s|%s", exp, did, relay)));
}

std::string turnPassword(std::string_view name) {
  std::string text(kTurnPassText);
  text += name;
  const common::Hash h = blockchain::Sha256(std::string_view(text));
  return brova::HexEncode(brova::ByteView(h.data(), 12));
}

std::array<uint8_t, 16> turnKey(std::string_view name) {
  const std::string text =
      brova::Sprintf("%s:%s:%s", name, kTurnRealm, turnPassword(name));
  std::array<uint8_t, 16> key{};
  unsigned int n = 0;
  // An MD5 digest is 16 bytes, exactly the size of key, so n needs no look.
  EVP_Digest(text.data(), text.size(), key.data(), &n, EVP_md5(), nullptr);
  return key;
}

std::vector<TurnEntry> turnCreds(PeersLayer& s) {
  std::vector<TurnEntry> out;
  if (!ownRow(s) || !s.sign) return out;
  // The expiry is in whole seconds of the network clock, not the local one, since another machine
  // will judge it.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(s.netClock.netNow().time_since_epoch())
          .count() +
      std::chrono::duration_cast<std::chrono::seconds>(timing::Of(timing::kTurnCredLife)).count();
  const std::string self = s.NodeID();
  for (const Connector& c : connectorsOf(s, self)) {
    std::string host = hostOf(c.addr);
    // An IPv6 host has colons of its own; brackets keep them apart from the port in the URL.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const common::Hash msg = turnCredMsg(exp, self, c.id);
    brova::Result<brova::Bytes> sig = s.sign->Sign(brova::ByteView(msg.data(), msg.size()));
    // A failed signature costs only this connector its entry.
    if (!sig) continue;
    const std::string name = brova::Sprintf("%d:%s:%s", exp, self, brova::HexEncode(*sig));
    out.push_back({{"urls", "turn:" + host + ":" + std::string(kTurnPort) + "?transport=udp"},
                   {"username", name},
                   {"credential", turnPassword(name)}});
  }
  return out;
}

}  // namespace service
