// The node service's package-level state, each value beside its lock.
//
// Settings of node bring-up (Full, OwnDomain, ClientRestart) are written by the program's
// start-up before the framework server, and so the service, is built; the service reads
// them afterwards. selfID and selfRowDirty are written by the service and read by every
// feature. The program-load registries are built once, by RegisterService() (program set-up)
// or at their first use, and are either constant or guard themselves.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>

#include "blockchain/model/atomic_text.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "service/base/wake.h"

namespace service {

// This process is a full server. Atomic: no lock.
inline std::atomic<bool> Full{false};
// A full server's own domain name (the -dn option, trimmed and lower-cased); "" without one.
// AtomicText holds its own mutex.
inline blockchain::AtomicText OwnDomain;

// The restart hook of a client node after a self-update: starts the given program file
// anew. Empty unless bring-up sets it.
class RestartHook {
 public:
  using Fn = std::function<brova::Error(const std::string& program)>;
  void Set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // A copy of the hook (empty when none is set).
  Fn Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;  // guarded by mu_
};
inline RestartHook ClientRestart;

// The node's DID, stored by the service constructor; "" before. AtomicText holds its mutex.
inline blockchain::AtomicText selfID;
// The node's own registry row changed and the own-row cache must read it again. Atomic.
inline std::atomic<bool> selfRowDirty{false};

// What the package builds when the program is loaded. Constant after construction except
// the wake-ups and the download slots, which guard themselves.
struct ProgramRegistries {
  ProgramRegistries();

  // Client request types answered only to loopback callers (an AdvertRequest for a garden
  // path is one too: request_table.h).
  const std::set<std::string, std::less<>> localOnly;
  // The chain functions a remote call may run.
  const std::set<std::string, std::less<>> callAllowed;
  // Names this run of the process (32 lower-case hex characters), and the key of the
  // duplicate-run challenge: both for the guard against one DID running twice.
  const std::string runID;
  const std::string chalKey;
  // When the package was loaded (the wall clock).
  const brova::Time procStart;
  const brova::Time ownStart;
  // Set at once: the life signal of a message whose end has already passed.
  brova::network::Event goClosed;
  // The regional address list's head line and MD5 line, and a web page piece's ID.
  const std::regex cnHead;
  const std::regex cnMD5Line;
  const std::regex wPieceID;
  // Wake-ups of the regional-list task and the release task.
  Wake cnWake;
  Wake relWake;
  // At most four release downloads served at once.
  std::counting_semaphore<4> relHTTPSlots{4};
};
ProgramRegistries& programRegistries();

}  // namespace service
