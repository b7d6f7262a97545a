// The STUN Binding responder on a node's UDP port, as outside clients see it: Python's socket
// and coturn's turnutils_stunclient against a full server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brova/base/hex.h"
#include "service/net/traffic.h"
#include "service/net/udp_manager.h"
#include "service/service.h"
#include "service_test_util.h"
#include "testing/outside_tool.h"

namespace {

using servicetest::Recorder;

// Notes every message that reaches the node's message path, as hex, and counts it.
struct InboundWatch : service::net::Traffic {
  explicit InboundWatch(Recorder& r) : rec(r) {}
  void noteUDPIn(brova::ByteView message, bool chunked) override {
    rec.Note("in " + brova::HexEncode(message));
    Traffic::noteUDPIn(message, chunked);
  }
  Recorder& rec;
};

struct Node {
  servicetest::Home home;
  servicetest::Keys keys;
  Recorder rec;
  std::shared_ptr<service::Service> s;

  Node() {
    service::Service::Options o = servicetest::Options(keys, /*full=*/true);
    o.rounds = false;
    o.traffic = std::make_shared<InboundWatch>(rec);
    s = servicetest::Build(std::move(o));
  }
  uint16_t port() const { return s->udpManager->localEndpoint().port(); }
};

// Sends, from one socket, a Binding indication, a success response, a request with another
// cookie, an envelope and then a good request whose length field says 100; prints the socket's
// port and the first datagram it receives.
const char* kClientPy = R"(
import socket, struct, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((host, 0)); s.settimeout(5)
def msg(t, n=0, cookie=0x2112A442, tid=b"\x01" * 12): return struct.pack(">HHI", t, n, cookie) + tid
for d in (msg(0x0011), msg(0x0101), msg(0x0001, cookie=0x2112A443), b'{"type":"ZZSTUN","data":{}}',
          msg(0x0001, 100, tid=b"good-request")):
    s.sendto(d, (host, port))
print(s.getsockname()[1]); print(s.recv(2048).hex())
)";

TEST(StunResponder, AnswersAGoodRequestAndNothingElse) {
  const testutil::Tool python = testutil::FindPython();
  VIMO_REQUIRE_TOOL(python);
  Node n;
  ASSERT_TRUE(n.s);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    n.rec.Clear();
    const std::string out = python.Output("- " + host + " " + std::to_string(n.port()), kClientPy);
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    const int port = std::stoi(out.substr(0, nl));
    const std::string got = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    const std::string tid = brova::HexEncode(brova::ByteView(
        reinterpret_cast<const uint8_t*>("good-request"), 12));
    char xport[5];
    std::snprintf(xport, sizeof xport, "%04x", port ^ 0x2112);
    // IPv4 XOR the cookie; ::1 XOR the cookie and the transaction ID.
    const std::string want =
        host == "127.0.0.1"
            ? "0101000c2112a442" + tid + "00200008" "0001" + xport + "5e12a443"
            : "010100182112a442" + tid + "00200014" "0002" + xport + "2112a442" +
                  tid.substr(0, 22) + "75";
    EXPECT_EQ(got, want) << "the first answer over " << host;
    // The envelope reached the message path; no Binding request did.
    const std::string envelope = brova::HexEncode(brova::ByteView(
        reinterpret_cast<const uint8_t*>(R"({"type":"ZZSTUN","data":{}})"), 27));
    ASSERT_TRUE(n.rec.Await("in " + envelope, 1)) << host;
    for (const std::string& c : n.rec.Calls()) {
      EXPECT_NE(c.substr(0, 11), "in 00010064") << c;
    }
  }
}

TEST(StunResponder, CoturnsClientLearnsItsAddress) {
  const testutil::Tool client = testutil::FindTool("turnutils_stunclient", "coturn");
  VIMO_REQUIRE_TOOL(client);
  Node n;
  ASSERT_TRUE(n.s);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    // The client waits without end for an answer it does not get: a few seconds bound it.
    testutil::ToolRun run = testutil::RunShell(
        client.path() + " -p " + std::to_string(n.port()) + " " + host, {},
        std::chrono::seconds(5));
    ASSERT_TRUE(run.ok()) << run;
    EXPECT_NE(run.out.find("UDP reflexive addr: " + host + ":"), std::string::npos) << run.out;
  }
}

}  // namespace
