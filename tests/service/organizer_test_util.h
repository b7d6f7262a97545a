// Shared by the organizer-message tests: a full server on a real chain in a temporary home
// where the node and eight colleagues with real keys are registered full servers (so they
// stand in the organizer rows once the draws see them; which of them a height's row holds is
// the draw's choice), the tip at height 20 with the node in row 2 of the queue, and what the
// hand-over was asked, recorded. The helpers that register full servers and find the drawn
// ones serve the other round tests too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/round/cell_broadcast.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"
#include "utils/bls.h"

namespace orgtest {

inline brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// Block 1 registers each DID as a full server on an address of its own (127.0.0.<10 + i>),
// then passive blocks lead up to `tip`: the draws from height 1 on pick among them.
inline void RegisterFull(service::Service& s, const std::vector<std::string>& dids, uint32_t tip) {
  std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
  for (size_t i = 0; i < dids.size(); ++i) {
    blockchain::Node row = blockchain::handletest::Row(dids[i], 1);
    row.Address = brova::Sprintf("127.0.0.%d:%d", 10 + i, 17939);
    rows.emplace_back(std::move(row), blockchain::Attr::REGISTRATION);
  }
  ASSERT_TRUE(blockchain::Append_Block(*s.chain, blockchain::handletest::MakeBlock(*s.Latest(), rows)));
  while (s.GetLatestBlockHeight() < tip) {
    ASSERT_TRUE(blockchain::Append_Block(*s.chain, servicetest::NextBlock(s)));
  }
}

// Whether the committer row of `label` (OrganizerRow) holds the DID.
inline bool RowHolds(service::Service& s, uint32_t label, const std::string& did) {
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s.chain, label);
  return std::ranges::find(row, did) != row.end();
}

// Appends passive blocks until `holds` is true (the draws of each new height are another
// choice among the registered servers); false when it never is within 60 heights.
inline bool GrowUntil(service::Service& s, const std::function<bool()>& holds) {
  for (int i = 0; i < 60; ++i) {
    if (holds()) return true;
    if (!blockchain::Append_Block(*s.chain, servicetest::NextBlock(s))) return false;
  }
  return holds();
}

// The keys of `keys` that the committer row of `label` (OrganizerRow) holds, in their order.
inline std::vector<const utils::BlsSign*> InRow(service::Service& s, uint32_t label,
                                                const std::vector<const utils::BlsSign*>& keys) {
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s.chain, label);
  std::vector<const utils::BlsSign*> out;
  for (const utils::BlsSign* k : keys) {
    if (std::ranges::find(row, k->DID()) != row.end()) out.push_back(k);
  }
  return out;
}

class OrgChain : public ::testing::Test {
 protected:
  static constexpr uint32_t kTip = 20;

  void SetUp() override {
    // The test drives the queue's work itself: no rounds of the service's own.
    service::Service::Options o = servicetest::Options(keys, true, &clock);
    o.rounds = false;
    o.fork = Fork();
    s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    self = s->NodeID();
    // Block 1 registers the node and the colleagues, each on an address of its own.
    std::vector<std::string> dids{self};
    for (int i = 0; i < kColleagues; ++i) {
      colleagues.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      dids.push_back(colleagues.back()->DID());
    }
    RegisterFull(*s, dids, kTip);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(blockchain::WQRebuilt(*s->chain));
    // The draws pick among the registered servers, so each height's row holds some of them.
    {
      std::unique_lock lock(s->chain->chainLock);
      s->chain->WorkerQueue[2].push_back(blockchain::WorkerPair{self});
    }
    // A graduation's list (empty) held at the tip, so that a hand-over to anyone shows.
    HoldHandover(kTip);
    // The appended blocks' cleaning prunes the pools: done before the test fills them.
    s->awaitBlockJobs();
  }

  // Holds an empty hand-over list made at h, nobody served yet.
  void HoldHandover(uint32_t h) {
    s->handover.hold(h, std::make_shared<const std::vector<service::HandoverMsg>>());
  }
  // The nodes (colleagues and this node) the held list was handed to.
  std::set<std::string> HandedTo() const {
    std::set<std::string> out;
    if (s->handover.served(self)) out.insert(self);
    for (const auto& k : colleagues) {
      if (s->handover.served(k->DID())) out.insert(k->DID());
    }
    return out;
  }

  // The fork judgement the service is given (none: the service's own); by default one that
  // judges splits by beauty alone, as these tests' chains assume.
  virtual std::shared_ptr<service::ForkJudgement> Fork() {
    return std::make_shared<service::NoForkJudgement>();
  }

  // The colleagues in the row that attends h (the organizer row of h + 2), in their order.
  std::vector<const utils::BlsSign*> In(uint32_t h) {
    const blockchain::DIDList row = *blockchain::OrganizerRow(*s->chain, h + 2);
    std::vector<const utils::BlsSign*> out;
    for (const auto& k : colleagues) {
      if (std::ranges::find(row, k->DID()) != row.end()) out.push_back(k.get());
    }
    return out;
  }
  // The first colleague in the row of h; the test fails without one.
  const utils::BlsSign& One(uint32_t h) {
    const std::vector<const utils::BlsSign*> in = In(h);
    EXPECT_FALSE(in.empty()) << "no colleague attends " << h;
    return in.empty() ? *colleagues[0] : *in[0];
  }
  bool SelfIn(uint32_t h) {
    const blockchain::DIDList row = *blockchain::OrganizerRow(*s->chain, h + 2);
    return std::ranges::find(row, self) != row.end();
  }
  // The chain's challenge of h.
  common::Hash HCOf(uint32_t h) { return *blockchain::HCAt(*s->chain, h); }
  size_t RowLen(uint32_t h) { return blockchain::OrganizerRow(*s->chain, h + 2)->size(); }
  static brova::Bytes SignDD(const utils::BlsSign& k, uint32_t h, const common::Hash& hc) {
    return *k.Sign(View(blockchain::DDMessage(h, hc)));
  }

  // The nodes noted online at h.
  std::set<std::string> Online(uint32_t h) const { return s->onliners.at(h); }
  // Empties the onliners: a note far above every height ages them all out.
  void ForgetOnline() { s->onliners.note(kFar, "", kFar); }
  // The arrival pulse of the organizer signatures, closed: the head of its "_PULSE_" line
  // ("_PULSE_ H:<h> dd <arrivals>/<row>"), when it holds an arrival.
  std::vector<std::string> Pulse() {
    servicetest::LogLines log;
    s->pulses.sig.close();
    std::vector<std::string> out;
    for (const std::string& line : log.With("_PULSE_")) {
      out.push_back(line.substr(0, std::min(line.find(':', line.find(" dd ")), line.find(" median"))));
    }
    return out;
  }
  static std::string PulseOf(uint32_t h, size_t arrivals, size_t row) {
    return brova::Sprintf("_PULSE_ H:%d dd %d/%d", h, arrivals, row);
  }
  // The blocks in the rival cache, and the carried blocks offered to the cell.
  size_t Cached() const { return s->rivals.size(); }
  int64_t Offered() const { return s->cells.stats.Get(service::CellStats::kOffered); }

  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  std::shared_ptr<service::Service> s;
  std::string self;
  static constexpr int kColleagues = 8;
  static constexpr uint32_t kFar = 1'000'000;
  std::vector<std::unique_ptr<utils::BlsSign>> colleagues;
};

}  // namespace orgtest
