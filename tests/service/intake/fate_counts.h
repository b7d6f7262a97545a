// The fates of the clock blocks the intake dropped, as the round logs counted them, read back
// through the election's "_MAJ_" line (which takes the counts).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "service/round/round_logs.h"
#include "testing/log_capture.h"

namespace intaketest {

// Each fate counted since the last call, once per count, in the line's order (old gap wq
// nosig badsig hdr dup). "ucp" is counted but never printed, so it never shows here.
inline std::vector<std::string> TakeFates(service::RoundLogs& logs) {
  testutil::Capture log(5);
  logs.logMaj(nullptr, nullptr, 0, 0, false, brova::Duration(0));
  std::vector<std::string> out;
  for (const std::string& line : log.At()) {
    if (!line.starts_with("_MAJ_")) continue;
    const size_t from = line.find(" | ");
    const size_t to = line.find(" |", from + 3);
    std::istringstream in(line.substr(from + 3, to - from - 3));
    std::string tag;
    int n = 0;
    while (in >> tag >> n) out.insert(out.end(), n, tag);
  }
  return out;
}

}  // namespace intaketest
