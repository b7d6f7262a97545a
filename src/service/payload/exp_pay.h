// Test payment traffic of a full server: bursts at random intervals of small payments from
// the node's own wallet to random members, payments as and to the test names, registrations
// and sales of those names, and transactions and row updates built for the network to refuse.
// Each burst ends in one summary line. It gives the owner's coins away, so a node runs it only
// when its environment asks for it (expPayOn).
//
// Thread safety: an ExpPay belongs to the one task that runs its loop (or to a test calling a
// burst); its generator, name snapshot and arrival record are touched by nothing else. The
// chain reads and the staged sends take their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "brova/network/sync.h"
#include "service/core/forward.h"

namespace service {

// The variable that turns the traffic on: "1", and nothing else, does.
inline constexpr std::string_view kExpPayVar = "ZORVANE_EXPPAY";
// Whether the process's environment table asks for the traffic.
bool expPayOn();

// The traffic's random source.
class ExpRandom {
 public:
  virtual ~ExpRandom() = default;
  // Uniform in [0, n); n > 0.
  virtual uint64_t Intn(uint64_t n) = 0;
  // Uniform in [0, 1).
  virtual double Float() = 0;
};

// The running node's: a pseudo-random generator seeded once from 8 bytes of the secure
// source read little-endian.
class ExpRng final : public ExpRandom {
 public:
  ExpRng();
  uint64_t Intn(uint64_t n) override;
  double Float() override;

 private:
  std::mt19937_64 gen_;
};

// An amount of units as whole coins and hundredths ("%d.%02d"), cut toward zero; "-" before a
// negative one.
std::string expCoins(int64_t units);

// The 126 test names: "1" to "100", then "a" to "z".
inline constexpr uint64_t kExpNames = 126;
// Test name number i (0 <= i < 126).
std::string expNameOf(uint64_t i);
// A random test name.
std::string expName(ExpRandom& rng);

// The test names' owners as of a height.
struct ExpNames {
  uint32_t h = 0;
  // Test name -> owner DID, for the registered ones; none before the first snapshot.
  std::optional<std::map<std::string, std::string>> owner;
  // The owner map of the snapshot before; none while there was none.
  std::optional<std::map<std::string, std::string>> prev;
};

class ExpPay {
 public:
  ExpPay(PayloadLayer& s, std::unique_ptr<ExpRandom> rng);

  // Bursts at exponential waits (mean kTestPayMean, never below kTestPayMin) until `stop`.
  void expPayLoop(const brova::network::Event& stop);
  // One burst; nothing, and no line, when the node is not a full server with a chain that is
  // not syncing, or its tip, header or own row is missing.
  void expPayBurst();
  // Refreshes the snapshot for height h (once per height).
  void expNamesAt(uint32_t h);
  // Short of the name's owner on the chain now, "none" when it is not registered.
  std::string expOwner(std::string_view name);
  // Sends id's row with a forged domain, signed by a fresh key: the network must refuse it.
  void expForge(const std::string& id, const std::string& me, uint32_t h);

  const ExpNames& names() const { return names_; }

 private:
  // A random registered DID as of h; "" when the draw fails.
  std::string randomDID(uint32_t h);

  PayloadLayer& s_;
  std::unique_ptr<ExpRandom> rng_;
  ExpNames names_;
  // Test name -> the snapshot height at which its arrival was last reported.
  std::map<std::string, uint32_t> bought_;
};

}  // namespace service
