// The crash-safe file writer lives in the framework (brova/atomic_file.h); these names keep
// the chain packages' calls short.
#pragma once

#include "brova/base/atomic_file.h"

namespace utils {
using brova::PathError;
using brova::WriteFileAtomic;
}  // namespace utils
