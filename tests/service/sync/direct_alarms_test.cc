// Direct alarms on a real service and its LMDB chain: the send over a fresh session to peers
// on loopback (session servers at their registered addresses' sync port, one proving another
// key), and the handling of a received alarm, which cuts the chain only for a signed version-0
// alarm naming an own block whose payload fails its hash.
// ctest-resource-lock: vimo_ports
#include "service/sync/direct_alarms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/net/session_test_util.h"
#include "service/registry_rows.h"
#include "service/round/contests.h"
#include "service/round/split_judge.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/node_fork_judgement.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using servicetest::LogLines;
using namespace std::chrono_literals;

// Builds a five-block chain whose block 4 is intact and whose block 5 records a wrong payload
// hash, then feeds it forged and genuine alarms. Alarm() makes each signed alarm against a chosen
// block, and the tests pass it to the pure check, to the handler or to the sender. DirectFork sits
// between service and judgement: it forwards refusals to a real NodeForkJudgement but keeps
// outgoing alarms in a list, so the handler's tests need no network. The send test calls
// service::sendAlarmDirect itself, against AlarmPeer servers. Outcomes are read from the tip, the
// log, contests.txt and those recorded lists.
brova::ByteView View(const common::Hash& h) { return {h.data(), h.size()}; }

// The service's own notes, reports and alarms; the direct sends recorded.
class DirectFork : public service::NoForkJudgement {
 public:
  // Set only once the service exists, because NodeForkJudgement needs a reference to it. Until
  // then it is null, and a call to one of the forwarding overrides below would dereference it.
  std::shared_ptr<service::NodeForkJudgement> node;

  bool refusedBefore(const BlockPtr& b) override { return node->refusedBefore(b); }
  void noteRefusedUgly(const BlockPtr& b) override { node->noteRefusedUgly(b); }
  void reportRefused(const BlockPtr& b, std::string_view why) override {
    node->reportRefused(b, why);
  }
  std::shared_ptr<ClockBlock> alarmRefused(const BlockPtr& b) override {
    return node->alarmRefused(b);
  }
  // Deliberately not forwarded to node: recording the call proves the handler asked for the
  // hand-back, without dialling the sender. The lock lets the call come from another thread than
  // the one that reads Direct().
  void sendAlarmDirect(const std::string& to, const std::shared_ptr<ClockBlock>& a) override {
    std::lock_guard lock(mu);
    direct.emplace_back(to, a);
  }
  std::vector<std::pair<std::string, std::shared_ptr<ClockBlock>>> Direct() {
    std::lock_guard lock(mu);
    return direct;
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<ClockBlock>>> direct;
};

// A session server at ip:28633 proving key n; it keeps the frames it reads.
class AlarmPeer {
 public:
  AlarmPeer(const std::string& ip, uint64_t n) : key_(sesstest::Key(n)) {
    // The handler captures this and writes mu_ and frames_. They are ready because Listen runs in
    // the constructor body, after all members are built. Each session is read until Recv yields
    // nothing, at the latest after 5 s without a frame.
    auto server = service::net::SessionServer::Listen(
        ip + ":28633", sesstest::ServerOptions(key_), [this](const service::SessionPtr& sess) {
          while (auto f = sess->Recv(5s)) {
            std::lock_guard lock(mu_);
            frames_.emplace_back(f->begin(), f->end());
          }
        });
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor. After a failed Listen server_ stays null and frames() stays empty.
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (server) server_ = std::move(*server);
  }
  std::string did() const { return key_->DID(); }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::shared_ptr<const utils::BlsSign> key_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  // Declared last so that it is destroyed first, while the mutex and the frame list its handler
  // uses still exist.
  std::unique_ptr<service::net::SessionServer> server_;
};

// Leaves every test with the tip at H_5: three ordinary blocks, intact_ at 4 and bad_ at 5. Tests
// compare against these exact heights, so another block in SetUp shifts the numbers and log lines
// they expect.
class DirectAlarms : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    // Without rounds the chain grows only by the blocks appended here, which keeps the heights
    // fixed.
    o.rounds = false;
    o.fork = fork_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    fork_->node = std::make_shared<service::NodeForkJudgement>(*s_, false);
    while (s_->tipH() < 3) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
    intact_ = Active(*s_->Latest(), true);
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, intact_));
    bad_ = Active(*intact_, false);
    // The append has to accept a block with a wrong payload hash; the fixture relies on that to
    // get a faulty block into the node's own chain.
    ASSERT_TRUE(blockchain::Append_Block(*s_->chain, bad_));
    ASSERT_FALSE(blockchain::WQRebuilt(*s_->chain));
  }
  void TearDown() override {
    // NoDB is a global flag, so it is cleared here as well, lest a test that ended early pass it
    // on to the next one.
    blockchain::NoDB.store(false);
    if (s_) s_->Stop();
  }

  // An active block on parent whose payload records its hash, or a wrong one.
  static BlockPtr Active(const Block& parent, bool intact) {
    BlockPtr b = blockchain::handletest::MakeBlock(parent, {}, 7);
    b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
    // One flipped bit is enough for a mismatch. The block hash does not cover this field, so the
    // faulty block and its repaired twin share one hash.
    if (!intact) b->Payload->Hash[0] ^= 1;
    return b;
  }
  // The alarm against ours, carrying a block on ours' parent, signed by `by`.
  std::shared_ptr<ClockBlock> Alarm(const BlockPtr& ours, const utils::BlsSign& by,
                                    const std::function<void(ClockBlock&)>& edit = nullptr) {
    auto cb = std::make_shared<ClockBlock>();
    BlockPtr carried = blockchain::handletest::Passive(Block{}, 3);
    // Height and parent are copied from ours before any hash is taken. An alarm against bad_ thus
    // carries a rival at height 5 whose parent is intact_.
    carried->Header->Height = ours->Head().Height;
    carried->Header->PrevHash = ours->Head().PrevHash;
    cb->NewBlock = carried;
    cb->Header->NodeID = by.DID();
    cb->Header->Height = carried->Head().Height;
    cb->Header->NewBlockHash = blockchain::BlockHash(*carried);
    // RelSum names the accused block, while NewBlockHash above names the carried one.
    cb->Header->RelSum = blockchain::BlockHash(*ours);
    cb->Header->Timestamp = carried->Head().Timestamp;
    cb->Header->IsFull = true;
    cb->Header->Version = 0;
    // The edit runs before signing, so an edited alarm still has a valid signature and is turned
    // down for the edited field alone.
    if (edit) edit(*cb);
    cb->Signature = *by.Sign(View(*blockchain::BlockHash(*cb)));
    return cb;
  }
  size_t Refused() {
    // A contests.txt that does not exist yet gives no lines and so counts as 0.
    size_t n = 0;
    std::ifstream in(home_.state() + "/contests.txt");
    for (std::string l; std::getline(in, l);) n += l.starts_with("REFUSED ");
    return n;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its service before the fork
  // judgement, the keys and this home directory.
  servicetest::Home home_;
  servicetest::Keys keys_;
  utils::BlsSign sender_{utils::NewBlsKeyPair()};
  utils::BlsSign other_{utils::NewBlsKeyPair()};
  std::shared_ptr<DirectFork> fork_ = std::make_shared<DirectFork>();
  std::shared_ptr<service::Service> s_;
  BlockPtr intact_, bad_;
};

TEST_F(DirectAlarms, WhatRefutesOurBlock) {
  const auto [refutes, why] = service::directAlarmRefutes(*Alarm(bad_, sender_), bad_.get());
  EXPECT_TRUE(refutes);
  EXPECT_EQ(why, service::payloadIntact(bad_.get()).second);
  EXPECT_TRUE(why.starts_with("payload hash mismatch (recorded ")) << why;
  // The same alarm with no own block to check refutes nothing.
  EXPECT_FALSE(service::directAlarmRefutes(*Alarm(bad_, sender_), nullptr).first);
  EXPECT_FALSE(service::directAlarmRefutes(*Alarm(intact_, sender_), intact_.get()).first);
  // Our block at another parent than the carried block's.
  const auto onOther = Alarm(bad_, sender_, [](ClockBlock& cb) {
    auto c = std::make_shared<Block>(*cb.NewBlock);
    // Copying a Block copies only the pointer to its header, so the header is cloned before its
    // parent is changed. NewBlockHash is then recomputed, leaving the parent as the only
    // difference.
    c->Header = std::make_shared<blockchain::BlockHeader>(cb.NewBlock->Head());
    c->Header->PrevHash[0] ^= 1;
    cb.NewBlock = c;
    cb.Header->NewBlockHash = blockchain::BlockHash(*c);
  });
  EXPECT_FALSE(service::directAlarmRefutes(*onOther, bad_.get()).first);
}

// Alarms that change nothing and log nothing.
TEST_F(DirectAlarms, WhatIsIgnored) {
  const std::string from = sender_.DID();
  struct Case {
    std::string name;
    std::shared_ptr<ClockBlock> cb;
    bool noDB = false;
  };
  auto badSig = Alarm(bad_, sender_);
  // Signed over the right hash but with other_'s key, while the header still names sender_.
  badSig->Signature = *other_.Sign(View(*blockchain::BlockHash(*badSig)));
  const std::vector<Case> cases = {
      {"a bad signature", badSig},
      {"version 194", Alarm(bad_, sender_, [](ClockBlock& cb) { cb.Header->Version = 194; })},
      {"a carried block not at its header's height",
       Alarm(bad_, sender_, [](ClockBlock& cb) { cb.Header->Height += 1; })},
      {"a RelSum naming a block we do not hold",
       Alarm(bad_, sender_, [](ClockBlock& cb) { cb.Header->RelSum[0] ^= 1; })},
      {"an intact own block", Alarm(intact_, sender_)},
      // A client node keeps no chain database: this case stands for it too.
      {"a node without a database", Alarm(bad_, sender_), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    blockchain::NoDB.store(k.noDB);
    service::handleDirectAlarm(*s_, *k.cb, from);
    // Cleared before the checks, so that they look at the node with its database in use again.
    blockchain::NoDB.store(false);
    // A wrongly accepted alarm would cut the chain to 4, and the later cases would then start from
    // the wrong tip.
    EXPECT_EQ(s_->tipH(), 5u);
    EXPECT_FALSE(log.Has("_ALARM_")) << log.All();
    EXPECT_FALSE(fork_->refusedBefore(bad_));
  }
  EXPECT_EQ(Refused(), 0u);
  EXPECT_TRUE(fork_->Direct().empty());
}

// The own block fails its payload hash: cut below it, queue rebuilt, noted, reported, and our
// own alarm handed back to the sender.
TEST_F(DirectAlarms, AnAlarmAgainstAFaultyOwnBlockCutsTheChain) {
  LogLines log;
  const std::string why = service::payloadIntact(bad_.get()).second;
  service::handleDirectAlarm(*s_, *Alarm(bad_, sender_), sender_.DID());
  EXPECT_EQ(s_->tipH(), 4u);
  // The worker queue has to follow the cut from 5 to 4; left at 5 it would describe a block the
  // chain no longer has.
  EXPECT_EQ(blockchain::SnapshotWorkerQueue(*s_->chain).height, 4u);
  EXPECT_TRUE(fork_->refusedBefore(bad_));
  // The intact block under the same header, as the network holds it, is taken again.
  BlockPtr fixed = std::make_shared<Block>(*bad_);
  // The payload is cloned first, since writing the right hash through the shared pointer would
  // repair bad_ too.
  fixed->Payload = std::make_shared<blockchain::Payload>(*bad_->Payload);
  fixed->Payload->Hash = *blockchain::PayloadHash(*fixed->Payload);
  ASSERT_EQ(blockchain::BlockHash(*fixed), blockchain::BlockHash(*bad_));
  // Both blocks have the same block hash, so the refusal note must tell them apart by more than
  // that; otherwise the node could never take the good copy.
  EXPECT_FALSE(fork_->refusedBefore(fixed));
  EXPECT_EQ(Refused(), 1u);
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ALARM_ IN H:5 from %s: our chain's %s fails our own check (%s) — cut to H_4",
      utils::Short(sender_.DID()), service::hex8(blockchain::BlockHash(*bad_)), why)))
      << log.All();
  // The recorded send is counted only after Stop, so the hand-back must have reached DirectFork by
  // the time Stop returns.
  s_->Stop();
  const auto direct = fork_->Direct();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].first, sender_.DID());
  EXPECT_EQ(direct[0].second->Header->RelSum, blockchain::BlockHash(*bad_));
  // Our own alarm carries a block on intact_, the tip after the cut, and so a rival to bad_ at the
  // same height.
  EXPECT_EQ(direct[0].second->NewBlock->Head().PrevHash, blockchain::BlockHash(*intact_));
}

// A stored block above the tip cannot be cut to: the line, and nothing else.
TEST_F(DirectAlarms, AFailedCutChangesNothing) {
  BlockPtr above = Active(*bad_, false);
  above->Header->Height = 7;
  const brova::Bytes bytes = blockchain::BlockToBytes(above.get());
  // Written straight into slot 7 without an append, so the tip stays at 5 and height 6 is empty.
  // The handler can find and refute the block, but has no H_6 to cut to.
  ASSERT_FALSE(blockchain::blockPut(*s_->chain, 7, bytes));
  LogLines log;
  service::handleDirectAlarm(*s_, *Alarm(above, sender_), sender_.DID());
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ALARM_ IN H:7 from %s: our block %s fails our own check (%s) — the cut to H_6 failed",
      utils::Short(sender_.DID()), service::hex8(blockchain::BlockHash(*above)),
      service::payloadIntact(above.get()).second)))
      << log.All();
  EXPECT_EQ(s_->tipH(), 5u);
  // Note, report and hand-back must depend on the cut succeeding, or the node would have refused a
  // block without having cut its chain.
  EXPECT_FALSE(fork_->refusedBefore(above));
  EXPECT_EQ(Refused(), 0u);
  EXPECT_TRUE(fork_->Direct().empty());
}

// The send: nothing to "cache" or to a peer without an address; a peer proving another key is
// left without a frame; the sync source gets one "alarm" frame.
TEST_F(DirectAlarms, TheSendToTheSyncSource) {
  // Separate loopback addresses let both servers use port 28633. The rows below register port
  // 17939, so the send must take the IP from the row and dial the session port.
  AlarmPeer source("127.0.74.1", 741), impostor("127.0.74.2", 742);
  const std::string claimed = blockchain::handletest::DID(9);
  const std::string silent = blockchain::handletest::DID(10);
  servicetest::RegisteredFull(*s_->chain, source.did(), "127.0.74.1:17939");
  servicetest::RegisteredFull(*s_->chain, claimed, "127.0.74.2:17939");
  servicetest::RegisteredFull(*s_->chain, silent, "127.0.74.3:17939");
  ASSERT_EQ(blockchain::AddrOf(*s_->chain, source.did()), "127.0.74.1:17939");
  const auto cb = Alarm(bad_, sender_);
  LogLines log;
  for (const std::string& peer : {std::string("cache"), std::string(), blockchain::handletest::DID(11)}) {
    service::sendAlarmDirect(*s_, peer, cb);
  }
  service::sendAlarmDirect(*s_, source.did(), nullptr);
  EXPECT_FALSE(log.Has("_ALARM_")) << log.All();

  // The server at this address proves key 742 instead of the claimed DID. That ends the send
  // without a log line, unlike the failed dial to silent below, which is logged.
  service::sendAlarmDirect(*s_, claimed, cb);
  EXPECT_FALSE(log.Has("_ALARM_")) << log.All();
  service::sendAlarmDirect(*s_, silent, cb);
  EXPECT_TRUE(log.Has(brova::Sprintf("_ALARM_ direct to %s (127.0.74.3:17939) failed: ",
                                     utils::Short(silent))))
      << log.All();
  service::sendAlarmDirect(*s_, source.did(), cb);
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ALARM_ direct H:5 on %s: the signed alarm sent to our sync source %s (127.0.74.1:17939)",
      service::hex8(blockchain::BlockHash(*intact_)),
      utils::Short(source.did()))))
      << log.All();
  std::vector<std::string> got;
  // The peer reads on its own thread, so the frame may arrive after the send returns; this waits
  // up to about 3 s (300 × 10 ms).
  for (int i = 0; i < 300 && got.empty(); ++i) {
    got = source.frames();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got.size(), 1u);
  brova::Result<service::net::alarmMsg> m = brova::json::Decode<service::net::alarmMsg>(got[0]);
  ASSERT_TRUE(m) << got[0];
  EXPECT_EQ(m->Type, "alarm");
  ASSERT_TRUE(m->CB);
  EXPECT_EQ(m->CB->Header->RelSum, blockchain::BlockHash(*bad_));
  EXPECT_TRUE(impostor.frames().empty());
}

}  // namespace
