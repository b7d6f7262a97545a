// One client request through the client API of a local server: over a fresh WebSocket
// connection (the framework client's default, arg 0) and over a kept one (arg 1). The
// fresh-connection case should stay under 1 ms on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "brova/base/ed25519.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/websocket.h"
#include "brova/overlay/websocket_client.h"

namespace {

using brova::Result;

// The reply type repeats these two fields, so one round trip carries the same data once in each
// direction.
struct BenchEchoRequest {
  int64_t Index = 0;
  brova::Bytes Data;
  BROVA_RECORD(BenchEchoRequest, "bench.BenchEchoRequest", BROVA_FIELD(Index), BROVA_FIELD(Data));
};

struct BenchEchoReply {
  int64_t Index = 0;
  brova::Bytes Data;
  BROVA_RECORD(BenchEchoReply, "bench.BenchEchoReply", BROVA_FIELD(Index), BROVA_FIELD(Data));
};

class EchoService : public brova::ServiceProcessor {
 public:
  EchoService() : ServiceProcessor(nullptr) {
    (void)RegisterHandler([](BenchEchoRequest* r) -> Result<std::shared_ptr<BenchEchoReply>> {
      // Builds a new reply from the request's own fields: an Index of 7 with 64 bytes comes back
      // as 7 with 64 bytes.
      return std::make_shared<BenchEchoReply>(BenchEchoReply{r->Index, r->Data});
    });
  }
};

// A node port whose next port is free on the loopback address.
int FreeNodePort() {
  for (;;) {
    // The address below leaves its port at zero, so the kernel picks a free one at bind and
    // getsockname reads it back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    // The caller needs the port above the node port, so a picked 40001 is returned as 40000. Port
    // 1 would give node port 0, hence another try.
    if (port > 1) return port - 1;
  }
}

void BM_ClientRequestRoundTrip(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  brova::network::ServerIdentity node;
  node.Address = brova::network::Address("tcp://127.0.0.1:" + std::to_string(FreeNodePort()));
  auto ws = brova::WebSocket::Create(node);
  // The steps run left to right and stop at the first failure. Listen comes before the serving
  // thread starts, so the port is open when the first request is sent.
  if (!ws || (*ws)->RegisterService("EchoService", std::make_shared<EchoService>()) ||
      (*ws)->Listen()) {
    state.SkipWithError("the client API did not start");
    return;
  }
  std::thread serve([&] { (*ws)->Serve(); });

  brova::Client client(brova::Ed25519Suite(), "EchoService");
  client.SetKeep(keep);
  const BenchEchoRequest request{7, brova::Bytes(64, 0xab)};
  BenchEchoReply reply;
  for (auto _ : state) {
    if (brova::Error err = client.SendProtobuf(node, request, &reply)) {
      state.SkipWithError(err.Message().c_str());
      // Leaves the loop instead of returning: the thread still has to be stopped and joined, since
      // destroying a joinable std::thread ends the process.
      break;
    }
    benchmark::DoNotOptimize(reply.Index);
  }
  state.SetLabel(keep ? "kept connection" : "fresh connection");
  client.Close();
  (*ws)->Stop();
  serve.join();
}
// Measured in real time because part of each request is served on another thread, which the
// caller's CPU time would not show.
BENCHMARK(BM_ClientRequestRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
