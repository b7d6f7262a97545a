// The relay's check of user names of any bytes, on a full server's relay. The first byte
// picks the form: the input as it stands, or its rest behind a fresh expiry and the node's
// own DID, so that the hex, registry and signature steps run too. No input can forge a
// signature, so every name must be refused and the cache of accepted names must stay empty.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "brova/base/format.h"
#include "full_server.h"
#include "harness.h"
#include "service/peers/turn_server.h"

namespace {

std::shared_ptr<service::Service> node;
std::unique_ptr<service::TurnServer> relay;

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("plain", "1735689700:abcd:0123");
  w.Write("parts", "1:2:3:4");
  w.Write("behind", std::string("\x01", 1) + std::string(128, 'a'));
  w.Write("badhex", std::string("\x01", 1) + "zz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  node = vimo_fuzz::FullServer("turn-verify", "tcp://127.0.0.1:7770");
  relay = std::make_unique<service::TurnServer>(*node);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 0x01) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            node->netClock.netNow().time_since_epoch())
                            .count();
    name = brova::Sprintf("%d:%s:", now + 60, node->NodeID()) + name.substr(1);
  }
  if (relay->verify(name)) vimo_fuzz::Wrong("a name without a valid signature was accepted", name);
  std::lock_guard hold(relay->mu);
  if (!relay->users.empty()) vimo_fuzz::Wrong("a refused name reached the cache", name);
  return 0;
}
