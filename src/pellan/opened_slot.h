// The one-slot hand-over of an opened key configuration from the key store to the node's
// start: the key operation that first succeeds puts its configuration here without ever
// waiting, and the start, waiting behind the LOCKED marker or in the terminal unlock, takes
// it. The start can also be woken with an error (the web UI stopped, nobody can supply a
// key any more).
//
// Safe for concurrent access from multiple threads without any external synchronization:
// mu_ guards the slot.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "brova/app/config.h"
#include "brova/base/error.h"

namespace pellan {

class OpenedSlot {
 public:
  OpenedSlot() = default;
  OpenedSlot(const OpenedSlot&) = delete;
  OpenedSlot& operator=(const OpenedSlot&) = delete;

  // Puts the configuration in the slot; false (and nothing changes) when one was put before
  // or the slot was closed. Never waits.
  bool Send(brova::app::KestrumConfig conf);

  // Wakes a waiting receiver with `why` unless a configuration is there already.
  void Close(brova::Error why);

  // Waits for the configuration and takes it; the error of Close when it came first.
  brova::Result<brova::app::KestrumConfig> Receive();

 private:
  brova::Result<brova::app::KestrumConfig> TakeLocked();

  std::mutex mu_;
  std::condition_variable changed_;
  bool sent_ = false;                              // guarded by mu_
  std::optional<brova::app::KestrumConfig> conf_;  // guarded by mu_
  brova::Error closed_;                            // guarded by mu_
};

}  // namespace pellan
