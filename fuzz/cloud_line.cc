// The cloud relay's first line: read through the relay's 4,096-byte buffer, parsed, and put
// through the verb rules with a verifier that takes a signature only as the hex of the
// purpose-bound digest. A parsed line must hold its verb's fields, in lower case where they
// are DIDs and without white space, and must read back the same when written again; a
// signature accepted must be the signer's own, the one the verb names.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brova/base/hex.h"
#include "brova/network/line_reader.h"
#include "harness.h"
#include "service/peers/cloud_relay.h"
#include "service/peers/cloud_sign.h"

namespace {

bool Plain(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  return !s.empty();
}

bool LowerCase(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string Digest(std::string_view purpose, std::string_view message) {
  return brova::HexEncode(service::cloudDigest(purpose, message));
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("wait", "WAIT abcd 1735689600 " + Digest("wait", "abcd 1735689600") + "\n");
  w.Write("call", "CALL ABCD ef01 1735689600 " + Digest("call", "abcd ef01 1735689600") + "\n");
  w.Write("tabs", "WAIT\tab \t 1 00\r\n");
  w.Write("five", "WAIT a b c d\n");
  w.Write("long", "CALL " + std::string(5000, 'a') + " b 1 2\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  brova::network::BufReader r(
      [&](std::span<uint8_t> out) -> brova::Result<size_t> {
        if (at == size) return brova::Fail(brova::Error::New("EOF"));
        const size_t n = std::min(out.size(), size - at);
        std::memcpy(out.data(), data + at, n);
        at += n;
        return n;
      },
      service::kCloudRelayLineBuf);
  brova::Result<std::string> line = brova::network::readLine(r);
  if (!line) return 0;
  if (line->size() > service::kCloudRelayLineBuf || line->back() != '\n') {
    vimo_fuzz::Wrong("a line past the buffer or without its end", *line);
  }
  const auto parsed = service::parseCloudLine(*line);
  if (!parsed) return 0;
  const bool wait = parsed->verb == service::CloudLine::Verb::kWait;
  if (!Plain(parsed->target) || !Plain(parsed->stamp) || !Plain(parsed->sig) ||
      (!wait && !Plain(parsed->caller)) || (wait && !parsed->caller.empty())) {
    vimo_fuzz::Wrong("a field is empty or holds white space", *line);
  }
  if (!LowerCase(parsed->target) || !LowerCase(parsed->caller)) {
    vimo_fuzz::Wrong("a DID kept its capitals", *line);
  }
  const std::string again = wait ? "WAIT " + parsed->target + " " + parsed->stamp + " " + parsed->sig
                                 : "CALL " + parsed->target + " " + parsed->caller + " " +
                                       parsed->stamp + " " + parsed->sig;
  const auto back = service::parseCloudLine(again);
  if (!back || back->target != parsed->target || back->caller != parsed->caller ||
      back->stamp != parsed->stamp || back->sig != parsed->sig || back->verb != parsed->verb) {
    vimo_fuzz::Wrong("a parsed line does not read back", *line);
  }
  const service::CloudSigned s = service::cloudSigned(*parsed);
  if (s.did != (wait ? parsed->target : parsed->caller)) vimo_fuzz::Wrong("the wrong signer", *line);
  const std::string want = wait ? parsed->target + " " + parsed->stamp
                                : parsed->target + " " + parsed->caller + " " + parsed->stamp;
  if (s.message != want || s.purpose != (wait ? "wait" : "call")) {
    vimo_fuzz::Wrong("the signed text or purpose differs from the verb's", *line);
  }
  // The test verifier: a "signature" is the hex of the digest of the signer's text. The
  // line's own text signed under the other verb's purpose never passes.
  const auto digest = brova::HexDecode(parsed->sig);
  const bool ok = digest && brova::HexEncode(*digest) == Digest(s.purpose, s.message);
  const bool other = digest && brova::HexEncode(*digest) == Digest(wait ? "call" : "wait", s.message);
  if (ok && other) vimo_fuzz::Wrong("one signature stands for both purposes", *line);
  return 0;
}
