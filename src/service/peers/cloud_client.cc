/*
 * Picks relays for a key by hash order and opens signed connections to them, either to wait for a
 * caller or to reach a waiter. Both kinds go through Open, which dials, signs and sends one line,
 * and then read the relay's "OK" under the deadline Open set. A waiter goes on reading lines until
 * "GO", while a caller is spliced right after "OK". The deadlines are cleared before the
 * connection is handed over, so the handshake limits don't cut the spliced stream.
 */
#include "service/peers/cloud_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "blockchain/registry/registry_walk.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/network/line_reader.h"
#include "brova/network/tcp_hooks.h"
#include "service/base/timing.h"
#include "service/core/service_core.h"
#include "service/net/session_io.h"
#include "service/peers/cloud_relay.h"
#include "service/peers/cloud_sign.h"

namespace service {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Sha256Hex(std::string_view text) {
  std::array<uint8_t, 32> d{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return brova::HexEncode(d);
}

std::string UnixSeconds(const brova::Clock& clock) {
  return std::to_string(clock.UnixNano() / 1'000'000'000);
}

// Dials the relay and writes the signed line within CloudClientLine; the connection reads
// through a buffer of kCloudClientLineBuf.
brova::Result<std::unique_ptr<net::BufConn>> Open(ServiceCore& s, std::string_view relay,
                                                  const CloudDial& dial, std::string_view purpose,
                                                  const std::string& signedText,
                                                  const std::string& linePrefix) {
  brova::Result<boost::asio::ip::tcp::socket> sock = dial("tcp", relay);
  if (!sock) return brova::Fail(sock.error());
  auto conn = std::make_unique<net::BufConn>(std::move(*sock), s.clock, kCloudClientLineBuf,
                                             &s.Stopping());
  // The purpose is signed along with the text, and the relay derives it from the verb it reads, so
  // the purpose must match the verb in linePrefix.
  brova::Result<brova::Bytes> sig = CloudSign(s, purpose, signedText);
  if (!sig) return brova::Fail(sig.error());
  // Stays in force after Open returns, so it bounds the write and the wait for the relay's answer
  // together.
  conn->SetDeadline(conn->After(timing::Of(timing::kCloudClientLine)));
  const std::string line = linePrefix + signedText + " " + brova::HexEncode(*sig) + "\n";
  if (brova::Error err = conn->Write(line)) return brova::Fail(err);
  return conn;
}

bool ReadsOK(net::BufConn& conn) {
  brova::Result<std::string> line = brova::network::readLine(conn.Reader());
  return line && Trim(*line) == "OK";
}

}  // namespace

CloudDial cloudDialTCP() {
  return [](std::string_view network, std::string_view address) {
    return brova::network::HookDial(net::SessionIo(), network, address, timing::Of(timing::kColDial));
  };
}

std::vector<std::string> cloudRelaysOf(const std::vector<std::string>& seeds,
                                       std::string_view key, size_t n) {
  const std::string k = Lower(key);
  std::vector<std::pair<std::string, std::string>> scored;
  scored.reserve(seeds.size());
  for (const std::string& seed : seeds) {
    // A colon marks an IPv6 host, whose own colons would run into the port: "::1" becomes
    // "[::1]:28633".
    const std::string host = seed.find(':') != std::string::npos ? "[" + seed + "]" : seed;
    scored.emplace_back(Sha256Hex(k + " " + seed), host + ":" + std::string(kCloudRelayPort));
  }
  // Orders by digest, then by address, so the order of the seeds doesn't matter and two ends with
  // the same seeds and key get the same list.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(std::move(scored[i].second));
  return out;
}

std::vector<std::string> CloudRelays(ServiceCore& s, std::string_view key, size_t n) {
  if (!s.chain) return {};
  return cloudRelaysOf(blockchain::FullSeeds(*s.chain), key, n);
}

brova::Result<std::unique_ptr<net::BufConn>> CloudWait(ServiceCore& s, std::string_view relay,
                                                       const CloudDial& dial) {
  // The relay lower-cases the DID before it rebuilds the signed text, so cloudSelf must already be
  // in lower case for the signature to match.
  const std::string text = s.cloudSelf + " " + UnixSeconds(s.clock);
  brova::Result<std::unique_ptr<net::BufConn>> conn = Open(s, relay, dial, "wait", text, "ECR1WAIT ");
  if (!conn) return conn;
  net::BufConn& c = **conn;
  if (!ReadsOK(c)) return brova::Fail(brova::Errorf("the relay %s refused", relay));
  // Keep-alives and anything else until "GO"; each line restarts the wait.
  for (;;) {
    c.SetReadDeadline(c.After(timing::Of(timing::kCloudWaitLine)));
    brova::Result<std::string> line = brova::network::readLine(c.Reader());
    if (!line) return brova::Fail(line.error());
    // Bytes that arrive behind "GO" may already sit in the connection's read buffer, so the caller
    // must go on reading through this same connection.
    if (Trim(*line) == "GO") break;
  }
  c.SetDeadline(std::nullopt);
  return conn;
}

brova::Result<std::unique_ptr<net::BufConn>> CloudCall(ServiceCore& s, std::string_view relay,
                                                       std::string_view target,
                                                       const CloudDial& dial) {
  // Field order matters: the relay rebuilds target, caller and stamp in this order to check the
  // signature.
  const std::string text = Lower(target) + " " + s.cloudSelf + " " + UnixSeconds(s.clock);
  brova::Result<std::unique_ptr<net::BufConn>> conn = Open(s, relay, dial, "call", text, "ECR1CALL ");
  if (!conn) return conn;
  // "NO", a closed stream and a timeout all end up as this one error.
  if (!ReadsOK(**conn)) {
    return brova::Fail(brova::Errorf("your cloud laptop is not waiting at %s", relay));
  }
  (*conn)->SetDeadline(std::nullopt);
  return conn;
}

}  // namespace service
