// The latency rings of a round: clock-block copies with the delay of each first arrival
// after its sender's stamp, and the copies of admitted Time_2 messages. Printed and emptied by
// the round summary; they decide nothing.
//
// Thread safety: one mutex guards both rings, held for one update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "service/net/envelope.h"

namespace service::net {

struct LatStat {
  int64_t copies = 0;
  std::vector<int64_t> samples;  // milliseconds
};

// "%d %d %d %d %d": the number of samples, the copies and the 50th, 90th and 100th
// percentiles (the sample at index (n·p − p) / 100 of the sorted samples; −1 without any).
std::string latLine(LatStat s);

class LatRings {
 public:
  explicit LatRings(const brova::Clock& clock) : clock_(clock) {}
  LatRings(const LatRings&) = delete;
  LatRings& operator=(const LatRings&) = delete;

  // A clock-block copy; first for the first arrival of its bytes, whose delay after the
  // header's stamp is kept when it lies within −5 s .. +30 s.
  void latNote(const blockchain::ClockBlock& cb, bool first);
  // A clock-block copy refused as already seen.
  void latNoteDup();
  // An admitted ORGANIZED, SIGNED, DDSIG or DDHELLO; other types are ignored.
  void t2Note(const UDPMessage& m);

  struct Rings {
    LatStat cb;
    LatStat t2;
  };
  // Both rings, which start again empty.
  Rings take();

 private:
  static void note(const brova::Clock& clock, LatStat& s, int64_t sent, bool first);

  const brova::Clock& clock_;
  std::mutex mu_;
  LatStat cb_;  // guarded by mu_
  LatStat t2_;  // guarded by mu_
};

}  // namespace service::net
