/*
 * Derives population-dependent limits from counts of IPs and DIDs sampled at multiples of fixed
 * intervals. recountFull and JoinConstants store samples through TakeSample; natLocal finds the
 * sample that applies to a height, and nAt asks through a named call when there is no database.
 * The last sample per interval stays in ramNs, which is also the fallback when a lookup fails.
 */
#include "blockchain/rules/population.h"

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/log/log.h"

namespace blockchain {

// The last multiple of p strictly below h, or 0: with p = 7, heights 1 to 7 give 0, 8 to 14 give 7
// and 15 gives 14. A block at a multiple thus does not use the count taken at its own height.
uint32_t SampleHeight(uint32_t h, uint32_t p) {
  if (h == 0 || p == 0) return 0;
  return h - ((h - 1) % p) - 1;
}

std::string_view SampleBucket(uint32_t p) { return p == kPayPrime ? kCountDIDs : kCountIPs; }

namespace {

// Counts the thresholds reached, so N of them give bands 0 to N and a table indexed by band needs
// N + 1 entries. With thresholds 10 and 100, a count of 10 is band 1.
template <size_t N>
int BandOf(uint64_t count, const std::array<uint64_t, N>& thresholds) {
  int band = 0;
  for (uint64_t t : thresholds) {
    if (count >= t) ++band;
  }
  return band;
}

uint64_t SlotOr0(uint32_t p) {
  std::optional<PopSample> slot = ramNs.Get(p);
  return slot ? slot->count : 0;
}

}  // namespace

int IPBandOf(uint64_t ips) { return BandOf(ips, kIPBandAt); }
int DIDBandOf(uint64_t dids) { return BandOf(dids, kPKBandAt); }

uint64_t natLocal(uint32_t h, uint32_t p) {
  const uint32_t s = SampleHeight(h, p);
  std::optional<PopSample> slot = ramNs.Get(p);
  if (slot && slot->height == s) return slot->count;
  auto [count, ok] = countAt(SampleBucket(p), s);
  // An older sample, or 0, stands in and is not written to the slot, so the next call looks up
  // height s again.
  if (!ok) return slot ? slot->count : 0;
  ramNs.Set(p, PopSample{s, count});
  return count;
}

uint64_t nAt(BlockChain& bc, uint32_t h, uint32_t p) {
  if (!NoDB.load()) return natLocal(h, p);
  uint64_t count = 0;
  if (brova::Error err = callInto(bc, "nAt", callNatIn{.H = h, .P = p}, &count)) {
    brova::log::Lvlf5("_OC_ nAt: %v", err);
    return SlotOr0(p);
  }
  // Kept as the fallback for the next time the connector cannot answer.
  ramNs.Set(p, PopSample{SampleHeight(h, p), count});
  return count;
}

int ipBand(BlockChain& bc, uint32_t h, uint32_t p) { return IPBandOf(nAt(bc, h, p)); }
int ipBandLocal(uint32_t h, uint32_t p) { return IPBandOf(natLocal(h, p)); }

uint32_t MaxTavors(BlockChain& bc, uint32_t h) {
  return nAt(bc, h, kTavorsPrime) < kWideRowIPs ? 22 : 30;
}

uint32_t ServerStar(BlockChain& bc, uint32_t h) {
  return kStarBand[static_cast<size_t>(ipBand(bc, h, kStarPrime))];
}

uint32_t ColumnCap(BlockChain& bc, bool full, uint32_t h) {
  return full ? ServerStar(bc, h) : kClientColumnLimit;
}

uint32_t PaycheckGap(BlockChain& bc, uint32_t h) {
  return kPGBandDays[static_cast<size_t>(DIDBandOf(nAt(bc, h, kPayPrime)))] * kDayHeights;
}

std::optional<uint64_t> TakeSample(uint32_t p, uint32_t s, const Counter& counter) {
  // countPut returns only a number, so the counter's error is carried out through this flag; after
  // a failure the slot keeps its earlier sample.
  bool failed = false;
  const uint64_t count = countPut(SampleBucket(p), s, [&]() {
    std::pair<uint64_t, brova::Error> got = counter();
    failed = static_cast<bool>(got.second);
    return got;
  });
  if (failed) return std::nullopt;
  ramNs.Set(p, PopSample{s, count});
  return count;
}

std::pair<uint64_t, brova::Error> CountIPsHeld() {
  brova::Result<uint64_t> n = ipCount();
  if (!n) return {0, n.error()};
  return {*n, {}};
}

std::pair<uint64_t, brova::Error> CountDIDs() {
  brova::Result<uint64_t> n = pkCount();
  if (!n) return {0, n.error()};
  return {*n, {}};
}

void recountFull(BlockChain& bc, uint32_t h) {
  if (NoDB.load()) return;
  const bool a = h % kTavorsPrime == 0;
  const bool b = h % kStarPrime == 0;
  if (a || b) {
    // One count serves both primes when h is a multiple of both.
    const uint32_t first = a ? kTavorsPrime : kStarPrime;
    // SampleHeight(h + 1, p) is h when p divides h, so the limits logged for h + 1 already rest on
    // this sample.
    if (std::optional<uint64_t> ips = TakeSample(first, h, CountIPsHeld)) {
      if (a && b) ramNs.Set(kStarPrime, PopSample{h, *ips});
      brova::log::Lvlf5("_POP_ H_%d: %d IPs held → MaxTavors %d, ServerStar %d", h, *ips,
                        MaxTavors(bc, h + 1), ServerStar(bc, h + 1));
    }
  }
  if (h % kPayPrime == 0) {
    if (std::optional<uint64_t> dids = TakeSample(kPayPrime, h, CountDIDs)) {
      brova::log::Lvlf5("_POP_ H_%d: %d DIDs → PaycheckGap %d", h, *dids, PaycheckGap(bc, h + 1));
    }
  }
}

void JoinConstants(BlockChain& bc, uint32_t h) {
  if (NoDB.load()) return;
  // The registry is counted as it stands now and filed under each interval's last sample height.
  // This comes before the log line, whose calls read the slots set here.
  TakeSample(kTavorsPrime, SampleHeight(h, kTavorsPrime), CountIPsHeld);
  TakeSample(kStarPrime, SampleHeight(h, kStarPrime), CountIPsHeld);
  TakeSample(kPayPrime, SampleHeight(h, kPayPrime), CountDIDs);
  brova::log::Lvlf5("_POP_ H_%d joined: MaxTavors %d, ServerStar %d, PaycheckGap %d", h,
                    MaxTavors(bc, h), ServerStar(bc, h), PaycheckGap(bc, h));
}

}  // namespace blockchain
