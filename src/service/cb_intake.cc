/*
 * Gives fixed answers for clock-block intake. handleCB and headerFits return an empty error, which
 * tests as success, while followCB and forwardCB do nothing; none of them reads its arguments.
 */
#include "service/cb_intake.h"

#include "service/service.h"

namespace service {

brova::Error handleCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, bool,
                      std::string_view, const std::string&) {
  return {};
}
void followCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, const blockchain::BlockPtr&,
              std::string_view, const std::string&) {}
brova::Error headerFits(Service&, const blockchain::Block&, const blockchain::Block&) { return {}; }
void forwardCB(Service&, const std::shared_ptr<blockchain::ClockBlock>&, std::string_view,
               const std::string&) {}

}  // namespace service
