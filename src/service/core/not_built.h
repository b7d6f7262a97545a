// The answer of an operation whose feature this program does not carry yet.
//
// Thread safety: a pure function, safe from any task.
#pragma once

#include <string_view>

#include "brova/base/error.h"
#include "brova/base/format.h"

namespace service {

// "<name>: not built in this program yet". A missing feature is never reported as a success.
brova::Error NotBuilt(std::string_view name);

}  // namespace service
