// The blocking and the per-message dispatchers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "brova/network/dispatcher.h"
#include "brova/network/network_test_util.h"
#include "brova/network/sync.h"

namespace {

using namespace brova::network;
using brova::Error;
using nettest::TestMsg;

// The payload is a TestMsg whatever the ID says: Message::Of labels it with the type passed in.
// This lets a test dispatch under made-up IDs such as network.Other while As<TestMsg>() in
// Counting still finds the text.
Envelope EnvelopeOf(const MessageTypeID& type) {
  Envelope e;
  e.MsgType = type;
  e.Msg = Message::Of(type, std::make_shared<TestMsg>(TestMsg{"hello", {}}));
  e.ServerIdentity = nettest::MakeIdentity("tcp://127.0.0.1:7770");
  return e;
}

// The count is atomic because a pool thread may raise it while the test thread polls it.
class Counting : public Processor {
 public:
  void Process(const Envelope& e) override {
    ++count;
    thread = std::this_thread::get_id();
    text = e.Msg.As<TestMsg>()->Text;
  }
  std::atomic<int> count{0};
  std::thread::id thread;
  std::string text;
};

TEST(Dispatcher, UnknownTypesAndReplacement) {
  const MessageTypeID type = nettest::TestMsgType();
  const MessageTypeID other = ComputeMessageType("network.Other");
  BlockingDispatcher blocking;
  RoutineDispatcher routine(2);
  Dispatcher* both[] = {&blocking, &routine};
  for (Dispatcher* d : both) {
    auto first = std::make_shared<Counting>();
    auto second = std::make_shared<Counting>();
    d->RegisterProcessor(first, {type});
    d->RegisterProcessor(second, {type, other});
    ASSERT_FALSE(d->Dispatch(EnvelopeOf(type)));
    ASSERT_FALSE(d->Dispatch(EnvelopeOf(other)));
    // Two arrivals, one per type ID, show that the second registration took over the shared type
    // from the first. The routine dispatcher returns before its processor has run, so the count
    // must be awaited, not read at once.
    ASSERT_TRUE(nettest::WaitUntil([&] { return second->count == 2; }));
    EXPECT_EQ(first->count, 0);

    Error none = d->Dispatch(EnvelopeOf(ComputeMessageType("network.Nobody")));
    ASSERT_TRUE(none);
    // The wording depends on the dispatcher: the blocking one names the type ID, the routine one
    // does not.
    if (d == &blocking) {
      EXPECT_EQ(none.Message(), "No Processor attached to this message type " +
                                    ComputeMessageType("network.Nobody").String());
    } else {
      EXPECT_EQ(none.Message(), "no Processor attached to this message type");
    }
  }
}

TEST(Dispatcher, BlockingRunsInTheCallerAndMayRegister) {
  BlockingDispatcher d;
  auto later = std::make_shared<Counting>();
  const MessageTypeID type = nettest::TestMsgType();
  const MessageTypeID next = ComputeMessageType("network.Next");
  // A processor that registers another one: the dispatcher's lock is not held meanwhile.
  d.RegisterProcessorFunc(type, [&](const Envelope&) {
    // Registering needs the dispatcher's lock, so a Dispatch that kept it during this call would
    // block on itself here.
    d.RegisterProcessor(later, {next});
    return Error();
  });
  ASSERT_FALSE(d.Dispatch(EnvelopeOf(type)));
  ASSERT_FALSE(d.Dispatch(EnvelopeOf(next)));
  EXPECT_EQ(later->count, 1);
  EXPECT_EQ(later->thread, std::this_thread::get_id());
  EXPECT_EQ(later->text, "hello");
}

TEST(Dispatcher, RoutineReturnsBeforeTheProcessorEnds) {
  RoutineDispatcher d(2);
  Event release, started;
  const MessageTypeID type = nettest::TestMsgType();
  d.RegisterProcessorFunc(type, [&](const Envelope&) {
    started.Set();
    // Holds the processor open, so that GetRoutines() must still read 1 when the test looks.
    release.Wait();
    return Error();
  });
  EXPECT_EQ(d.GetRoutines(), 0);
  ASSERT_FALSE(d.Dispatch(EnvelopeOf(type)));  // returns while the processor waits
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(d.GetRoutines(), 1);
  release.Set();
  EXPECT_TRUE(nettest::WaitUntil([&] { return d.GetRoutines() == 0; }));
}

TEST(Dispatcher, ManyMessagesShareThePool) {
  RoutineDispatcher d(4);
  std::atomic<int> seen{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  d.RegisterProcessorFunc(nettest::TestMsgType(), [&](const Envelope&) {
    std::lock_guard hold(mu);
    threads.insert(std::this_thread::get_id());
    ++seen;
    return Error();
  });
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(d.Dispatch(EnvelopeOf(nettest::TestMsgType())));
  ASSERT_TRUE(nettest::WaitUntil([&] { return seen == 1000; }));
  // The processor raises seen while it holds mu, so the last one may not have left yet when the
  // wait ends. Taking the lock lets it finish before the set is read.
  std::lock_guard hold(mu);
  EXPECT_LE(threads.size(), 4u);  // pool threads, not a thread per message
}

TEST(Dispatcher, FailingFunctionWritesOneErrorLine) {
  nettest::Capture log;
  for (int kind = 0; kind < 2; ++kind) {
    log->Clear();
    BlockingDispatcher blocking;
    RoutineDispatcher routine(1);
    // The conditional needs one common type; without the cast the two derived classes have none
    // and the line would not compile.
    Dispatcher& d = kind == 0 ? static_cast<Dispatcher&>(blocking) : routine;
    std::atomic<bool> ran{false};
    d.RegisterProcessorFunc(nettest::TestMsgType(), [&](const Envelope&) {
      ran = true;
      return Error::New("processor failed");
    });
    Envelope e = EnvelopeOf(nettest::TestMsgType());
    // The processor's error does not come back to the caller, not even from the blocking
    // dispatcher, which ran it before returning. It goes to the log with the message type and the
    // sender.
    EXPECT_FALSE(d.Dispatch(e));
    ASSERT_TRUE(nettest::WaitUntil([&] { return log->Count("error while processing msg type") == 1; }));
    const std::string want = "error while processing msg type " + e.MsgType.String() + " from " +
                             e.ServerIdentity->String() + ": processor failed";
    EXPECT_EQ(log->Count(want), 1);
    EXPECT_TRUE(ran);
  }
}

}  // namespace
