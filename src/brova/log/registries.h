// The package-level state of the log layer, in one list. Each piece lives in the .cc of
// its header, beside the lock that guards it; all of it is safe for concurrent access from
// multiple threads without any external synchronization.
//
// - The loggers and every logging setting (log.h: RegisterLogger, UnregisterLogger,
//   SetDebugVisible and the other setters, NamePadding), log.cc under one read-write lock;
//   an atomic copy of the highest visible level lets invisible lines go without the lock.
// - The console's output lock (console.h: WriteLine), console.cc, so that the lines of
//   concurrent tasks never interleave on standard output and standard error.
#pragma once

#include "brova/log/console.h"
#include "brova/log/log.h"
