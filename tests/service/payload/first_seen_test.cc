// The first-seen records on a real full server: CLOCKBLOCK datagrams sent over UDP from the
// loopback addresses of the connectors its own row names, and the records the appended blocks
// leave in aubi.col and wonhdr.col of its data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/json.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/net/net_test_util.h"
#include "service/net/udp_manager.h"
#include "service/payload/aubi_record.h"
#include "service/payload/cell_world.h"
#include "service/payload/node_evidence.h"

namespace {

using boost::asio::ip::udp;
using celltest::CellWorld;
using nettest::Eventually;

class FirstSeenTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(w_.s, nullptr);
    node_ = &dynamic_cast<service::NodeEvidence&>(*w_.s->evidence);
    for (size_t i = 0; i < w_.oc.size(); ++i) {
      socks_.emplace_back(io_, udp::endpoint(boost::asio::ip::make_address(celltest::ConnectorIP(i)), 0));
    }
    to_ = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                        w_.s->udpManager->localEndpoint().port());
  }
  // The clock block of b as `sender` announces it.
  blockchain::ClockBlock CB(const blockchain::BlockPtr& b, std::string sender, bool sig = true) {
    blockchain::ClockBlock cb;
    cb.NewBlock = b;
    cb.Header->NodeID = std::move(sender);
    cb.Header->Address = "127.0.0.77:17939";
    cb.Header->Height = b->Head().Height;
    cb.Header->NewBlockHash = blockchain::BlockHash(*b);
    cb.Header->Timestamp = 123456;
    if (sig) cb.Signature = brova::Bytes(64, 0x5a);
    return cb;
  }
  std::string Raw(const blockchain::ClockBlock& cb) {
    return R"({"type":"CLOCKBLOCK","data":)" + brova::json::Encode(cb) + R"(,"height":)" +
           std::to_string(cb.Header->Height) + "}";
  }
  common::Hash KeyOf(const std::string& raw) {
    return service::net::envelopeID(nettest::B(raw));
  }
  int64_t In() {
    auto all = w_.s->messages->env().snapshot();
    return all.contains("CLOCKBLOCK") ? all.at("CLOCKBLOCK")[service::net::kEnvIn] : 0;
  }
  // Sends raw from connector i and waits until it is offered; a first copy that can be held
  // is awaited as held, anything else given time to be counted.
  void Send(size_t i, const std::string& raw, bool held = true) {
    const int64_t in = In();
    const bool first = !node_->aubiHeld(KeyOf(raw));
    socks_[i].send_to(boost::asio::buffer(raw), to_);
    ASSERT_TRUE(Eventually([&] { return In() > in; }));
    if (first && held) {
      ASSERT_TRUE(Eventually([&] { return node_->aubiHeld(KeyOf(raw)).has_value(); }))
          << log_.All();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Appends b, whose settle (a task of its own) ends with its won header's record.
  void Append(const blockchain::BlockPtr& b) {
    ASSERT_TRUE(w_.s->writeBlockToDisk(b));
    ASSERT_TRUE(Eventually([&] {
      const auto won = Records("wonhdr.col");
      return !won.empty() && won.back().H == b->Head().Height;
    }));
  }
  std::vector<service::AUBIRecord> Records(const char* name) {
    const std::string all = brova::ReadAll(w_.home.state() + "/" + name).value_or("");
    return service::aubiParse(nettest::B(all));
  }

  servicetest::LogLines log_;
  CellWorld w_{10, 10};
  service::NodeEvidence* node_ = nullptr;
  boost::asio::io_context io_;
  std::vector<udp::socket> socks_;
  udp::endpoint to_;
};

TEST_F(FirstSeenTest, ConnectorsDeliveriesFoldIntoTheWonBlocksRecords) {
  // Height 2: one envelope from position 2, and the same bytes from position 5.
  const auto b2 = servicetest::NextBlock(*w_.s);
  const blockchain::ClockBlock cb2 = CB(b2, "n2");
  const std::string raw2 = Raw(cb2);
  Send(2, raw2);
  Send(5, raw2);
  const auto held = node_->aubiHeld(KeyOf(raw2));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->h, 2u);
  EXPECT_EQ(held->blk, blockchain::BlockHash(*b2));
  Append(b2);
  EXPECT_FALSE(node_->aubiHeld(KeyOf(raw2)));
  // The record, byte for byte, of the layout: L = 87 + A + B + C.
  const std::string file = brova::ReadAll(w_.home.state() + "/aubi.col").value_or("");
  brova::Bytes want{0, 0, 0, 2, 36, 0, static_cast<uint8_t>(87 + 2 + 16 + 64)};
  const brova::Bytes body = *service::aubiEncode(*cb2.Header, cb2.Signature);
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(nettest::B(file), want);

  // Height 3: two senders' clock blocks of one block, from positions 0 and 1.
  const auto b3 = servicetest::NextBlock(*w_.s);
  Send(0, Raw(CB(b3, "x")));
  Send(1, Raw(CB(b3, "y")));
  // Height 4: only from positions 8 and 9, past the first eight.
  Append(b3);
  const auto b4 = servicetest::NextBlock(*w_.s);
  const std::string raw4 = Raw(CB(b4, "z"));
  Send(8, raw4);
  Send(9, raw4);
  Append(b4);
  const auto recs = Records("aubi.col");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].H, 3u);
  EXPECT_EQ(recs[1].Bits, 3);
  const auto won = Records("wonhdr.col");
  ASSERT_EQ(won.size(), 3u);
  EXPECT_EQ(won[1].H, 3u);
  EXPECT_TRUE(won[1].Body == *service::aubiEncode(*CB(b3, "x").Header, CB(b3, "x").Signature) ||
              won[1].Body == *service::aubiEncode(*CB(b3, "y").Header, CB(b3, "y").Signature));
  EXPECT_EQ(won[2].H, 4u);
  EXPECT_EQ(won[2].Bits, 0);

  // A repeat from a connector after its height settled; one without a signature.
  (void)node_->aubiLine(4);
  Send(3, raw2, /*held=*/false);
  const auto b5 = servicetest::NextBlock(*w_.s);
  const std::string noSig = Raw(CB(b5, "n5", /*sig=*/false));
  Send(3, noSig, /*held=*/false);
  EXPECT_FALSE(node_->aubiHeld(KeyOf(noSig)));
  EXPECT_EQ(node_->aubiLine(4),
            "_AUBI_ H:4 evidence 0 KB, won headers 0 KB | CB first 1 (no block 0, no sig 1) dup 1 "
            "(not an OC 0, unknown 1) | held 0 | settled 0 matched 0 recorded 0 won 0");
  EXPECT_EQ(node_->aubiLine(4),
            "_AUBI_ H:4 evidence 0 KB, won headers 0 KB | CB first 0 (no block 0, no sig 0) dup 0 "
            "(not an OC 0, unknown 0) | held 0 | settled 0 matched 0 recorded 0 won 0");
}

}  // namespace
