// The per-type envelope counters of a round and their summary line: how many envelopes of
// each type were offered, dispatched, dropped as copies, as foreign or as dead, and how much
// decoding the drops before decoding saved. At most 32 types are counted in a round; the
// envelopes of a 33rd are still dispatched, only not counted.
//
// Thread safety: one mutex guards the map; the summary swaps the map under it and formats
// outside it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace service::net {

enum EnvIndex : size_t {
  kEnvIn,             // offered (its type was read)
  kEnvFirst,          // passed the duplicate and death rules and was dispatched
  kEnvDup,            // dropped as a copy
  kEnvForeign,        // dropped as coming from a foreign sender
  kEnvDead,           // arrived after its height was cleaned
  kEnvUnopened,       // dropped without being decoded
  kEnvUnopenedBytes,  // the bytes of those
  kEnvOpened,         // decoded
  kEnvOpenedBytes,    // the bytes of those
  kEnvDecodeNs,       // nanoseconds spent decoding
  kEnvCounters
};

inline constexpr size_t kEnvMaxTypes = 32;

class EnvCounters {
 public:
  using Row = std::array<int64_t, kEnvCounters>;

  void envAdd(std::string_view type, EnvIndex index, int64_t amount = 1);
  // Several counters of one type at once, under one lock (the drop paths count three).
  void envAdd(std::string_view type, std::initializer_list<std::pair<EnvIndex, int64_t>> adds);
  // Takes the round's counters and logs "_ENV_ H:%d ..." with height h; nothing when none
  // were counted.
  void envSummary(uint32_t h);
  // A copy of the round's counters so far.
  std::map<std::string, Row, std::less<>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Row, std::less<>> round_;  // guarded by mu_
};

}  // namespace service::net
