// The population constants: how many tavors a worker-queue row has, how large a full
// server's star cell is and how many heights lie between two paychecks. They scale with the
// network and are read from counts sampled at multiples of three primes, so that every node
// derives the same constants for a height from the same stored samples.
//
// A sample is used only once it is stored: a count that failed is never put into the
// in-memory sample slots, or a node that failed to count would run on a value no other node
// (nor itself after a restart) has, and split from the network.
//
// Thread safety: the constants may be read from any task; the samples live in the count
// store and in ramNs (registries.h), both of which guard themselves. recountFull runs on the
// appending task under the chain's writeMu.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/network_data.h"
#include "blockchain/store/count_store.h"
#include "blockchain/store/registries.h"

namespace blockchain {

// The sampling primes: two for the IP count, one for the DID count (population_samples.h names them
// kIPPeriodA, kIPPeriodB, kDIDPeriod).
inline constexpr uint32_t kTavorsPrime = kIPPeriodA;  // MaxTavors and the draw size
inline constexpr uint32_t kStarPrime = kIPPeriodB;    // ServerStar
inline constexpr uint32_t kPayPrime = kDIDPeriod;     // PaycheckGap

inline constexpr std::array<uint64_t, 4> kIPBandAt = {1000, 10000, 100000, 1000000};
inline constexpr std::array<uint32_t, 5> kStarBand = {8, 10, 12, 14, 16};
inline constexpr std::array<uint64_t, 5> kPKBandAt = {10000, 100000, 1000000, 10000000,
                                                      100000000};
// PaycheckGap's bands in days of kDayHeights heights.
inline constexpr std::array<uint32_t, 6> kPGBandDays = {1, 7, 15, 30, 60, 180};

// The IP count from which a worker-queue row has 30 tavors instead of 22.
inline constexpr uint64_t kWideRowIPs = 1000000;

// The sample that height h reads for prime p: the largest multiple of p strictly below h
// (0 for h = 0). Heights 1..p read the sample at 0, p+1..2p the one at p.
uint32_t SampleHeight(uint32_t h, uint32_t p);

// The count bucket of a prime: "pk" for the DID prime, "n" otherwise.
std::string_view SampleBucket(uint32_t p);

// Bands: how many thresholds the count reaches.
int IPBandOf(uint64_t ips);   // 0..4
int DIDBandOf(uint64_t dids);  // 0..5

// The local sample for h and p: the slot when it holds that sample, else the count store
// (the nearest stored sample below when that one was never taken here); the slot's count, or
// 0, when the store has nothing at or below it.
uint64_t natLocal(uint32_t h, uint32_t p);

// natLocal on a node with a database; on a DB-less node the named call "nAt", falling back
// to the slot (then 0) when the connector cannot answer.
uint64_t nAt(BlockChain& bc, uint32_t h, uint32_t p);

int ipBand(BlockChain& bc, uint32_t h, uint32_t p);
int ipBandLocal(uint32_t h, uint32_t p);

// 22 or 30.
uint32_t MaxTavors(BlockChain& bc, uint32_t h);
// 8, 10, 12, 14 or 16.
uint32_t ServerStar(BlockChain& bc, uint32_t h);
// A client's column holds at most this many connectors.
inline constexpr uint32_t kClientColumnLimit = 5;
// The most connectors a column of a full server (ServerStar) or a client may hold at h.
uint32_t ColumnCap(BlockChain& bc, bool full, uint32_t h);
// 1 to 180 days of heights (1440 to 259200 heights on the network, 24 to 4320 on the test
// network).
uint32_t PaycheckGap(BlockChain& bc, uint32_t h);

// Takes the sample of prime p at height s with `counter`: the count stored at s, else the
// counter's, stored at s. Either way the slot of p then holds it. A counter that fails
// leaves the store and the slot as they were and gives nothing, so the sample is counted
// again by the next call for s (a restart's replay, the join).
std::optional<uint64_t> TakeSample(uint32_t p, uint32_t s, const Counter& counter);

// The counters of the live registry: the IPs held and the registered DIDs, now.
std::pair<uint64_t, brova::Error> CountIPsHeld();
std::pair<uint64_t, brova::Error> CountDIDs();

// Takes the samples due at height h (every appended and every replayed block) and logs the
// constants they lead to. Nothing on a DB-less node.
void recountFull(BlockChain& bc, uint32_t h);

// Takes the three samples that height h reads, from the registry as it is now, unless they
// are stored already: for a node that joins late and did not take them when those heights
// were appended. Nothing on a DB-less node.
void JoinConstants(BlockChain& bc, uint32_t h);

}  // namespace blockchain
