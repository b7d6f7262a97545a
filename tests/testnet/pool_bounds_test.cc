// A solo genesis server running its own rounds: what it holds per height is cleaned as the
// chain grows, so no pool or table is larger over a round thirty heights in than over a round
// ten heights in.
// ctest-timeout: 900
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "service/net/message_layer.h"
#include "service/service_test_util.h"
#include "testnet/genesis_key.h"

#ifndef VIMO_TEST_NETWORK
#error "the solo server's pool bounds are measured in the test-network tree only"
#endif

namespace {

using service::Service;
using Sizes = std::map<std::string, size_t>;

Sizes Sample(Service& s) {
  Sizes n;
  {
    std::lock_guard lock(s.mu);
    n["finalizedPool"] = s.finalizedPool.size();
    n["committedPool"] = s.committedPool.size();
    size_t payloads = 0;
    for (const auto& [id, list] : s.committedPool) payloads += list.size();
    n["committedPool payloads"] = payloads;
  }
  {
    std::lock_guard lock(s.cbMu);
    n["CBs"] = s.CBs.size();
    n["goodMBs"] = s.goodMBs.size();
  }
  {
    std::lock_guard lock(s.candMu);
    n["candidates"] = s.candidates.size();
    n["candAt"] = s.candAt.size();
  }
  {
    std::lock_guard lock(s.orgs.mu);
    n["commitles"] = s.orgs.m.size();
    n["voided"] = s.orgs.voided.size();
  }
  {
    std::lock_guard lock(s.pendingPK.mu);
    n["pendingPK"] = s.pendingPK.rows.size();
  }
  {
    std::lock_guard lock(s.pendingTX.mu);
    n["pendingTX"] = s.pendingTX.txs.size();
  }
  n["organizerPool"] = s.orgSigs.size();
  n["rivals"] = s.rivals.size();
  n["sigMemo"] = s.sigMemo.size();
  if (s.messages) {
    n["life signals"] = s.messages->life().openSignals();
    n["rx records"] = s.messages->rx().size();
  }
  return n;
}

// The largest size of each table while the tip stands at h.
Sizes Peak(Service& s, uint32_t h) {
  Sizes peak;
  while (s.GetLatestBlockHeight() == h) {
    for (const auto& [name, n] : Sample(s)) peak[name] = std::max(peak[name], n);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return peak;
}

bool AwaitHeight(Service& s, uint32_t h, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (s.GetLatestBlockHeight() < h) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SoloPools, NothingGrowsWithTheHeight) {
  servicetest::Home home;
  servicetest::Keys keys;
  testnet::UseGenesisKey(keys);
  std::shared_ptr<Service> s = servicetest::Build(keys, true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(AwaitHeight(*s, 10, std::chrono::seconds(120)));
  const Sizes early = Peak(*s, 10);
  ASSERT_TRUE(AwaitHeight(*s, 30, std::chrono::seconds(160)));
  const Sizes late = Peak(*s, 30);
  s->Stop();
  for (const auto& [name, n] : late) {
    EXPECT_LE(n, early.at(name)) << name << " grew from height 10 to 30";
  }
}

}  // namespace
