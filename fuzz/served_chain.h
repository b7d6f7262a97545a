// A full server whose chain holds passive blocks 1..tip, with a connected pair of sessions on
// loopback: the node's end, which the harnesses of the serving sides answer on, and the
// harness's end, which reads the answers back.
//
// Thread safety: one per harness process, used by libFuzzer's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "full_server.h"
#include "harness.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/service.h"

namespace vimo_fuzz {

// Sent by the node's end after every input: everything before it is the answer.
inline constexpr std::string_view kMark = R"({"type":"mark"})";

struct ServedChain {
  ServedChain(std::string_view tag, std::string_view address, uint32_t tip) {
    namespace asio = boost::asio;
    using service::net::Session;
    s = FullServer(tag, address);
    blockchain::BlockPtr prev = s->Latest();
    hashes.push_back(blockchain::BlockHash(*prev));
    for (uint32_t h = 1; h <= tip; ++h) {
      auto b = std::make_shared<blockchain::Block>();
      *b->Header = blockchain::PassiveHeader(
          h,
          blockchain::TsAddMs(prev->Head().Timestamp,
                              service::timing::Ms(service::timing::kHeightSpacing)),
          blockchain::BlockHash(*prev), blockchain::Genesis_NodeID());
      if (blockchain::blockPut(*s->chain, h, blockchain::BlockToBytes(b.get()))) Wrong("no store");
      hashes.push_back(blockchain::BlockHash(*b));
      prev = b;
    }
    blockchain::UpdateLatest(*s->chain, prev);

    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket out(io);
    out.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket in = acceptor.accept();
    const brova::Time now = s->clock.Now();
    served = std::make_shared<Session>(std::make_unique<service::net::TcpStream>(std::move(in)),
                                       s->NodeID(), "peer", now, service::net::SessionHooks{});
    peer = std::make_shared<Session>(std::make_unique<service::net::TcpStream>(std::move(out)),
                                     "peer", s->NodeID(), now, service::net::SessionHooks{});
  }

  // The frames the node sent for one input.
  std::vector<std::string> Answer() {
    const brova::ByteView mark(reinterpret_cast<const uint8_t*>(kMark.data()), kMark.size());
    if (served->Send(mark, std::chrono::seconds(5))) Wrong("the mark was not sent");
    std::vector<std::string> out;
    for (;;) {
      brova::Result<brova::Bytes> f = peer->Recv(std::chrono::seconds(10));
      if (!f) Wrong("the answer did not arrive", f.error().Message());
      std::string text(f->begin(), f->end());
      if (text == kMark) return out;
      out.push_back(std::move(text));
    }
  }

  std::shared_ptr<service::Service> s;
  std::vector<common::Hash> hashes;  // of heights 0..tip
  boost::asio::io_context io;
  std::shared_ptr<service::net::Session> served;  // the node's end
  std::shared_ptr<service::net::Session> peer;    // the harness's end
};

}  // namespace vimo_fuzz
