/*
 * Delays the sending routine by an offset derived from the node's ID. scheduleRoutine keeps at
 * most one pending timer, whose waiter passes the lifeline before it runs the routine, and Close
 * stops both.
 */
#include "service/base/routine.h"

#include <chrono>

#include "blockchain/model/hash_rules.h"
#include "service/base/timing.h"

namespace service {

brova::Duration routineDelay(std::string_view selfID) {
  const common::Hash d = blockchain::Sha256(selfID);
  uint64_t v = 0;
  // Builds the number from the highest byte down: bytes 1 and 2 give 258. With a spread of 60000,
  // a value of 125000 gives 5000 ms.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  const auto spread = static_cast<uint64_t>(timing::Ms(timing::kRoutineSpread));
  return std::chrono::milliseconds(v % spread);
}

Routine::Routine(const boost::asio::any_io_executor& ex, const brova::Clock& clock,
                 std::function<void()> sendRoutine)
    : ex_(ex), clock_(clock), sendRoutine_(std::move(sendRoutine)) {}

Routine::~Routine() { Close(); }

void Routine::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (pending_) pending_->Stop();
  }
  // Called without mu_, so a routine under way can still call scheduleRoutine, which returns at
  // the closed flag.
  life_->Close();
}

void Routine::scheduleRoutine(std::string_view selfID) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (pending_) pending_->Stop();
  pending_ = ClockTimer::Start(ex_, clock_, routineDelay(selfID));
  // The routine's function belongs to its owner: it runs only while the line is open.
  pending_->AsyncWait([life = life_, run = sendRoutine_](bool fired) {
    if (!fired) return;
    if (Lifeline::Entry in = life->Enter()) run();
  });
}

}  // namespace service
