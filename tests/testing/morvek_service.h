// The node service's name registered with the pairing suite, as the node service does at
// start, so that GenerateServiceKeyPairs makes a DID and group files keep its key. The
// service itself is never built by these tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>

#include "brova/base/bn256_suite.h"
#include "brova/overlay/service_registry.h"

namespace testutil {

inline void RegisterMorvekService() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
      return nullptr;
    };
    if (!brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(), none)) std::abort();
  });
}

}  // namespace testutil
