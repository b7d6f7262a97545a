// Dispatchers hand each received message to the processor registered for its type. The
// blocking kind runs the processor in the caller's task (the router: the messages of one
// connection are processed one after the other in its reading task); the routine kind runs
// it as a job on a thread pool and returns at once.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// each dispatcher's mu_ guards its table of processors (and, for the routine kind, the count
// of running jobs); a processor is called outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "brova/base/error.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"

namespace brova::network {

// One received message.
struct Envelope {
  std::shared_ptr<const network::ServerIdentity> ServerIdentity;  // the sender
  MessageTypeID MsgType;
  Message Msg;
  uint32_t Size = 0;  // the received envelope's length, type ID included
  network::Constructors Constructors;
};

class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Process(const Envelope& envelope) = 0;
};

using ProcessorFunc = std::function<Error(const Envelope&)>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Error Dispatch(const Envelope& envelope) = 0;
  // Every given ID maps to the processor from now on, replacing an earlier one.
  virtual void RegisterProcessor(std::shared_ptr<Processor> processor,
                                 std::span<const MessageTypeID> ids) = 0;
  // A processor that calls `fn`; an error it returns is logged and goes no further.
  virtual void RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) = 0;

  void RegisterProcessor(std::shared_ptr<Processor> processor,
                         std::initializer_list<MessageTypeID> ids) {
    RegisterProcessor(std::move(processor), std::span<const MessageTypeID>(ids.begin(), ids.size()));
  }
};

class BlockingDispatcher : public Dispatcher {
 public:
  Error Dispatch(const Envelope& envelope) override;
  void RegisterProcessor(std::shared_ptr<Processor> processor,
                         std::span<const MessageTypeID> ids) override;
  void RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) override;
  using Dispatcher::RegisterProcessor;

  // The processor for `id`, or null.
  std::shared_ptr<Processor> Lookup(const MessageTypeID& id) const;

 private:
  mutable std::mutex mu_;
  std::map<MessageTypeID, std::shared_ptr<Processor>> processors_;  // guarded by mu_
};

// Runs every processor as a job on its own thread pool. Processors run concurrently with
// each other and with the dispatching task; they guard their own state. A processor that
// blocks holds one pool thread, so the pool is sized for the processors that may wait.
class RoutineDispatcher : public Dispatcher {
 public:
  // 0 threads: twice the hardware threads, at least 8.
  explicit RoutineDispatcher(unsigned threads = 0);
  // Waits for the jobs already handed out.
  ~RoutineDispatcher() override;

  Error Dispatch(const Envelope& envelope) override;
  void RegisterProcessor(std::shared_ptr<Processor> processor,
                         std::span<const MessageTypeID> ids) override;
  void RegisterProcessorFunc(const MessageTypeID& id, ProcessorFunc fn) override;
  using Dispatcher::RegisterProcessor;

  // The number of processors running now.
  int64_t GetRoutines() const;

 private:
  struct Pool;
  BlockingDispatcher dispatcher_;
  mutable std::mutex mu_;
  int64_t routines_ = 0;  // guarded by mu_
  std::unique_ptr<Pool> pool_;
};

}  // namespace brova::network
