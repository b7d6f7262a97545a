// The other node of the session tests, run as a child process: a session server that prints
// what its peers send, or a client that dials a node, says "ping" and prints what it hears.
// Lines on standard output: "DID <hex>", "LISTEN <address>", "DIALLED <peer DID>", then one
// "FRAME <text>" per frame received.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "utils/bls.h"

namespace sessiontest {

using sesstest::KeysOf;

inline void Say(std::string_view what, std::string_view text) {
  std::printf("%.*s %.*s\n", static_cast<int>(what.size()), what.data(),
              static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

inline void PrintFrames(service::net::Session& s) {
  for (;;) {
    brova::Result<brova::Bytes> f = s.Recv(std::chrono::seconds(120));
    if (!f) return;
    Say("FRAME", std::string(f->begin(), f->end()));
  }
}

// args: "serve" or "dial <address>".
inline int RunPeer(const std::vector<std::string>& args) {
  auto signer = std::make_shared<const utils::BlsSign>(utils::NewBlsKeyPair());
  Say("DID", signer->DID());
  if (!args.empty() && args[0] == "serve") {
    service::net::SessionServer::Options o;
    o.localID = signer->DID();
    o.keys = KeysOf(signer);
    auto server = service::net::SessionServer::Listen(
        "127.0.0.1:0", std::move(o), [](const service::net::SessionPtr& s) { PrintFrames(*s); });
    if (!server) return 2;
    Say("LISTEN", (*server)->address());
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (args.size() == 2 && args[0] == "dial") {
    auto s = service::net::Dial(signer->DID(), args[1], std::chrono::seconds(5), "",
                                KeysOf(signer));
    if (!s) return 3;
    const std::string ping = R"({"type":"ping"})";
    if ((*s)->Send(brova::ByteView(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()),
                   std::chrono::seconds(5))) {
      return 4;
    }
    Say("DIALLED", (*s)->RemoteID);
    PrintFrames(**s);
    return 0;
  }
  return 1;
}

}  // namespace sessiontest
