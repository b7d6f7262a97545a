/*
 * Looks the suite up inside a function-local static, so concurrent first callers wait for one
 * lookup and then share its pointer.
 */
#include "api/root_suite.h"

#include "brova/base/ed25519.h"
#include "brova/log/log.h"

namespace api {

const std::shared_ptr<const brova::Suite>& Suite() {
  static const std::shared_ptr<const brova::Suite> suite = [] {
    auto found = brova::SuiteByName(brova::kEd25519SuiteName);
    if (!found) brova::log::Panic("Suite " + std::string(brova::kEd25519SuiteName) + " not found.");
    return found;
  }();
  return suite;
}

}  // namespace api
