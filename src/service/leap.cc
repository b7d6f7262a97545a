/*
 * Answers false to every call, so callers never see Time_4 claimed.
 */
#include "service/leap.h"

#include "service/service.h"

namespace service {

bool goThere(Service&, int, std::string_view, brova::Duration) { return false; }

}  // namespace service
