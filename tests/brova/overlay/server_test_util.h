// Shared pieces of the server, WebSocket and context tests: request records, a service
// with one handler of each behaviour, identities with the node service's key pair, free
// port pairs, and the outside clients (curl, python websockets).
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brova/base/bn256_suite.h"
#include "brova/base/channel.h"
#include "brova/network/network_test_util.h"
#include "brova/overlay/context.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/server.h"
#include "brova/overlay/service_registry.h"
#include "testing/outside_tool.h"

namespace srvtest {

using brova::Bytes;
using brova::Error;
using brova::Fail;
using brova::Result;

struct PingRequest {
  int64_t N = 0;
  std::string Text;
  BROVA_RECORD(PingRequest, "root.PingRequest", BROVA_FIELD(N), BROVA_FIELD(Text));
};

struct PingReply {
  int64_t N = 0;
  std::string Text;
  BROVA_RECORD(PingReply, "root.PingReply", BROVA_FIELD(N), BROVA_FIELD(Text));
};

// The handler fails with Why.
struct FailRequest {
  std::string Why;
  BROVA_RECORD(FailRequest, "root.FailRequest", BROVA_FIELD(Why));
};

// The handler throws Why.
struct PanicRequest {
  std::string Why;
  BROVA_RECORD(PanicRequest, "root.PanicRequest", BROVA_FIELD(Why));
};

// A streaming request: N replies, then the handler closes its channel.
struct CountRequest {
  int64_t N = 0;
  BROVA_RECORD(CountRequest, "root.CountRequest", BROVA_FIELD(N));
};

// Never registered with any service.
struct NopeRequest {
  int64_t N = 0;
  BROVA_RECORD(NopeRequest, "root.NopeRequest", BROVA_FIELD(N));
};

inline Result<std::shared_ptr<PingReply>> Ping(PingRequest* r) {
  return std::make_shared<PingReply>(PingReply{r->N + 1, r->Text});
}

// A service with one handler of each behaviour, built on a context or on none.
class TestService : public brova::ServiceProcessor {
 public:
  explicit TestService(std::shared_ptr<brova::Context> context)
      : ServiceProcessor(std::move(context)) {
    Error err = RegisterHandlers(
        Ping,
        [](FailRequest* r) -> Result<std::shared_ptr<PingReply>> { return Fail(Error::New(r->Why)); },
        [](PanicRequest* r) -> Result<std::shared_ptr<PingReply>> {
          throw std::runtime_error(r->Why);
        });
    if (err) throw std::runtime_error(err.Message());
    err = RegisterStreamingHandler([](CountRequest* r) {
      auto out = std::make_shared<brova::Channel<std::shared_ptr<PingReply>>>(16);
      auto stop = std::make_shared<brova::Channel<bool>>();
      const int64_t n = r->N;
      std::thread([out, n] {
        for (int64_t i = 0; i < n; ++i) out->Send(std::make_shared<PingReply>(PingReply{i, "count"}));
        out->Close();
      }).detach();
      return std::tuple{out, stop, Error()};
    });
    if (err) throw std::runtime_error(err.Message());
  }
};

template <class T>
Bytes Body(const T& record) {
  auto b = brova::network::EncodeBody(record);
  if (!b) std::abort();
  return *b;
}

// Two free neighbouring ports on 127.0.0.1: the node's and the client API's.
inline int PortPair() {
  for (;;) {
    const int p = nettest::FreePort("127.0.0.1");
    if (p >= 65535) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p + 1));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return p;
  }
}

// An identity at tcp://127.0.0.1:port, with a key pair for `service` when it is not empty.
inline std::shared_ptr<brova::network::ServerIdentity> NodeIdentity(
    int port, const std::string& service = "MorvekService") {
  auto si = nettest::MakeIdentity("tcp://127.0.0.1:" + std::to_string(port));
  if (!service.empty()) {
    auto bn = brova::Bn256();
    auto priv = bn->RandomScalar();
    si->ServiceIdentities.push_back(
        brova::network::NewServiceIdentity(service, *bn, bn->BasePoint()->Mul(*priv), priv));
  }
  return si;
}

// curl, the outside web client; a test that uses it starts with VIMO_REQUIRE_TOOL(CurlTool()).
inline const testutil::Tool& CurlTool() {
  static const testutil::Tool curl = testutil::FindTool("curl");
  return curl;
}

// What curl printed on standard output. Its exit status is not judged: some calls are meant
// to be refused or cut off, and the output tells.
inline std::string Curl(const std::string& args) { return CurlTool().Run(args).out; }

// The python3 with the websockets package, for the outside WebSocket client.
inline const testutil::Tool& WsPython() {
  static const testutil::Tool python = testutil::FindPython({"websockets"});
  return python;
}

inline const std::string kWsClient = VIMO_SOURCE_DIR "/tests/brova/overlay/server_ws_client.py";

// The python websockets client (server_ws_client.py) with the given arguments: what it
// printed. A client that fails is a test failure.
inline std::string PyClient(const std::string& url, const std::vector<std::string>& args) {
  std::string words = kWsClient + " " + testutil::ShellQuote(url);
  for (const std::string& a : args) words += " " + testutil::ShellQuote(a);
  return WsPython().Output(words);
}

inline std::string Hex(const Bytes& b) { return nettest::Hex(b); }

}  // namespace srvtest

namespace srvtest {

// A GET route's request: the index is the path's last segment.
struct IndexRequest {
  int64_t Index = 0;
  BROVA_RECORD(IndexRequest, "root.IndexRequest", BROVA_FIELD(Index));
};

// Counts TestClose calls.
class ClosingService : public TestService, public brova::TestCloser {
 public:
  using TestService::TestService;
  void TestClose() override { ++closed; }
  std::atomic<int> closed{0};
};

// Builds its protocols by throwing.
class ThrowingProtocolService : public TestService {
 public:
  using TestService::TestService;
  Result<std::shared_ptr<brova::ProtocolInstance>> NewProtocol(
      const std::shared_ptr<brova::TreeNodeInstance>&, const brova::GenericConfig*) override {
    throw std::runtime_error("no protocols here");
  }
};

// The node service: the test handlers, plus REST routes under "ns".
class NodeService : public TestService {
 public:
  explicit NodeService(std::shared_ptr<brova::Context> context) : TestService(std::move(context)) {
    auto by_index = [](IndexRequest* r) -> Result<std::shared_ptr<PingReply>> {
      return std::make_shared<PingReply>(PingReply{r->Index + 1, "rest"});
    };
    Error err = RegisterRESTHandler(by_index, "ns", "GET", 3, 4);
    if (!err) err = RegisterRESTHandler(Ping, "ns", "POST", 3, 3);
    if (err) throw std::runtime_error(err.Message());
  }
};

// Registers, once per process and in this order, "ZetaService" (no suite), "MorvekService"
// (BN256, so it needs its key pair) and "AlphaService" (no suite).
inline void RegisterNodeServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The node service's keys travel in identities: peers must read BN256 points.
    brova::RegisterBn256Kinds();
    auto make = [](auto tag) {
      using S = typename decltype(tag)::type;
      return [](std::shared_ptr<brova::Context> ctx) -> Result<std::shared_ptr<brova::Service>> {
        return std::make_shared<S>(std::move(ctx));
      };
    };
    auto ok = brova::RegisterNewServiceWithSuite("ZetaService", nullptr,
                                                 make(std::type_identity<ClosingService>{}));
    ok = ok ? brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(),
                                                 make(std::type_identity<NodeService>{}))
            : ok;
    ok = ok ? brova::RegisterNewServiceWithSuite(
                  "AlphaService", nullptr, make(std::type_identity<ThrowingProtocolService>{}))
            : ok;
    if (!ok) std::abort();
  });
}

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/vimo-server-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace srvtest
