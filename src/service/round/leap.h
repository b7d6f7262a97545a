// The leap to Time_4 on the first clock block of a round: the waiting of the leap (step 6) or
// of Time_3's end ends at once, the epoch is raised, and Time_4 starts for the new epoch with
// a length of Time_4 less the cut (at least Time4Least).
//
// Thread safety: the epoch is increased under timerMu; the phase claim decides a race. May be
// called from any task.
#pragma once

#include <cstdint>
#include <string_view>

#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// step: 6 from the intake (the leap phase), 3 from the end of Time_3; by: the sender's short
// form (with the end of Time_3, the sender and how early it sent); cut: how long before now
// the clock block was heard. True when Time_4 was claimed and run.
bool goThere(RoundLayer& s, int step, std::string_view by, brova::Duration cut);
// Time_4's length in milliseconds after a jump whose clock block was heard cut ago.
int64_t time4AfterCut(brova::Duration cut);

}  // namespace service
