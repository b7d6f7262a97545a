// The test binary's child entry "send_transfer": a process holding the genesis key (the
// payer with coins at start) sends one "TX" envelope to every "@ ip:port" of the organizer
// line of `vimo WQ`, chunked as a node's own sender would. Include it in one file of a test
// binary; run it with `<binary> --vimo-child=send_transfer <payee DID> <units> "<WQ[2] line>"`,
// or through the shell line `SendTransferLine` builds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testnet/genesis_key.h"
#include "testnet/test_network.h"
#include "utils/bls.h"

VIMO_CHILD(send_transfer) {
  const utils::BlsSign genesis(testnet::GenesisKey());
  blockchain::TX tx;
  tx.From = genesis.DID();
  tx.To = args.at(0);
  tx.Balance = std::stoull(args.at(1));
  const common::Hash h = blockchain::BlockHash(tx);
  tx.Signature = *genesis.Sign(brova::ByteView(h.data(), h.size()));
  const brova::Bytes env =
      service::net::makeEnvelope(service::net::types::kTX, brova::json::Encode(tx), 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 2;
  static const std::regex at(R"(@ (\d+\.\d+\.\d+\.\d+):(\d+))");
  const std::string line = args.at(2);
  int sent = 0;
  for (std::sregex_iterator m(line.begin(), line.end(), at), end; m != end; ++m) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi((*m)[2])));
    if (::inet_pton(AF_INET, (*m)[1].str().c_str(), &to.sin_addr) != 1) continue;
    service::net::DatagramSink sink;
    sink.write = [&](brova::ByteView d) {
      if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        return brova::Error::New("sendto failed");
      }
      return brova::Error();
    };
    if (!service::net::writeChunked(sink, env, nullptr)) ++sent;
  }
  ::close(fd);
  std::cout << "sent to " << sent << std::endl;
  return sent > 0 ? 0 : 1;
}

namespace testnet {

// The shell line that, run in a node's namespace, sends `units` to `payee` through the
// organizers that node's chain shows (home: the node's home). An organizer that has moved on
// to sign ignores a transfer, so when the organizer line has changed a second after the send
// (the tip moved while the line was read or the datagrams were handled) the same signed
// transfer goes to the new organizers as well, as a node's own sender sends again; it lands
// once all the same.
inline std::string SendTransferLine(const std::string& home, const std::string& payee,
                                    uint64_t units) {
  const std::string wq = "ZORVANE_HOME=" + home + " ZORVANE_DATA_PATH=" + home + " " +
                         VimoProgram() + " WQ | grep '^WQ\\[2\\]'";
  const std::string send =
      testutil::ShellQuote(std::filesystem::read_symlink("/proc/self/exe").string()) +
      " --vimo-child=send_transfer " + payee + " " + std::to_string(units);
  return "cd " + home + " && line=$(" + wq + ") && " + send + " \"$line\" && sleep 1 && now=$(" +
         wq + ") && { [ \"$now\" = \"$line\" ] || " + send + " \"$now\"; }";
}

}  // namespace testnet
