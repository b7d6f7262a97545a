#include "brova/overlay/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "server_test_util.h"

namespace {

using brova::Bytes;
using brova::ClientReply;
using brova::ClientRequest;
using brova::Error;
using brova::Result;
using brova::ServiceProcessor;
using srvtest::Body;
using srvtest::PingReply;
using srvtest::PingRequest;

struct NotARecord {
  int x = 0;
};

struct A {
  int64_t N = 0;
  BROVA_RECORD(A, "root.A", BROVA_FIELD(N));
};
struct B {
  int64_t N = 0;
  BROVA_RECORD(B, "root.B", BROVA_FIELD(N));
};
struct C {
  int64_t N = 0;
  BROVA_RECORD(C, "root.C", BROVA_FIELD(N));
};
struct Pair {
  int64_t A = 0, B = 0;
  BROVA_RECORD(Pair, "root.Pair", BROVA_FIELD(A), BROVA_FIELD(B));
};
struct Text {
  std::string S;
  BROVA_RECORD(Text, "root.Text", BROVA_FIELD(S));
};

using Reply = Result<std::shared_ptr<PingReply>>;

Result<PingReply> decodeReply(const Result<ClientReply>& r) {
  if (!r) return brova::Fail(r.error());
  return brova::network::DecodeBody<PingReply>(r->reply);
}

// Every shape fault is refused with the text that names it.
TEST(ServiceProcessorTest, HandlerShapesAreCheckedWithTheirTexts) {
  ServiceProcessor p(nullptr);
  EXPECT_EQ(p.RegisterHandler(42).Message(), "input check: Input is not a function");
  EXPECT_EQ(p.RegisterHandler([](PingRequest*, PingRequest*) -> Reply { return nullptr; }).Message(),
            "input check: Need one argument: *struct");
  EXPECT_EQ(p.RegisterHandler([]() -> Reply { return nullptr; }).Message(),
            "input check: Need one argument: *struct");
  EXPECT_EQ(p.RegisterHandler([](PingRequest) -> Reply { return nullptr; }).Message(),
            "input check: Argument must be a *pointer* to a struct");
  EXPECT_EQ(p.RegisterHandler([](NotARecord*) -> Reply { return nullptr; }).Message(),
            "input check: Argument must be a pointer to *struct*");
  EXPECT_EQ(p.RegisterHandler([](PingRequest*) -> std::shared_ptr<PingReply> { return nullptr; })
                .Message(),
            "creating handler: Need 2 return values: network.Body and error");
  EXPECT_EQ(p.RegisterHandler([](PingRequest*) -> Result<PingReply> { return PingReply{}; })
                .Message(),
            "creating handler: 1st return value must be a *pointer* to a struct or an interface");
  EXPECT_EQ(p.RegisterHandler([](PingRequest*) -> Result<std::shared_ptr<int>> { return nullptr; })
                .Message(),
            "creating handler: 1st return value must be a pointer to a *struct* or an interface");
  EXPECT_EQ(p.RegisterHandler([](PingRequest*) {
               return std::pair<std::shared_ptr<PingReply>, int64_t>{};
             }).Message(),
            "creating handler: 2nd return value has to implement error, but is: int64");
  // None of these was filed.
  EXPECT_FALSE(p.IsStreaming("PingRequest"));
}

TEST(ServiceProcessorTest, RegisterHandlersStopsAtTheFirstFailure) {
  ServiceProcessor p(nullptr);
  auto ok_a = [](A* a) -> Reply { return std::make_shared<PingReply>(PingReply{a->N, "a"}); };
  auto ok_b = [](B* b) -> Reply { return std::make_shared<PingReply>(PingReply{b->N, "b"}); };
  auto bad = [](PingRequest*, int) -> Reply { return nullptr; };
  auto never = [](C*) -> Reply { return nullptr; };
  Error err = p.RegisterHandlers(ok_a, ok_b, bad, never);
  EXPECT_EQ(err.Message(), "registering handler: input check: Need one argument: *struct");
  EXPECT_TRUE(p.IsStreaming("A").has_value());
  EXPECT_TRUE(p.IsStreaming("B").has_value());
  EXPECT_FALSE(p.IsStreaming("C").has_value());
}

TEST(ServiceProcessorTest, RequestsReachTheirHandlerByTypeName) {
  srvtest::TestService service(nullptr);
  auto reply = decodeReply(
      service.ProcessClientRequest(ClientRequest{}, "PingRequest", Body(PingRequest{41, "hi"})));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->N, 42);
  EXPECT_EQ(reply->Text, "hi");
  EXPECT_EQ(ServiceProcessor::PathOf<PingRequest>(), "PingRequest");
}

TEST(ServiceProcessorTest, FailuresComeBackWithTheirTexts) {
  srvtest::TestService service(nullptr);
  nettest::Capture logs;
  struct Case {
    std::string path;
    Bytes body;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"Nope", {}, "The requested message hasn't been registered: Nope"},
      {"PingRequest", {0xff, 0xff, 0xff}, "decoding: "},
      {"FailRequest", Body(srvtest::FailRequest{"no luck"}), "processing error: no luck"},
      {"PanicRequest", Body(srvtest::PanicRequest{"boom"}), "panic: boom"},
      {"CountRequest", Body(srvtest::CountRequest{1}),
       "using a streaming request with ProcessClientRequest: Please use instead "
       "ProcessClientStreamRequest"},
  };
  for (const Case& c : cases) {
    auto r = service.ProcessClientRequest(ClientRequest{}, c.path, c.body);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix))
        << c.path << ": " << r.error().Message();
  }
  EXPECT_EQ(logs->Count("The requested message hasn't been registered: Nope"), 1);
  EXPECT_EQ(logs->Count("Panicked with 'boom' at"), 1);
}

// A handler that throws does not take the processor down with it.
TEST(ServiceProcessorTest, AThrowingHandlerLeavesTheNextRequestAnswered) {
  srvtest::TestService service(nullptr);
  ASSERT_FALSE(service.ProcessClientRequest(ClientRequest{}, "PanicRequest",
                                            Body(srvtest::PanicRequest{"x"})));
  auto reply = decodeReply(
      service.ProcessClientRequest(ClientRequest{}, "PingRequest", Body(PingRequest{1, ""})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->N, 2);
}

TEST(ServiceProcessorTest, TheHandlerWorksOnACopyOfTheRequest) {
  ServiceProcessor p(nullptr);
  PingRequest original{7, "keep"};
  auto handler = [](PingRequest* r) -> Reply {
    r->Text = "changed";
    return std::make_shared<PingReply>(PingReply{r->N, r->Text});
  };
  auto reply = brova::processor_internal::CallRequestHandler(handler, original);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)->Text, "changed");
  EXPECT_EQ(original.Text, "keep");
}

// A pair of (reply, error) is a handler's two results as well, and an interface reply is
// encoded from the record it holds.
TEST(ServiceProcessorTest, PairResultsAndInterfaceReplies) {
  static const auto type = brova::network::RegisterMessage<PingReply>();
  ServiceProcessor p(nullptr);
  ASSERT_FALSE(p.RegisterHandler([](PingRequest* r) {
    auto reply = std::make_shared<PingReply>(PingReply{r->N * 2, "as message"});
    return std::pair{brova::network::Message::Of(type, reply), Error()};
  }));
  auto reply =
      decodeReply(p.ProcessClientRequest(ClientRequest{}, "PingRequest", Body(PingRequest{21, ""})));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->N, 42);
  EXPECT_EQ(reply->Text, "as message");
}

TEST(ServiceProcessorTest, StreamingHandlerShapes) {
  ServiceProcessor p(nullptr);
  using Out = std::shared_ptr<brova::Channel<std::shared_ptr<PingReply>>>;
  using Stop = std::shared_ptr<brova::Channel<bool>>;
  EXPECT_EQ(p.RegisterStreamingHandler(1).Message(), "Input is not a function");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) { return Reply(); }).Message(),
            "Need 3 return values: chan interface{}, chan bool and error");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<int, Stop, Error>{};
             }).Message(),
            "1st return value must be a channel");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<std::shared_ptr<brova::Channel<PingReply>>, Stop, Error>{};
             }).Message(),
            "1st return value must be a channel of a *pointer* to a struct");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<std::shared_ptr<brova::Channel<int*>>, Stop, Error>{};
             }).Message(),
            "1st return value must be a channel of a pointer to a *struct*");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<Out, int, Error>{};
             }).Message(),
            "2nd return value must be a channel");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<Out, std::shared_ptr<brova::Channel<int64_t>>, Error>{};
             }).Message(),
            "2nd return value must be a boolean channel");
  EXPECT_EQ(p.RegisterStreamingHandler([](PingRequest*) {
               return std::tuple<Out, Stop, std::string>{};
             }).Message(),
            "3rd return value has to implement error, but is: string");
}

TEST(ServiceProcessorTest, UnknownPathsForEveryKindOfLookup) {
  ServiceProcessor p(nullptr);
  auto is = p.IsStreaming("Gone");
  ASSERT_FALSE(is);
  EXPECT_EQ(is.error().Message(), "The requested message hasn't been registered: Gone");
  auto stream = p.ProcessClientStreamRequest(ClientRequest{}, "Gone",
                                             std::make_shared<brova::Channel<Bytes>>(1));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), "the requested message hasn't been registered: Gone");
}

// Each input brings the handler's replies; closing the input closes the latest stop
// channel, and the handler closing its channel closes the output.
TEST(ServiceProcessorTest, StreamsForwardRepliesAndStop) {
  ServiceProcessor p(nullptr);
  auto stop = std::make_shared<brova::Channel<bool>>();
  auto replies = std::make_shared<brova::Channel<std::shared_ptr<PingReply>>>(8);
  ASSERT_FALSE(p.RegisterStreamingHandler([stop, replies](PingRequest* r) {
    for (int64_t i = 0; i < r->N; ++i) replies->Send(std::make_shared<PingReply>(PingReply{i, "s"}));
    return std::tuple{replies, stop, Error()};
  }));
  EXPECT_TRUE(*p.IsStreaming("PingRequest"));
  auto input = std::make_shared<brova::Channel<Bytes>>(10);
  auto out = p.ProcessClientStreamRequest(ClientRequest{}, "PingRequest", input);
  ASSERT_TRUE(out);
  input->Send(Body(PingRequest{2, ""}));
  for (int64_t i = 0; i < 2; ++i) {
    auto b = (*out)->Receive();
    ASSERT_TRUE(b);
    auto r = brova::network::DecodeBody<PingReply>(*b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->N, i);
  }
  input->Close();
  ASSERT_TRUE(nettest::WaitUntil([&] { return stop->Closed(); }));
  replies->Close();
  EXPECT_FALSE((*out)->Receive());  // closed once the handler's channel is
}

TEST(ServiceProcessorTest, RestRegistrationChecks) {
  ServiceProcessor p(nullptr);
  EXPECT_EQ(p.RegisterRESTHandler(srvtest::Ping, "ns", "DELETE", 3, 3).Message(),
            "invalid REST method");
  EXPECT_EQ(p.RegisterRESTHandler(srvtest::Ping, "ns", "GET", 2, 3).Message(),
            "earliest supported API level must be greater or equal to 3");
  EXPECT_EQ(p.RegisterRESTHandler(srvtest::Ping, "ns", "GET", 4, 3).Message(),
            "min version is greater than max version");
  EXPECT_EQ(p.RegisterRESTHandler([](Pair*) -> Reply { return nullptr; }, "ns", "GET", 3, 3)
                .Message(),
            "preparing get handler: number of fields must be 0 or 1");
  EXPECT_EQ(p.RegisterRESTHandler([](Text*) -> Reply { return nullptr; }, "ns", "GET", 3, 3)
                .Message(),
            "preparing get handler: only byte slices and int are supported");
  EXPECT_EQ(p.RegisterRESTHandler([](Text*) -> Reply { return nullptr; }, "ns", "POST", 3, 3)
                .Message(),
            "");
  EXPECT_EQ(p.RegisterRESTHandler([](Text) -> Reply { return nullptr; }, "ns", "POST", 3, 3)
                .Message(),
            "input check: Argument must be a *pointer* to a struct");
}

TEST(ServiceProcessorTest, ProcessRefusesNetworkMessages) {
  ServiceProcessor p(nullptr);
  EXPECT_THROW(p.Process(brova::network::Envelope{}), brova::log::PanicError);
}

}  // namespace
