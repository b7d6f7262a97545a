/*
 * Looks up the processor registered for a message's type and runs it, either in the caller's task
 * or as a job on a Boost.Asio thread pool. The pooled dispatcher holds a blocking one and uses
 * only its table, not its Dispatch. Plain functions are wrapped as processors, so the table has
 * one kind of entry. The only error either Dispatch returns is for a type without a processor.
 */
#include "brova/network/dispatcher.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "brova/base/format.h"
#include "brova/log/log.h"

namespace brova::network {
namespace {

// Wraps one function; its failure is logged here, since a processor has no caller to
// return to.
class FuncProcessor : public Processor {
 public:
  explicit FuncProcessor(ProcessorFunc fn) : fn_(std::move(fn)) {}
  void Process(const Envelope& envelope) override {
    Error err = fn_(envelope);
    if (!err) return;
    // The sender pointer may be null, so its text is chosen before formatting.
    const std::string sender = envelope.ServerIdentity ? envelope.ServerIdentity->String() : "<nil>";
    log::Errorf("error while processing msg type %v from %v: %+v", envelope.MsgType.String(), sender,
                err);
  }

 private:
  ProcessorFunc fn_;
};

}  // namespace

// ---- BlockingDispatcher ---------------------------------------------------------------------

Error BlockingDispatcher::Dispatch(const Envelope& envelope) {
  std::shared_ptr<Processor> p = Lookup(envelope.MsgType);
  if (p == nullptr) {
    log::Lvl3("done tracing");
    return Error::New("No Processor attached to this message type " + envelope.MsgType.String());
  }
  p->Process(envelope);
  log::Lvl3("done tracing");
  return Error();
}

void BlockingDispatcher::RegisterProcessor(std::shared_ptr<Processor> processor,
                                           std::span<const MessageTypeID> ids) {
  std::lock_guard hold(mu_);
  // The lock spans the whole loop, so a concurrent Lookup sees either none or all of the IDs
  // switched to the new processor.
  for (const MessageTypeID& id : ids) processors_.insert_or_assign(id, processor);
}

void BlockingDispatcher::RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) {
  const MessageTypeID ids[] = {id};
  RegisterProcessor(std::make_shared<FuncProcessor>(std::move(fn)), ids);
}

std::shared_ptr<Processor> BlockingDispatcher::Lookup(const MessageTypeID& id) const {
  std::lock_guard hold(mu_);
  auto it = processors_.find(id);
  // The returned shared_ptr keeps the processor alive after the lock is released, even if another
  // registration replaces it meanwhile.
  return it == processors_.end() ? nullptr : it->second;
}

// ---- RoutineDispatcher ----------------------------------------------------------------------

struct RoutineDispatcher::Pool {
  explicit Pool(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

RoutineDispatcher::RoutineDispatcher(unsigned threads) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 8 covers that too.
  // 2 hardware threads give 8, 16 give 32.
  if (threads == 0) threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  pool_ = std::make_unique<Pool>(threads);
}

// Joining here, before any member is destroyed, matters because the jobs use mu_ and routines_
// through `this`.
RoutineDispatcher::~RoutineDispatcher() { pool_->pool.join(); }

Error RoutineDispatcher::Dispatch(const Envelope& envelope) {
  std::shared_ptr<Processor> p = dispatcher_.Lookup(envelope.MsgType);
  if (p == nullptr) {
    log::Lvl3("done tracing");
    return Error::New("no Processor attached to this message type");
  }
  // The job holds its own copies of the processor pointer and the envelope, since the caller's
  // reference may be gone when it runs.
  boost::asio::post(pool_->pool, [this, p = std::move(p), envelope] {
    {
      // Counted inside the job, so jobs still queued are not included. The lock is released before
      // Process, so processors can overlap and GetRoutines does not wait for them.
      std::lock_guard hold(mu_);
      ++routines_;
    }
    p->Process(envelope);
    std::lock_guard hold(mu_);
    --routines_;
  });
  log::Lvl3("done tracing");
  return Error();
}

void RoutineDispatcher::RegisterProcessor(std::shared_ptr<Processor> processor,
                                          std::span<const MessageTypeID> ids) {
  dispatcher_.RegisterProcessor(std::move(processor), ids);
}

void RoutineDispatcher::RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) {
  dispatcher_.RegisterProcessorFunc(id, std::move(fn));
}

int64_t RoutineDispatcher::GetRoutines() const {
  std::lock_guard hold(mu_);
  return routines_;
}

}  // namespace brova::network
