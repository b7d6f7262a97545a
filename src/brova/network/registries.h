// The package-level state of the network layer, in one list. Each piece lives in the .cc
// of its header, beside the lock that guards it; all of it is safe for concurrent access
// from multiple threads without any external synchronization.
//
// - Message types by ID and by C++ type (encoding.h: RegisterMessage, MessageType,
//   Marshal, Unmarshal), encoding.cc under a read-write lock. Record types register at
//   start; a later registration under an ID replaces the earlier one.
// - The dial and listen hooks of the TCP transport (tcp_hooks.h: SetDialHook,
//   SetListenHook), tcp_hooks.cc under a mutex. Unset unless a test sets them.
// - The read and frame-write time-out of TCP connections (tcp_conn.h: Timeout,
//   SetTimeout), tcp_conn.cc under a read-write lock; a change applies to waits that start
//   later.
#pragma once

#include "brova/network/encoding.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_hooks.h"
