// The cloud relay on loopback behind a real session server: one spliced pair copying a
// stream through the relay, and one WAIT line read, its signature checked and listed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brova/base/hex.h"
#include "brova/network/address.h"
#include "brova/network/line_reader.h"
#include "service/base/task_group.h"
#include "service/net/buf_conn.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/cloud_relay.h"
#include "service/peers/cloud_sign.h"
#include "utils/bls.h"

namespace {

using service::net::BufConn;
using tcp = boost::asio::ip::tcp;

// A full server's relay on a session server of its own.
struct Relay {
  // The relay is built before the server, because the server's onRelay callback uses it as soon as
  // a connection is handed over. That callback captures this, so the object has to stay where it
  // was built.
  Relay() {
    service::CloudRelay::Options o;
    o.full = true;
    o.executor = tasks.executor();
    o.stop = &tasks.stopping();
    o.sigOK = [](std::string_view did, std::string_view purpose, std::string_view message,
                 std::string_view sig) {
      // Text that is not valid hex ends here as a refusal, before a signature check is tried. For
      // the check itself, no error means that the signature fits.
      auto bytes = brova::HexDecode(sig);
      return bytes && !utils::VerifyStrofPublic(did, service::cloudDigest(purpose, message), *bytes);
    };
    relay = std::make_unique<service::CloudRelay>(std::move(o));
    auto serverKey = sesstest::Key(7);
    auto so = sesstest::ServerOptions(serverKey);
    so.onRelay = [this](tcp::socket c) { relay->serve(std::move(c)); };
    server = std::move(*service::net::SessionServer::Listen("127.0.0.1:0", std::move(so),
                                                            [](const service::net::SessionPtr&) {}));
  }
  // The relay works on the tasks' executor and the server's callback calls the relay, so the task
  // group is cancelled first but fully stopped only after both of them.
  ~Relay() {
    tasks.Cancel();
    relay->Stop();
    server->Stop();
    tasks.Stop();
  }
  // Port 0 was asked for at Listen, so the real port comes from the server's address. The socket
  // runs on this object's io context, so a returned connection must be gone before the Relay is.
  std::unique_ptr<BufConn> Connect() {
    auto hp = brova::network::SplitHostPort(server->address());
    tcp::socket s(io);
    s.connect({boost::asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port))});
    return std::make_unique<BufConn>(std::move(s), brova::SystemClock(), 4096);
  }
  // Builds "ECR1WAIT <DID> <seconds> <signature in hex>" and a newline. The signature covers the
  // digest of the purpose "wait" and the middle part, so the text signed has to match the text
  // sent character for character.
  std::string Wait(const utils::BlsSign& k) {
    const std::string stamp = std::to_string(brova::SystemClock().UnixNano() / 1'000'000'000);
    const std::string msg = k.DID() + " " + stamp;
    return "ECR1WAIT " + msg + " " + brova::HexEncode(*k.Sign(service::cloudDigest("wait", msg))) + "\n";
  }
  // The same scheme with the purpose "call", but the target's DID stands first and the caller's
  // own second.
  std::string Call(const utils::BlsSign& k, const std::string& target) {
    const std::string stamp = std::to_string(brova::SystemClock().UnixNano() / 1'000'000'000);
    const std::string msg = target + " " + k.DID() + " " + stamp;
    return "ECR1CALL " + msg + " " + brova::HexEncode(*k.Sign(service::cloudDigest("call", msg))) + "\n";
  }

  boost::asio::io_context io;
  // Declared before relay and server and so destroyed after them: the relay holds a pointer to
  // this group's stop state.
  service::TaskGroup tasks;
  std::unique_ptr<service::CloudRelay> relay;
  std::unique_ptr<service::net::SessionServer> server;
};

// The newline stays on the line, which is why callers compare with "OK\n". A failed read gives an
// empty string, which matches no expected answer.
std::string Line(BufConn& c) {
  auto l = brova::network::readLine(c.Reader());
  return l ? *l : "";
}

void BM_CloudSplice(benchmark::State& state) {
  Relay r;
  utils::BlsSign key(utils::NewBlsKeyPair());
  auto w = r.Connect();
  (void)w->Write(r.Wait(key));
  if (Line(*w) != "OK\n") return state.SkipWithError("WAIT refused");
  auto c = r.Connect();
  (void)c->Write(r.Call(key, key.DID()));
  // The call goes to the key's own DID, so one key serves both ends. GO has to be read off the
  // waiting side here, or its bytes would be counted as part of the stream.
  if (Line(*c) != "OK\n" || Line(*w) != "GO\n") return state.SkipWithError("CALL refused");
  const size_t chunk = 1 << 20;
  const std::string data(chunk, 'x');
  std::vector<uint8_t> sink(256 * 1024);
  for (auto _ : state) {
    // Writing needs a thread of its own: 1 MiB can fill the buffers along the path, and a write on
    // the reading thread would then wait for a reader that never comes.
    std::thread writer([&] { (void)c->Write(data); });
    size_t got = 0;
    while (got < chunk) {
      // A read returns what has arrived, at most 256 KiB, so a pass takes at least four reads.
      // Each pass writes exactly one chunk and reads it to the end, so the next starts with an
      // empty stream.
      auto n = w->Read(sink);
      if (!n) break;
      got += *n;
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_CloudSplice)->UseRealTime();

void BM_CloudWaitLine(benchmark::State& state) {
  Relay r;
  utils::BlsSign key(utils::NewBlsKeyPair());
  const std::string line = r.Wait(key);
  for (auto _ : state) {
    // A new connection for each pass, so connecting is part of the measured time. The line was
    // signed once before the loop, so signing is not.
    auto w = r.Connect();
    (void)w->Write(line);
    if (Line(*w) != "OK\n") return state.SkipWithError("WAIT refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudWaitLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
