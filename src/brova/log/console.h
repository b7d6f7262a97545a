// Writing finished lines to the process's standard output and standard error.
//
// Safe for concurrent access from multiple threads without any external synchronization: one
// process-wide output lock (console.cc) serialises the writes.
#pragma once

#include <string_view>

namespace brova::log {

// Standard error (2) for Warn, Error, Fatal and Panic (levels below Info), standard output (1)
// for the rest.
int ConsoleFd(int level);

// The ANSI sequence that sets the colour of a line at `level`, or "" to leave it unchanged.
std::string_view ColorCode(int level);

// The bracket mark of the bare form at DebugLvl -1 ("[+]" for Info...), or "" for levels
// without one.
std::string_view BareMark(int level);

// Writes `text` and a line feed to the stream of `level` with one write call, under a lock of
// its own so that lines of concurrent tasks never interleave. With `colors`, the text is
// wrapped in the level's colour and a reset. A failed write is ignored.
void WriteLine(int level, std::string_view text, bool colors);

}  // namespace brova::log
