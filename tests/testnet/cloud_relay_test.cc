// The cloud relay between hosts: a waiter in node 2's namespace and a caller in node 3's meet
// at the genesis server's Sync port, 1 MiB goes each way through the splice, and a second
// caller for the same DID finds no waiter. The peers are raw python3 sockets sending lines
// this test signed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "brova/base/clock.h"
#include "brova/base/hex.h"
#include "service/peers/cloud_sign.h"
#include "testnet/test_network.h"
#include "utils/bls.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// peer.py ROLE LINEFILE SEED N: sends the line; a waiter reads "OK" and then lines until
// "GO", a caller asks again on "NO" for up to 30 s (once with ROLE "once"); then sends N
// bytes made from SEED while it reads N, and prints "sent <sha256> got <sha256>", or the
// relay's refusal.
constexpr std::string_view kPeer = R"(import hashlib, socket, sys, threading, time
role, line, seed, n = sys.argv[1], open(sys.argv[2]).read().encode(), sys.argv[3], int(sys.argv[4])
end = time.time() + 30
while True:
    s = socket.create_connection(("198.18.0.1", 28633), timeout=60)
    s.sendall(line)
    f = s.makefile("rb")
    answer = f.readline()
    if answer == b"OK\n":
        break
    s.close()
    if role != "call" or time.time() > end:
        print("refused", answer)
        sys.exit(0)
    time.sleep(0.2)
if role == "wait":
    while f.readline() != b"GO\n":
        pass
block = hashlib.sha256(seed.encode()).digest()
data = (block * (n // len(block) + 1))[:n]
t = threading.Thread(target=lambda: s.sendall(data))
t.start()
got = f.read(n)
t.join()
print("sent", hashlib.sha256(data).hexdigest(), "got", hashlib.sha256(got).hexdigest())
)";

std::string Signed(const utils::BlsSign& k, std::string_view purpose, const std::string& text) {
  return brova::HexEncode(*k.Sign(service::cloudDigest(purpose, text)));
}

class ThreeServers : public TestNetwork {
 protected:
  ThreeServers() : TestNetwork(3) {}
  void Write(const std::string& name, std::string_view text) {
    std::ofstream(dir() + "/" + name) << text;
  }
  std::string Peer(int node, const std::string& role, const std::string& lineFile,
                   const std::string& seed) {
    return exec(node, "cd " + testutil::ShellQuote(dir()) + " && python3 peer.py " + role + " " +
                          lineFile + " " + seed + " 1048576")
        .out;
  }
};

TEST_F(ThreeServers, ACallerInOneNamespaceMeetsAWaiterInAnother) {
  ASSERT_TRUE(awaitLine(1, "StartTCPServers: Sync listening on", 60s));
  const utils::BlsSign waiter(utils::NewBlsKeyPair()), caller(utils::NewBlsKeyPair());
  const std::string now = std::to_string(brova::SystemClock().UnixNano() / 1'000'000'000);
  const std::string wait = waiter.DID() + " " + now;
  const std::string call = waiter.DID() + " " + caller.DID() + " " + now;
  Write("peer.py", kPeer);
  Write("wait.txt", "ECR1WAIT " + wait + " " + Signed(waiter, "wait", wait) + "\n");
  Write("call.txt", "ECR1CALL " + call + " " + Signed(caller, "call", call) + "\n");

  std::string waited;
  std::thread w([&] { waited = Peer(2, "wait", "wait.txt", "down"); });
  const std::string called = Peer(3, "call", "call.txt", "up");
  w.join();
  std::istringstream wIn(waited), cIn(called);
  std::string sentWord, waiterSent, gotWord, waiterGot, callerSent, callerGot;
  wIn >> sentWord >> waiterSent >> gotWord >> waiterGot;
  cIn >> sentWord >> callerSent >> gotWord >> callerGot;
  ASSERT_EQ(sentWord, "sent") << waited << called;
  EXPECT_EQ(waiterGot, callerSent) << waited << called;
  EXPECT_EQ(callerGot, waiterSent) << waited << called;
  EXPECT_NE(waiterSent, callerSent);

  // The waiter was taken: a second caller is refused.
  EXPECT_EQ(Peer(3, "once", "call.txt", "up"), "refused b'NO\\n'\n");
}

}  // namespace
