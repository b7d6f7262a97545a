// The spread schedule of the sending routine (pay claims, transfers, seed lists): each node
// runs it at its own fixed offset after the call that schedules it, so that the network's
// nodes do not all send in the same second. A new call before the run replaces it.
//
// Thread safety: the mutex guards the pending timer; the routine runs on the timer's executor.
// The timer's waiter holds the routine's lifeline: Close (and the destructor) waits for a run
// under way, and none starts after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "service/base/clock_timer.h"
#include "service/base/lifeline.h"

namespace service {

// The node's offset: the first 8 bytes of SHA-256 of its DID text, big-endian, modulo the
// spread in milliseconds.
brova::Duration routineDelay(std::string_view selfID);

class Routine {
 public:
  Routine(const boost::asio::any_io_executor& ex, const brova::Clock& clock,
          std::function<void()> sendRoutine);
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;
  // Close.
  ~Routine();

  // (Re)arms the one-shot run of the routine routineDelay(selfID) from now.
  void scheduleRoutine(std::string_view selfID);
  // Stops the pending run and waits for one under way (not for the one that calls it); later
  // schedules do nothing.
  void Close();

 private:
  const boost::asio::any_io_executor ex_;
  const brova::Clock& clock_;
  const std::function<void()> sendRoutine_;
  std::mutex mu_;
  std::shared_ptr<ClockTimer> pending_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
};

}  // namespace service
