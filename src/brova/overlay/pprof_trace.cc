/*
 * Records thread states by comparing snapshots. Start claims the process-wide flag and writes the
 * first snapshot, each Poll appends the differences from states_, and Stop takes a last look,
 * writes the end event and releases the claim. The claim travels with active_, so only an active
 * Trace may release it.
 */
#include "brova/overlay/pprof_trace.h"

#include <algorithm>
#include <atomic>

#include "brova/overlay/pprof_profiles.h"

namespace brova::pprof {

namespace {

// The one trace's claim.
std::atomic<bool> g_tracing{false};

template <class T>
void PutLE(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((uint64_t(v) >> (8 * i)) & 0xFF));
}

}  // namespace

Result<Trace> Trace::Start() {
  bool idle = false;
  if (!g_tracing.compare_exchange_strong(idle, true)) return Fail(Error::New("tracing is already enabled"));
  Trace trace;
  trace.active_ = true;
  trace.start_ = std::chrono::steady_clock::now();
  trace.out_ = "BRVTRC01";
  for (const ThreadInfo& t : Threads()) {
    trace.states_[t.tid] = t.state;
    trace.Add(TraceEvent::kRunning, t.tid, t.state, t.name);
  }
  return trace;
}

Trace::Trace(Trace&& other) noexcept
    : active_(other.active_), start_(other.start_), states_(std::move(other.states_)), out_(std::move(other.out_)) {
  // Otherwise the destructor of the moved-from value would release a claim that now belongs to
  // this one.
  other.active_ = false;
}

Trace::~Trace() {
  if (active_) Stop();
}

void Trace::Add(TraceEvent kind, pid_t tid, char state, const std::string& name) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  PutLE<uint64_t>(out_, static_cast<uint64_t>(ns.count()));
  PutLE<uint32_t>(out_, static_cast<uint32_t>(tid));
  out_.push_back(static_cast<char>(kind));
  out_.push_back(state);
  // Cut to what the u16 length can hold. An event is 16 bytes plus the name, so 20 for "main".
  const size_t n = std::min<size_t>(name.size(), 0xFFFF);
  PutLE<uint16_t>(out_, static_cast<uint16_t>(n));
  out_.append(name, 0, n);
}

void Trace::Poll() {
  if (!active_) return;
  // If states_ holds 10:S and 11:R and the threads are now 10:R and 12:S, this writes changed 10,
  // started 12, ended 11. Changes that revert between two polls go unseen.
  std::map<pid_t, char> now;
  for (const ThreadInfo& t : Threads()) {
    now[t.tid] = t.state;
    auto it = states_.find(t.tid);
    if (it == states_.end()) {
      Add(TraceEvent::kStarted, t.tid, t.state, t.name);
    } else if (it->second != t.state) {
      Add(TraceEvent::kChanged, t.tid, t.state, t.name);
    }
  }
  for (const auto& [tid, state] : states_) {
    if (!now.contains(tid)) Add(TraceEvent::kEnded, tid, '\0', "");
  }
  states_ = std::move(now);
}

std::string Trace::Stop() {
  if (!active_) return {};
  // Must precede clearing active_, since Poll does nothing on an inactive trace.
  Poll();
  Add(TraceEvent::kEnd, 0, '\0', "");
  active_ = false;
  g_tracing.store(false);
  return std::move(out_);
}

}  // namespace brova::pprof
