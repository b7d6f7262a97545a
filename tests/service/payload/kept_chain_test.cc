// The kept store through the chain: a real rollback of a service's chain pops its blocks
// into the store highest first; and a child that keeps popped blocks, killed with -9 at
// random points (through snapshots too), restarts with every chunk it had reported kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "service/payload/kept_store.h"
#include "service/service_test_util.h"
#include "service/sync/node_fork_judgement.h"
#include "testing/child_process.h"

namespace {

using blockchain::Attr;
using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Node;
using blockchain::TX;
using blockchain::handletest::DID;

TEST(KeptChain, RollbackKeepsThreeChunksHighestFirst) {
  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<service::Service> s = servicetest::BuildQuiet(keys, true);
  ASSERT_TRUE(s);
  auto fork = std::dynamic_pointer_cast<service::NodeForkJudgement>(s->fork);
  ASSERT_TRUE(fork);
  std::vector<std::pair<Node, Attr>> payers;
  for (int i = 1; i <= 2; ++i) payers.emplace_back(blockchain::handletest::Row(DID(i), 1), Attr::REGISTRATION);
  ASSERT_TRUE(blockchain::Append_Block(
      *s->chain, blockchain::handletest::MakeBlock(*s->Latest(), std::move(payers))));
  const uint32_t base = s->GetLatestBlockHeight();
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::pair<Node, Attr>> rows;
    rows.emplace_back(blockchain::handletest::Row(DID(10 + i), base + 1 + i), Attr::REGISTRATION);
    BlockPtr b = blockchain::handletest::MakeBlock(*s->Latest(), std::move(rows));
    TX tx;
    tx.From = DID(1);
    tx.To = DID(2);
    tx.Balance = 100 + i;
    b->Payload->TXs.push_back(tx);
    ASSERT_TRUE(blockchain::Append_Block(*s->chain, b));
    hashes.push_back(service::hashText(blockchain::BlockHash(b->Head())));
  }
  ASSERT_TRUE(blockchain::RollbackTo(*s->chain, base));
  ASSERT_EQ(s->GetLatestBlockHeight(), base);
  const service::KeptStore::View v = fork->kept().view();
  ASSERT_EQ(v.chunks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const service::keptChunk& c = v.chunks[i];
    EXPECT_EQ(c.FromH, base + 1 + i);
    EXPECT_EQ(c.Hash, hashes[i]);
    // Popped highest first: the highest was numbered first.
    EXPECT_EQ(c.Seq, static_cast<uint64_t>(3 - i));
    ASSERT_TRUE(c.P);
    EXPECT_EQ(c.P->Nodes.size(), 1u);
    EXPECT_EQ(c.P->TXs.size(), 1u);
  }
  // The previous hash of each chunk is the one below it: the store anchors on this chain.
  EXPECT_EQ(v.chunks[1].Prev, hashes[0]);
  EXPECT_EQ(v.chunks[2].Prev, hashes[1]);
}

// Keeps popped blocks args[0] upward in the home it inherited, one line "kept <h>" after each
// notePopped returned, until it is killed.
VIMO_CHILD(kept_popper) {
  brova::TestClock clock;
  service::KeptStore store(clock);
  store.keptLoad();
  uint32_t h = static_cast<uint32_t>(std::stoul(args.at(0)));
  for (;; ++h) {
    auto b = std::make_shared<Block>();
    b->Header->Type = 1;
    b->Header->Height = h;
    b->Header->Timestamp = h;
    b->Payload = std::make_shared<blockchain::Payload>();
    TX tx;
    tx.From = "payer";
    tx.To = brova::Sprintf("to-%d", h);
    b->Payload->TXs.push_back(tx);
    store.notePopped(b);
    std::printf("kept %u\n", h);
    std::fflush(stdout);
  }
}

TEST(KeptChain, KilledChildRestartsWithEveryKeptChunk) {
  blockchain::handletest::TempHome home;
  std::mt19937 rng(std::random_device{}());
  std::set<uint32_t> reported;
  uint32_t next = 1;
  // Kill points: random ones, and some just around a snapshot (the 4096th journal line).
  std::vector<int> points = {4095, 4097};
  for (int i = 0; i < 3; ++i) points.push_back(std::uniform_int_distribution<int>(1, 3000)(rng));
  for (int stop : points) {
    SCOPED_TRACE(brova::Sprintf("killed after %d lines", stop));
    testutil::ChildProcess child("kept_popper", {std::to_string(next)});
    ASSERT_TRUE(child.started());
    for (int i = 0; i < stop; ++i) {
      std::optional<std::string> line = child.ReadLine();
      ASSERT_TRUE(line) << child.Output();
      ASSERT_TRUE(line->starts_with("kept ")) << *line;
      const uint32_t h = static_cast<uint32_t>(std::stoul(line->substr(5)));
      reported.insert(h);
      next = h + 1;
    }
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), -SIGKILL);
    // The child may have kept a few more than it was read: the next one starts above them.
    next += 100;
    brova::TestClock clock;
    service::KeptStore store(clock);
    store.keptLoad();
    std::set<uint32_t> kept;
    for (const service::keptChunk& c : store.view().chunks) {
      EXPECT_TRUE(kept.insert(c.FromH).second) << "twice: " << c.FromH;
    }
    for (uint32_t h : reported) {
      if (!kept.contains(h)) {
        ADD_FAILURE() << "chunk " << h << " was kept and is lost";
        break;
      }
    }
  }
}

}  // namespace
