// The package-level state of the overlay layer, in one list. Each piece lives in the .cc
// of its header, beside the lock or the atomics that guard it; all of it is safe for
// concurrent access from multiple threads without any external synchronization.
//
// - Service constructors (service_registry.h: ServiceFactory, RegisterNewServiceWithSuite),
//   service_registry.cc under a read-write lock. Filed at start, before any server exists.
// - Protocol constructors (protocol_store.h: GlobalProtocols), protocol_store.cc under a
//   mutex; every new server copies them into a store of its own.
// - Message proxy factories (message_proxy.h: GlobalMessageProxyFactories),
//   message_proxy.cc under a mutex; every new overlay makes one proxy from each.
// - The one CPU profile of the process (pprof_cpu.h: CpuProfile::Start), pprof_cpu.cc:
//   lock-free atomics, since the SIGPROF handler reads them; a claim flag lets one profile
//   run at a time.
// - The one thread trace of the process (pprof_trace.h: Trace::Start), pprof_trace.cc: an
//   atomic claim flag, one trace at a time.
//
// RegisterOverlayMessages and RegisterTreeMessages fill the network layer's message types
// (network/registries.h) once; they hold nothing of their own.
#pragma once

#include "brova/overlay/message_proxy.h"
#include "brova/overlay/pprof_cpu.h"
#include "brova/overlay/pprof_trace.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/service_registry.h"
