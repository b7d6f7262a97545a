/*
 * Runs the timers of a round and the one-shot callbacks beside it. After starts a timer whose
 * waiter must enter the shared lifeline before it calls back, and Close shuts that lifeline, so
 * callbacks end with the object. The status methods combine the atomic step with the start time of
 * the timer ForStep picks for it.
 */
#include "service/base/round_timers.h"

#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace service {

// The clock is kept by reference here, so it must outlive this object.
RoundTimers::RoundTimers(const boost::asio::any_io_executor& ex, const brova::Clock& clock)
    : timer1(ex, clock),
      timer2(ex, clock),
      timer3(ex, clock),
      timer4(ex, clock),
      timer5(ex, clock),
      timerLeap(ex, clock),
      ex_(ex),
      clock_(clock) {}

RoundTimers::~RoundTimers() { Close(); }

void RoundTimers::After(brova::Duration period, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Drops the timers that have fired; otherwise the list would grow with each call until Close.
  std::erase_if(after_, [](const std::shared_ptr<ClockTimer>& t) { return t->Fired(); });
  auto t = ClockTimer::Start(ex_, clock_, period);
  // The waiter holds the lifeline itself and not this object, so it can still be invoked after the
  // object is gone.
  t->AsyncWait([life = life_, fn = std::move(fn)](bool fired) {
    if (!fired) return;
    // The entry lives until fn returns, which is what lets Close wait for it.
    if (Lifeline::Entry in = life->Enter()) fn();
  });
  after_.push_back(std::move(t));
}

void RoundTimers::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a concurrent After either has its timer in the list stopped below or sees
    // the flag and starts none.
    closed_ = true;
    for (const auto& t : after_) t->Stop();
    after_.clear();
  }
  // Waits with mu_ released: a callback under way may call After, which needs that lock.
  life_->Close();
  for (LocalTimer* t : {&timer1, &timer2, &timer3, &timer4, &timer5, &timerLeap}) t->Close();
}

const LocalTimer* RoundTimers::ForStep(int s) const {
  switch (s) {
    case kStepTime1: return &timer1;
    case kStepTime2: return &timer2;
    case kStepTime3: return &timer3;
    case kStepTime4: return &timer4;
    case kStepTime5: return &timer5;
    case kStepLeap: return &timerLeap;
    default: return nullptr;
  }
}

LocalTimer* RoundTimers::ForStep(int s) {
  return const_cast<LocalTimer*>(static_cast<const RoundTimers*>(this)->ForStep(s));
}

int64_t RoundTimers::getCurrentElapsedMs() const {
  // Loaded once, so the range check and the timer lookup see the same step, and ForStep cannot
  // return null below.
  const int s = step.load();
  if (s < kStepTime1 || s > kStepTime5) return 0;  // the leap has no elapsed time
  const int64_t start = ForStep(s)->GetStepStartTime();
  if (start <= 0) return 0;
  // A phase started at 1000 ms gives 450 at 1450 ms.
  return clock_.UnixMilli() - start;
}

std::string RoundTimers::GetTimerStatus(uint32_t latestHeight, std::string_view nodeID) const {
  return brova::Sprintf("Step=%d, Elapsed=%dms, Height=%d, Node=%s", step.load(),
                        getCurrentElapsedMs(), latestHeight, utils::Short(nodeID));
}

void RoundTimers::CheckTimerStatus(std::optional<uint32_t> latestHeight) const {
  using brova::log::Lvlf5;
  Lvlf5("========== TIMER STATUS ==========");
  Lvlf5("timerStarted: %d", timerStarted.load());
  Lvlf5("step: %d", step.load());
  if (latestHeight) Lvlf5("chain height: %d", *latestHeight);
  // The timers are made with the service, so timer1 always exists here.
  Lvlf5("Timer1 exists");
  if (timer1.GetTimer()) Lvlf5("Timer1.timer is running");
  Lvlf5("Timer1.stepStartTime: %d", timer1.GetStepStartTime());
  Lvlf5("Timer1.step: %d", timer1.GetStep());
  Lvlf5("=================================");
}

}  // namespace service
