// Refused-block reports on a real service and its LMDB chain: the sender's record and its
// datagrams to the own row's connectors (plain UDP sinks on loopback), the receiver's
// checks of size, block, signature and sender (datagrams from a socket on the reporter's
// registered 127.0.0.x address, envelopes over a session's proven DID), the shared
// once-per-block guard, and the records' lines in contests.txt.
#include "service/sync/refused_reports.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/net/envelope.h"
#include "service/net/message_layer.h"
#include "service/peers/row_cache.h"
#include "service/registry_rows.h"
#include "service/round/contests.h"
#include "service/row_test_util.h"
#include "service/sink_routes.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using servicetest::LogLines;

const std::string kA = blockchain::handletest::DID(1);
const std::string kB = blockchain::handletest::DID(2);
// Reporters with registered addresses of their own.
const std::string kR = blockchain::handletest::DID(7);
const std::string kR2 = blockchain::handletest::DID(8);
constexpr std::string_view kRIP = "127.0.0.7";

std::string Hex(const common::Hash& h) { return brova::HexEncode(brova::ByteView(h.data(), h.size())); }
brova::ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A UDP socket on one loopback address: a reporter sending from its own IP.
class From {
 public:
  explicit From(std::string_view ip)
      : sock_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(std::string(ip)), 0)) {}
  void send(uint16_t port, const brova::Bytes& data) {
    sock_.send_to(boost::asio::buffer(data.data(), data.size()), nettest::Loopback(port));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
};

class RefusedReports : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    self_ = s_->NodeID();
    blockchain::Node row = blockchain::handletest::Row(self_, 1);
    row.Address = "127.0.0.3:17939";
    row.Connectors = std::vector<std::string>{kA + "|1", "|1", kB + "@127.0.0.9:1|1"};
    ASSERT_FALSE(blockchain::pkInsert(*s_->chain, row));
    service::markOwnRowDirty(*s_);
    for (const auto& [id, sink] : {std::pair{kA, &a_}, std::pair{kB, &b_}}) {
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s_->mesh.Store(id, std::move(e));
    }
    servicetest::RegisteredFull(*s_->chain, kR, std::string(kRIP) + ":17939");
    servicetest::RegisteredFull(*s_->chain, kR2, "127.0.0.8:17939");
    ASSERT_EQ(blockchain::AddrOf(*s_->chain, kR), std::string(kRIP) + ":17939");
    InQueue(true);
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  void InQueue(bool self) {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({self ? self_ : kA}), {}, {}};
  }

  // A block above the tip by the author, signed over its header hash; salt tells it apart,
  // pad makes its encoding that many bytes longer.
  BlockPtr Signed(uint32_t salt, size_t pad = 0) {
    BlockPtr b = blockchain::handletest::MakeBlock(*s_->Latest(), {}, salt);
    b->Header->NodeID = author_.id();
    b->Payload->CommitterID = kB;
    b->Payload->CommitterSig = {0xc0, 0x33};
    if (pad > 0) {
      blockchain::Node big = blockchain::handletest::Row(kA, 1);
      big.Domain = std::string(pad, 'x');
      b->Payload->Nodes.push_back(std::move(big));
      b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
    }
    const common::Hash hh = blockchain::BlockHash(*b->Header);
    b->Signature = *author_.k.Sign(brova::ByteView(hh.data(), hh.size()));
    return b;
  }
  // A report's data, as the reporter writes it.
  static std::string Data(const BlockPtr& b, std::string why, std::string reporter,
                          int64_t dh = 0) {
    service::RefusedMsg m{static_cast<uint32_t>(b->Head().Height + dh),
                          blockchain::BlockToBytes(b.get()), std::move(why), std::move(reporter)};
    return brova::json::Encode(m);
  }
  brova::Bytes Envelope(const std::string& data, uint32_t h) {
    service::UDPMessage m;
    m.Type = "REFUSED";
    m.Height = h;
    m.Data = brova::json::RawJSON(data);
    return service::net::encodeEnvelope(m);
  }
  std::string File() const { return home_.state() + "/contests.txt"; }
  std::vector<std::string> Heads(std::string_view kind) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(File())) {
      if (l.starts_with(kind)) out.push_back(l);
    }
    return out;
  }
  size_t Received(nettest::Peer& sink, int firstMs) {
    return servicetest::ReceiveEnvelopes(sink, std::chrono::milliseconds(firstMs)).size();
  }
  std::string ReportedLine(const BlockPtr& b, const std::string& reporter) {
    return brova::Sprintf("_REFUSED_ H:%d block %s by %s reported by %s: recorded",
                          b->Head().Height, service::hex8(blockchain::BlockHash(*b)),
                          utils::Short(author_.id()), utils::Short(reporter));
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  rowtest::Key author_;
  nettest::Peer a_, b_;
  std::shared_ptr<service::Service> s_;
  std::string self_;
};

TEST(BlockAtFault, ThePlacePhrasesAnywhereInTheReason) {
  struct Case {
    std::string why;
    bool atFault;
  };
  const std::vector<Case> cases = {
      {"payload hash mismatch (recorded 01020304, computed 05060708)", true},
      {"", true},
      {"Retired_H", false},
      {"block H=6 not admissible: author not in Retired_H 3", false},
      {"applyReal: height mismatch at 6", false},
      {"x PrevHash mismatchy", false},
      {"prevhash mismatch", true},
  };
  for (const Case& k : cases) EXPECT_EQ(service::blockAtFault(k.why), k.atFault) << k.why;
}

TEST(RefusedSeen, OncePerBlockWhileWithin66HeightsOfTheTip) {
  service::RefusedSeen seen;
  const common::Hash x{1}, y{2};
  EXPECT_TRUE(seen.refusedBlockOnce(10, 9, x));
  EXPECT_FALSE(seen.refusedBlockOnce(10, 9, x));
  EXPECT_TRUE(seen.refusedBlockOnce(10, 9, y));
  EXPECT_FALSE(seen.refusedBlockOnce(10, 76, x));  // 10 + 66 is not below 76
  EXPECT_TRUE(seen.refusedBlockOnce(10, 77, x));
}

// What this node's own refusals record and send, in one run: the reasons that blame the
// block's place do nothing; the same block twice is one record and one round of sends; a
// block its author did not sign and one too large to send are recorded only.
TEST_F(RefusedReports, TheSendersRecordsAndDatagrams) {
  const BlockPtr good = Signed(1);
  BlockPtr unsigned_ = Signed(2);
  unsigned_->Signature = brova::Bytes{0x01, 0x02};
  const BlockPtr huge = Signed(3, service::kRefusedBlockMax);
  ASSERT_GT(blockchain::BlockToBytes(huge.get()).size(), service::kRefusedBlockMax);
  const std::string why = "payload hash mismatch (recorded 01020304, computed 05060708)";
  struct Case {
    std::string name;
    BlockPtr b;
    std::string why;
    bool recorded;
    int sent;  // -1: no line
  };
  const std::vector<Case> cases = {
      {"a retired height", Signed(4), "H_6: author is no Retired_H 2 holder", false, -1},
      {"a height mismatch", Signed(5), "applyReal: height mismatch", false, -1},
      {"a parent mismatch", Signed(6), "block H=6 not admissible: PrevHash mismatch (x)", false, -1},
      {"a fault of the block", good, why, true, 2},
      {"the same block again", good, why, false, -1},
      {"a block its author did not sign", unsigned_, why, true, -1},
      {"a block above 512 KiB", huge, why, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    const size_t before = Heads("REFUSED").size();
    s_->fork->reportRefused(k.b, k.why);
    EXPECT_EQ(Heads("REFUSED").size(), before + (k.recorded ? 1 : 0));
    // Each of the two sinks gets one datagram when the report is sent.
    const size_t want = k.sent > 0 ? 1 : 0;
    EXPECT_EQ(Received(a_, want ? 3000 : 300), want);
    EXPECT_EQ(Received(b_, want ? 3000 : 100), want);
    if (k.sent >= 0) {
      EXPECT_TRUE(log.Has(brova::Sprintf(
          "_REFUSED_ H:%d block %s by %s refused (%s): recorded, sent to %d OCs",
          k.b->Head().Height, service::hex8(blockchain::BlockHash(*k.b)),
          utils::Short(author_.id()), k.why, k.sent)))
          << log.All();
    } else {
      EXPECT_FALSE(log.Has("_REFUSED_")) << log.All();
    }
  }
}

// The datagram a connector gets carries the block, the reason and this node as reporter.
TEST_F(RefusedReports, TheDatagramCarriesTheReport) {
  const BlockPtr b = Signed(1);
  s_->fork->reportRefused(b, "payload hash mismatch");
  const std::vector<service::UDPMessage> got = servicetest::ReceiveEnvelopes(a_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "REFUSED");
  EXPECT_EQ(got[0].Height, b->Head().Height);
  brova::Result<service::RefusedMsg> m = brova::json::Decode<service::RefusedMsg>(got[0].Data.text());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->H, b->Head().Height);
  EXPECT_EQ(m->Why, "payload hash mismatch");
  EXPECT_EQ(m->Reporter, self_);
  const BlockPtr back = blockchain::BlockFromBytes(m->Block);
  ASSERT_TRUE(back);
  EXPECT_EQ(blockchain::BlockHash(*back), blockchain::BlockHash(*b));
}

// The REFUSED record: its head line with the full hashes and author, its SIG lines marked
// "refused" with the hash's first 4 bytes, no suffix.
TEST_F(RefusedReports, TheRecordsLines) {
  const BlockPtr b = Signed(1);
  s_->fork->reportRefused(b, "payload hash mismatch");
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 3u);
  const common::Hash hash = blockchain::BlockHash(*b);
  ASSERT_TRUE(lines[0].starts_with("REFUSED ")) << lines[0];
  // "REFUSED 2026-03-04 17:05:09.123 H …": the stamp is 23 characters.
  EXPECT_EQ(lines[0].substr(8 + 23),
            brova::Sprintf(" H %d parent %s | block %s by %s | reporter %s | payload hash mismatch",
                           b->Head().Height, Hex(b->Head().PrevHash), Hex(hash), author_.id(),
                           utils::Short(self_)));
  EXPECT_EQ(Hex(hash).size(), 64u);
  const std::string fork = "refused " + Hex(hash).substr(0, 8);
  EXPECT_EQ(lines[1], brova::Sprintf("SIG H %d %s author %s %s", b->Head().Height, author_.id(),
                                     fork, brova::HexEncode(*b->Signature)));
  EXPECT_EQ(lines[2], brova::Sprintf("SIG H %d %s committer %s c033", b->Head().Height, kB, fork));
}

// The receiver's checks, given the data with the sender as the dispatch passes it.
TEST_F(RefusedReports, TheReceiversChecks) {
  const BlockPtr ownRefusal = Signed(20);
  s_->fork->reportRefused(ownRefusal, "payload hash mismatch");
  BlockPtr unsigned_ = Signed(21);
  unsigned_->Signature = brova::Bytes{0x01};
  const std::string ip(kRIP);
  struct Case {
    std::string name;
    std::string data;
    std::string ip, id;
    bool recorded;
    bool outOfQueue = false;
  };
  const BlockPtr first = Signed(1), bySession = Signed(13);
  std::vector<Case> cases = {
      {"a valid report", Data(first, "payload hash mismatch", kR), ip, "", true},
      {"the same report again", Data(first, "payload hash mismatch", kR), ip, "", false},
      {"a block this node refused itself", Data(ownRefusal, "w", kR), ip, "", false},
      {"a why of 512 bytes", Data(Signed(2), std::string(512, 'w'), kR), ip, "", true},
      {"a why of 513 bytes", Data(Signed(3), std::string(513, 'w'), kR), ip, "", false},
      {"data above 1 MiB", Data(Signed(4), "w", kR) + std::string(service::kRefusedDataMax, ' '),
       ip, "", false},
      {"a block above 512 KiB", Data(Signed(5, service::kRefusedBlockMax), "w", kR), ip, "", false},
      {"a height other than the block's", Data(Signed(6), "w", kR, 1), ip, "", false},
      {"an empty reporter", Data(Signed(7), "w", ""), ip, "", false},
      {"a bad author signature", Data(unsigned_, "w", kR), ip, "", false},
      {"a node in no worker-queue row", Data(Signed(8), "w", kR), ip, "", false, true},
      {"a datagram from another IP", Data(Signed(9), "w", kR), "127.0.0.8", "", false},
      {"a reporter without a registered address", Data(Signed(10), "w", kA), "127.0.0.1", "", false},
      {"a session of another node", Data(Signed(11), "w", kR), "", kR2, false},
      {"a session of another node at the reporter's IP", Data(Signed(12), "w", kR), ip, kR2, false},
      {"the reporter's session", Data(bySession, "w", kR), "", kR, true},
      {"not JSON", "{\"h\":", ip, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    const size_t before = Heads("REPORTED").size();
    if (k.outOfQueue) InQueue(false);
    s_->fork->handleRefused(View(k.data), k.ip, k.id);
    if (k.outOfQueue) InQueue(true);
    EXPECT_EQ(Heads("REPORTED").size(), before + (k.recorded ? 1 : 0));
    EXPECT_EQ(log.Has("_REFUSED_"), k.recorded) << log.All();
  }
  EXPECT_EQ(Heads("REPORTED").size(), 3u);
  // The reporter is named in short form, this node's refusal in its own.
  const std::vector<std::string> reported = Heads("REPORTED");
  EXPECT_TRUE(reported.back().ends_with(" | reporter " + utils::Short(kR) + " | w")) << reported.back();
  EXPECT_NE(reported[0].find(Hex(blockchain::BlockHash(*first))), std::string::npos);
}

// A reason holding a line feed stays on the head line: nothing forges a CONTEST or SIG line.
TEST_F(RefusedReports, APeersReasonStaysOnItsLine) {
  const BlockPtr b = Signed(1);
  s_->fork->handleRefused(View(Data(b, "x\nCONTEST forged\nSIG H 1 a b c d", kR)), kRIP, "");
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("REPORTED "));
  EXPECT_TRUE(lines[0].ends_with(" | x\\nCONTEST forged\\nSIG H 1 a b c d")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("SIG H ") && lines[1].find(" author refused ") != std::string::npos);
  EXPECT_TRUE(lines[2].find(" committer refused ") != std::string::npos);
}

// Real datagrams to the service's UDP port: one from the reporter's registered IP is
// recorded, one in its name from another loopback address is not; the same report over a
// session whose proven DID is another node's is dropped by the dispatch's sender.
TEST_F(RefusedReports, DatagramsFromTheReportersAddress) {
  ASSERT_TRUE(s_->udpManager);
  const uint16_t port = s_->udpManager->localEndpoint().port();
  const BlockPtr forged = Signed(1), real = Signed(2), viaSession = Signed(3);
  LogLines log;
  From other("127.0.0.8"), reporter(kRIP);
  other.send(port, Envelope(Data(forged, "w", kR), forged->Head().Height));
  s_->messages->dispatch().openEnvelope(
      Envelope(Data(viaSession, "w", kR), viaSession->Head().Height), "", kR2);
  reporter.send(port, Envelope(Data(real, "w", kR), real->Head().Height));
  for (int i = 0; i < 300 && !log.Has(ReportedLine(real, kR)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log.Has(ReportedLine(real, kR))) << log.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s_->Stop();
  EXPECT_FALSE(log.Has(ReportedLine(forged, kR))) << log.All();
  EXPECT_FALSE(log.Has(ReportedLine(viaSession, kR))) << log.All();
  ASSERT_EQ(Heads("REPORTED").size(), 1u);
  EXPECT_NE(Heads("REPORTED")[0].find(Hex(blockchain::BlockHash(*real))), std::string::npos);
}

}  // namespace
