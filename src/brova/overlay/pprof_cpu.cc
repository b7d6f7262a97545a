#include "brova/overlay/pprof_cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brova/base/format.h"
#include "brova/overlay/pprof_proto.h"

namespace brova::pprof {

namespace {

// At 100 samples a second this holds about 43 minutes of one busy core.
constexpr size_t kCapacity = size_t{1} << 18;

// The signal handler reaches the sampler only through these lock-free atomics; `busy` is
// the one profile's claim, and only its holder touches `storage` and `period_us`.
struct Sampler {
  std::atomic<bool> busy{false};
  std::atomic<uintptr_t*> slots{nullptr};
  std::atomic<size_t> capacity{0};
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<int> in_handler{0};
  std::unique_ptr<uintptr_t[]> storage;
  uint64_t period_us = 0;
};
static_assert(std::atomic<uintptr_t*>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constinit Sampler g_sampler;

uintptr_t ProgramCounter(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Async-signal-safe: atomics and one plain store into a slot that only this handler owns.
void OnSample(int, siginfo_t*, void* context) {
  const int saved = errno;
  Sampler& s = g_sampler;
  s.in_handler.fetch_add(1);
  if (uintptr_t* slots = s.slots.load()) {
    const size_t i = s.next.fetch_add(1);
    if (i < s.capacity.load()) {
      slots[i] = ProgramCounter(context);
    } else {
      s.lost.fetch_add(1);
    }
  }
  s.in_handler.fetch_sub(1);
  errno = saved;
}

// The handler stays installed for good: a SIGPROF still pending after a profile must not
// meet the default action, which ends the process.
Error InstallHandler() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnSample;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) failure = Errorf("sigaction: %s", std::strerror(errno));
  });
  return failure;
}

Error SetTimer(std::chrono::microseconds period) {
  itimerval tv{};
  tv.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000);
  tv.it_interval.tv_usec = static_cast<suseconds_t>(period.count() % 1000000);
  tv.it_value = tv.it_interval;
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) return Errorf("setitimer: %s", std::strerror(errno));
  return {};
}

// Unpublishes the buffer and waits for handlers that still write into it.
void Quiesce() {
  Sampler& s = g_sampler;
  s.slots.store(nullptr);
  while (s.in_handler.load() > 0) std::this_thread::yield();
}

}  // namespace

Result<CpuProfile> CpuProfile::Start(const Clock& clock, std::chrono::microseconds period) {
  Sampler& s = g_sampler;
  bool idle = false;
  if (!s.busy.compare_exchange_strong(idle, true)) return Fail(Error::New("cpu profiling already in use"));
  if (period.count() <= 0) period = std::chrono::milliseconds(10);
  if (Error err = InstallHandler()) {
    s.busy.store(false);
    return Fail(err);
  }
  s.storage = std::make_unique<uintptr_t[]>(kCapacity);
  s.capacity.store(kCapacity);
  s.next.store(0);
  s.lost.store(0);
  s.period_us = static_cast<uint64_t>(period.count());
  s.slots.store(s.storage.get());
  if (Error err = SetTimer(period)) {
    Quiesce();
    s.storage.reset();
    s.busy.store(false);
    return Fail(err);
  }
  CpuProfile profile(clock);
  profile.active_ = true;
  profile.started_ = clock.Now();
  profile.mono_ = clock.Mono();
  return profile;
}

CpuProfile::~CpuProfile() {
  if (active_) (void)Stop();  // only the sampling's end matters here
}

Result<std::string> CpuProfile::Stop() {
  if (!active_) return std::string();
  active_ = false;
  Sampler& s = g_sampler;
  (void)SetTimer(std::chrono::microseconds(0));  // disarming cannot fail once arming worked
  Quiesce();
  const size_t recorded = std::min(s.next.load(), s.capacity.load());
  std::vector<uintptr_t> pcs(s.storage.get(), s.storage.get() + recorded);
  const uint64_t lost = s.lost.load();
  const uint64_t period = s.period_us;
  s.storage.reset();
  s.busy.store(false);

  std::sort(pcs.begin(), pcs.end());
  std::vector<std::pair<uintptr_t, uint64_t>> counts;
  for (uintptr_t pc : pcs) {
    if (!counts.empty() && counts.back().first == pc) {
      ++counts.back().second;
    } else {
      counts.emplace_back(pc, 1);
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"samples", "count"}, {"cpu", "nanoseconds"}};
  ProfileBuilder profile(kTypes);
  const uint64_t period_ns = period * 1000;
  profile.SetPeriod("cpu", "nanoseconds", period_ns);
  profile.SetTime(static_cast<uint64_t>(started_.time_since_epoch().count()),
                  static_cast<uint64_t>((clock_->Mono() - mono_).count()));
  if (lost > 0) profile.AddComment(Sprintf("%d samples lost: the buffer was full", lost));
  for (const auto& [pc, n] : counts) profile.Add({n, n * period_ns}, std::span(&pc, 1));
  return profile.Write();
}

}  // namespace brova::pprof
