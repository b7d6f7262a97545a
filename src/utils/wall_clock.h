// The wall clock as the program's stamps count it.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>

namespace utils {

// Nanoseconds since 1970-01-01 00:00 UTC.
int64_t Now();

}  // namespace utils
