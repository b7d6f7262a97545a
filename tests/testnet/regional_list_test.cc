// The regional list on the test network: full servers fetch it from the harness's registry
// server on 198.18.1.1 (whose certificate the test CA signs), the session gate refuses a
// dialer from a listed address with the region frame, and a newer list one server fetched
// spreads by its card over a seed session to another, which then fetches it too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"

namespace {

using std::chrono::seconds;
using testutil::ShellQuote;
using testutil::ToolRun;

// The registry's server: serves a folder on 198.18.1.1:443, logs "client path" per request,
// and holds every request from `hold` until the file `release` exists.
constexpr std::string_view kRegistry = R"(import http.server, os, ssl, sys, time
root, cert, key, log, hold, release, ready = sys.argv[1:]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        if self.client_address[0] == hold:
            while not os.path.exists(release):
                time.sleep(0.1)
        with open(log, "a") as f:
            f.write(self.client_address[0] + " " + self.path + "\n")
        super().do_GET()
    def log_message(self, fmt, *args):
        pass
srv = http.server.ThreadingHTTPServer(("198.18.1.1", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(ready, "w") as f:
    f.write(str(os.getpid()))
srv.serve_forever()
)";

// A raw dialer from `src`: the DID frame and a challenge frame, then the first answer frame.
constexpr std::string_view kDialer = R"(import os, socket, struct, sys
src, dst, port, did = sys.argv[1:]
s = socket.socket()
s.settimeout(20)
s.bind((src, 0))
s.connect((dst, int(port)))
def frame(b):
    s.sendall(struct.pack(">I", len(b)) + b)
def read(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit("closed after %d bytes" % len(b))
        b += c
    return b
frame(did.encode())
frame(b"VIMO-CHALLENGE " + os.urandom(32).hex().encode())
n = struct.unpack(">I", read(4))[0]
sys.stdout.write(read(n).decode())
)";

// Every node is made ready only: the registry must answer before the servers' first fetch,
// which runs as they start.
class FiveServers : public testnet::TestNetwork {
 protected:
  FiveServers() : TestNetwork(testnet::Layout{.servers = 5, .held = "1,2,3,4,5"}) {}

  // The registry's delegated file of version `ver`, naming mainland China's addresses.
  void putList(const std::string& ver, const std::string& records) {
    const std::string at = root() + "/stats/apnic";
    std::filesystem::create_directories(at);
    const std::string body = "2|apnic|" + ver + "|2|19830613|" + ver +
                             "|+1000\napnic|*|ipv4|*|2|summary\n" + records;
    std::ofstream(at + "/delegated-apnic-latest.new", std::ios::binary) << body;
    std::filesystem::rename(at + "/delegated-apnic-latest.new", at + "/delegated-apnic-latest");
    const ToolRun sum = testutil::RunShell("md5sum < " + ShellQuote(at + "/delegated-apnic-latest"));
    ASSERT_TRUE(sum.ok()) << sum;
    std::ofstream(at + "/delegated-apnic-latest.md5.new")
        << "MD5 (delegated-apnic-latest) = " << sum.out.substr(0, 32) << "\n";
    std::filesystem::rename(at + "/delegated-apnic-latest.md5.new",
                            at + "/delegated-apnic-latest.md5");
  }
  std::string root() const { return dir() + "/registry"; }
  static std::string day(int offset) {
    return testutil::RunShell("date -u -d '" + std::to_string(offset) + " day' +%Y%m%d")
        .out.substr(0, 8);
  }
  // What node 1's sync port answers a raw dialer in node i's namespace from `src`.
  ToolRun dial(int i, const std::string& src) const {
    return exec(i, python_ + " " + ShellQuote(dir() + "/dialer.py") + " " + src +
                       " 198.18.0.1 28633 " + didOf(i));
  }

  void TearDown() override {
    if (!serverPid_.empty()) exec(5, "kill " + serverPid_);
    TestNetwork::TearDown();
  }

  std::string python_;
  std::string serverPid_;
};

TEST_F(FiveServers, TheListGatesAndANewerOneSpreadsByItsCard) {
  const testutil::Tool openssl = testutil::FindTool("openssl");
  const testutil::Tool python = testutil::FindPython({"ssl"});
  VIMO_REQUIRE_TOOL(openssl);
  VIMO_REQUIRE_TOOL(python);
  python_ = python.path();
  const std::string cert = dir() + "/registry-cert";
  const std::string ca = VIMO_FIXTURES "/testnet/regional_ca";
  {
    ToolRun r = openssl.Run(
        "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=registry -keyout " +
        cert + ".key -out " + cert + ".csr");
    ASSERT_TRUE(r.ok()) << r;
    std::ofstream(cert + ".ext") << "subjectAltName=IP:198.18.1.1\n";
    r = openssl.Run("x509 -req -in " + cert + ".csr -CA " + ca + ".pem -CAkey " + ca +
                    ".key -CAcreateserial -CAserial " + cert + ".srl -days 2 -extfile " + cert +
                    ".ext -out " + cert + ".pem");
    ASSERT_TRUE(r.ok()) << r;
  }
  std::ofstream(dir() + "/registry.py") << kRegistry;
  std::ofstream(dir() + "/dialer.py") << kDialer;
  const std::string a = day(-1), b = day(0);
  putList(a, "apnic|CN|ipv4|198.18.0.5|1|20110414|allocated\n");

  // Node 5 is the registry's host, never a node.
  ToolRun r = exec(5, "ip addr add 198.18.1.1/15 dev eth0");
  ASSERT_TRUE(r.ok()) << r;
  const std::string ready = dir() + "/registry.pid", log = dir() + "/registry.log";
  r = exec(5, "setsid " + python_ + " " + ShellQuote(dir() + "/registry.py") + " " +
                  ShellQuote(root()) + " " + ShellQuote(cert + ".pem") + " " +
                  ShellQuote(cert + ".key") + " " + ShellQuote(log) + " 198.18.0.4 " +
                  ShellQuote(dir() + "/release") + " " + ShellQuote(ready) + " >" +
                  ShellQuote(dir() + "/registry.out") + " 2>&1 </dev/null &");
  ASSERT_TRUE(r.ok()) << r;
  for (int t = 0; t < 200 && !std::filesystem::exists(ready); ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  serverPid_ = testnet::ReadText(ready);
  ASSERT_FALSE(serverPid_.empty()) << testnet::ReadText(dir() + "/registry.out");

  for (int i = 1; i <= 3; ++i) start(i);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(awaitLine(i, "_CNIP_ " + a + " from 198\\.18\\.1\\.1: 1 IPv4, 0 IPv6", seconds(60)));
  }
  const auto fetchedA = std::chrono::steady_clock::now();

  // The gate: a dialer from the listed address gets the region frame, another the challenge.
  r = dial(5, "198.18.0.5");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "VIMO-REFUSED Vimo is not available in mainland China");
  EXPECT_EQ(r.out.size(), 52u);
  r = dial(2, "198.18.0.2");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out.rfind("VIMO-CHALLENGE ", 0), 0u) << r.out;

  // A newer list, which node 4 gets only once it holds its seed session to node 1, past the
  // gap in which node 1 takes no nudge.
  putList(b, "apnic|CN|ipv4|198.18.0.5|1|20110414|allocated\n"
             "apnic|CN|ipv4|198.18.0.9|1|20110414|allocated\n");
  std::this_thread::sleep_until(fetchedA + seconds(31));
  const size_t from1 = logOf(1).size();
  start(4);
  ASSERT_TRUE(awaitLine(4, "maintainSeedSessions: holding a session to seed 198\\.18\\.0\\.1",
                        seconds(60)));
  std::ofstream(dir() + "/release") << "";
  EXPECT_TRUE(awaitLine(4, "_CNIP_ " + b + " from 198\\.18\\.1\\.1: 2 IPv4, 0 IPv6", seconds(60)));
  EXPECT_TRUE(awaitLine(1, "_CNIP_ \\S+ has " + b + ", newer than this node's " + a, seconds(60),
                        from1));
  EXPECT_TRUE(awaitLine(1, "_CNIP_ " + b + " from 198\\.18\\.1\\.1: 2 IPv4, 0 IPv6", seconds(60),
                        from1));
  // Node 4 asked only after its session was held.
  const std::string requests = testnet::ReadText(log);
  EXPECT_NE(requests.find("198.18.0.4 /stats/apnic/delegated-apnic-latest\n"), std::string::npos)
      << requests;
}

}  // namespace
