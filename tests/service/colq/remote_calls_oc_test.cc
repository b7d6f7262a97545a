// A client's remote calls at real connectors: full servers in other processes, each on the
// session port 28633 of its own loopback address, their chains seeded with the same blocks
// (two of them one block further), and a client-mode service holding column sessions to all
// five with its tip set to the block the others stand at. The chain's own named call gets
// the row three of them agree on; a stopped connector is muted; once fewer than three stand
// at the client's tip the call is behind. A signed payload is checked at the connectors, not
// by the client.
// ctest-timeout: 300
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/handle/registries.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "blockchain/store/tip.h"
#include "service/colq/remote_calls.h"
#include "service/net/consensus_records.h"
#include "service/net/session.h"
#include "service/payload/packing.h"
#include "service/peers/sessions.h"
#include "service/round/verification.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "utils/short_form.h"

namespace {

using blockchain::handletest::DID;
using blockchain::handletest::Row;
using namespace std::chrono_literals;

const std::string kRowID = DID(5101);

// The first block on the genesis block: one registration. The same in every process.
blockchain::BlockPtr FirstBlock(const blockchain::Block& genesis) {
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  rows.emplace_back(Row(kRowID, 1), blockchain::Attr::REGISTRATION);
  return blockchain::handletest::MakeBlock(genesis, std::move(rows));
}

// A full server on args[0] whose chain holds the first block, and with args[1] "ahead" one
// passive block more; prints "DID" and "READY".
VIMO_CHILD(call_oc) {
  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options o;
  o.identity = keys.identity;
  o.full = true;
  o.udpPort = "0";
  o.sessionHost = args.at(0);
  o.rounds = false;
  auto s = service::Service::Create(std::move(o));
  if (!s) return 2;
  if ((*s)->tcp.addresses().empty()) return 5;
  if (!blockchain::Append_Block(*(*s)->chain, FirstBlock(*(*s)->Latest()))) return 3;
  if (args.at(1) == "ahead" &&
      !blockchain::Append_Block(*(*s)->chain, blockchain::handletest::Passive(*(*s)->Latest()))) {
    return 4;
  }
  brova::Result<blockchain::WQAtOut> wq = blockchain::wqAtLocal(*(*s)->chain, (*s)->tipH());
  if (!wq) return 6;
  std::printf("DID %s\nWQ %s\nREADY\n", (*s)->NodeID().c_str(),
              brova::json::Encode(*wq).c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(RemoteCallsAtConnectors, ThreeAtTheClientsTipAgreeAndAStoppedOneIsMuted) {
  servicetest::LogLines log;
  std::vector<std::unique_ptr<testutil::ChildProcess>> ocs;
  std::vector<std::string> dids, addrs, wqs;
  for (int i = 0; i < 5; ++i) {
    const std::string host = "127.0.50." + std::to_string(2 + i);
    ocs.push_back(std::make_unique<testutil::ChildProcess>(
        "call_oc", std::vector<std::string>{host, i >= 3 ? "ahead" : "at"}));
    ASSERT_TRUE(ocs.back()->ReadUntil("DID ", 60s)) << ocs.back()->Output();
    dids.push_back(*ocs.back()->ReadLine(5s));
    ASSERT_TRUE(ocs.back()->ReadUntil("WQ ", 60s)) << ocs.back()->Output();
    wqs.push_back(*ocs.back()->ReadLine(5s));
    ASSERT_TRUE(ocs.back()->ReadUntil("READY", 60s)) << ocs.back()->Output();
    addrs.push_back(host + ":28633");
  }

  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options o = servicetest::Options(keys, /*full=*/false);
  o.rounds = false;
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(blockchain::NoDB.load());
  for (const std::string& a : addrs) {
    auto sess = service::net::Dial(s->NodeID(), a, 5s, "", service::sessionKeys(*s));
    ASSERT_TRUE(sess) << sess.error().Message();
    std::lock_guard lock(s->colSessMu);
    s->colSess[(*sess)->RemoteID] = *sess;
  }
  blockchain::UpdateLatest(*s->chain, FirstBlock(*s->Latest()));
  ASSERT_EQ(s->tipH(), 1u);

  // The chain's named call: three at the tip give the row.
  brova::Bytes row;
  ASSERT_FALSE(blockchain::callInto(*s->chain, "GetPKById", kRowID, &row));
  std::shared_ptr<blockchain::Node> node = blockchain::NodeFromBytes(row);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ID, kRowID);
  EXPECT_FALSE(log.Has("_OC_ none")) << log.All();

  // The worker queue at the client's tip is the one the connectors at that tip hold.
  brova::Result<blockchain::WQAtOut> wq = blockchain::WQAt(*s->chain, 1);
  ASSERT_TRUE(wq) << wq.error().Message();
  EXPECT_EQ(brova::json::Encode(*wq), wqs[0]);
  ASSERT_FALSE(blockchain::WQRebuilt(*s->chain));
  {
    std::shared_lock lock(s->chain->chainLock);
    ASSERT_EQ(s->chain->WorkerQueue.size(), 3u);
    EXPECT_FALSE(s->chain->WorkerQueue[0].empty());
  }

  // A client that organizes packs at its connectors, which agree.
  log.Clear();
  (void)service::packOrganize(*s, s->Latest());
  EXPECT_FALSE(log.Has("packOrganize: PackCore at the OCs")) << log.All();

  // A signed payload is the connectors' to check; the client's own memo stays empty.
  service::FinalizedPayload fp;
  fp.Payload = std::make_shared<blockchain::Payload>();
  fp.Payload->Height = 1;
  fp.FinalizerNodeID = DID(5102);
  const size_t memo = s->sigMemo.size();
  const brova::Error verdict = service::verifyFinalized(*s, fp);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict.Message().find("not built"), std::string::npos) << verdict.Message();
  EXPECT_EQ(s->sigMemo.size(), memo);

  // One of the three at the tip stops: it is muted, and two at the tip are too few.
  ocs[0]->Kill();
  ocs[0]->Wait();
  brova::Bytes again;
  const brova::Error behind = blockchain::callInto(*s->chain, "GetPKById", kRowID, &again);
  EXPECT_TRUE(behind.Is(service::errBehindOCs())) << behind.Message();
  EXPECT_TRUE(log.Has("_OC_ " + utils::Short(dids[0]) +
                      " removed from servicing this client: dial: "))
      << log.All();
  EXPECT_TRUE(service::colqMuted(*s, dids[0]));
  EXPECT_TRUE(log.Has("holds this client's tip H_1 (0 behind): GetPKById not taken")) << log.All();
  s->Stop();
}

}  // namespace
