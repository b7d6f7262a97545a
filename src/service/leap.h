// The leap to Time_4 on the first clock block of a round: the waiting of the leap (step 6) or
// of Time_3's end ends at once, and Time_4 starts 30 s less the cut later (at least 1 s).
//
// Thread safety: the epoch is increased under timerMu; the phase claim decides a race.
#pragma once

#include <string_view>

#include "brova/base/kinds.h"
#include "service/forward.h"

namespace service {

// step: 6 from the intake (the leap phase), 3 from the end of Time_3; by: the sender's short
// form; true when Time_4 was claimed and run.
bool goThere(Service& s, int step, std::string_view by, brova::Duration cut);

}  // namespace service
