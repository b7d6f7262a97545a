// Shared by the organizer-message tests: a full server on a real chain in a temporary home
// where the node and eight colleagues with real keys are registered full servers (so they
// stand in the organizer rows once the draws see them; which of them a height's row holds is
// the draw's choice), the tip at height 20 with the node in row 2 of the queue, and the seams
// of other features recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/bls.h"

namespace orgtest {

inline brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

class OrgChain : public ::testing::Test {
 protected:
  static constexpr uint32_t kTip = 20;

  void SetUp() override {
    seams.noteOnline = [this](service::Service&, uint32_t h, const std::string& id, uint32_t tip) {
      rec.Note(brova::Sprintf("online %d %s %d", h, id, tip));
    };
    seams.notePulse = [this](service::Service&, uint32_t h, const std::string& id, brova::Time,
                             size_t rowLen) { rec.Note(brova::Sprintf("pulse %d %s %d", h, id, rowLen)); };
    seams.noteCached = [this](service::Service&, const blockchain::BlockPtr& b, uint32_t tip) {
      rec.Note(brova::Sprintf("cached %d %d", b->Head().Height, tip));
      return true;
    };
    seams.cellOffer = [this](service::Service&, const blockchain::BlockPtr& b, uint32_t) {
      rec.Note(brova::Sprintf("cell %d", b->Head().Height));
    };
    seams.handoverTo = [this](service::Service&, const std::string& id, uint32_t h) {
      rec.Note(brova::Sprintf("handover %s %d", id, h));
    };
    // The test drives the queue's work itself: no rounds of the service's own.
    seams.startRound = [](service::Service&, int64_t) {};
    s = servicetest::Build(keys, true, std::move(seams), &clock);
    ASSERT_TRUE(s);
    self = s->NodeID();
    // Block 1 registers the node and the colleagues, each on an address of its own.
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    std::vector<std::string> dids{self};
    for (int i = 0; i < kColleagues; ++i) {
      colleagues.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      dids.push_back(colleagues.back()->DID());
    }
    for (size_t i = 0; i < dids.size(); ++i) {
      blockchain::Node row = blockchain::handletest::Row(dids[i], 1);
      row.Address = brova::Sprintf("127.0.0.%d:%d", 10 + i, 17939);
      rows.emplace_back(std::move(row), blockchain::Attr::REGISTRATION);
    }
    ASSERT_TRUE(blockchain::Append_Block(*s->chain,
                                         blockchain::handletest::MakeBlock(*s->Latest(), rows)));
    while (s->GetLatestBlockHeight() < kTip) {
      ASSERT_TRUE(blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s)));
    }
    ASSERT_FALSE(blockchain::WQRebuilt(*s->chain));
    // The draws pick among the registered servers, so each height's row holds some of them.
    {
      std::unique_lock lock(s->chain->chainLock);
      s->chain->WorkerQueue[2].push_back(blockchain::WorkerPair{self});
    }
    rec.Clear();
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

  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  servicetest::Recorder rec;
  service::Seams seams;
  std::shared_ptr<service::Service> s;
  std::string self;
  static constexpr int kColleagues = 8;
  std::vector<std::unique_ptr<utils::BlsSign>> colleagues;
};

}  // namespace orgtest
