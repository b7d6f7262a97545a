// The clock-block intake on the test network, whose periods are a tenth: the bound of a stamp
// to the network clock is 60 s, and a passive block steps its parent's stamp by the scaled
// height spacing.
#include "service/intake/cb_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bn256/scalar.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/bn256_suite.h"
#include "service/intake/fate_counts.h"
#include "service/registry_rows.h"
#include "service/service_test_util.h"
#include "testing/log_capture.h"
#include "utils/bls.h"
#include "utils/short_form.h"

#ifndef VIMO_TEST_NETWORK
#error "the scaled bounds hold in the test-network tree only"
#endif

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using service::Service;

constexpr int64_t kSec = 1'000'000'000;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

TEST(IntakeTestNet, TheStampBoundAndTheSpacingAreScaled) {
  servicetest::Home home;
  servicetest::Keys keys;
  brova::TestClock clock;
  // The centre has no row: it is no registered full server.
  const std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, true, &clock);
  ASSERT_TRUE(s);
  const utils::BlsSign centre(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0xce27e)));
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {blockchain::Pairs({centre.DID()}), {}, {}};
  }
  // The network clock's reading, from the clock block of a registered full server.
  const std::string reader(256, 'a');
  servicetest::RegisteredFull(*s->chain, reader, "127.0.75.1:17939");
  s->netClock.noteGlobalTimestamp(reader, 1, clock.UnixNano(), 1);
  s->netClock.rollGlobalTimestamp();
  s->netClock.noteRoundMB({});
  ASSERT_TRUE(s->netClock.netBased());
  const int64_t now = s->netClock.cbTimestamp();
  const BlockPtr tip = s->Latest();

  auto offer = [&](int64_t blockStamp, int64_t cbStamp) {
    auto b = std::make_shared<Block>();
    *b->Header = blockchain::PassiveHeader(1, blockStamp, blockchain::BlockHash(*tip), centre.DID());
    auto cb = std::make_shared<ClockBlock>();
    cb->NewBlock = b;
    cb->Header->NodeID = centre.DID();
    cb->Header->Height = 1;
    cb->Header->NewBlockHash = blockchain::BlockHash(*b);
    cb->Header->Timestamp = cbStamp;
    cb->Header->IsFull = true;
    cb->Signature = *centre.Sign(View(*blockchain::BlockHash(*cb)));
    intaketest::TakeFates(s->roundLogs);
    EXPECT_FALSE(service::handleCB(*s, cb, false, "", ""));
    return std::pair(cb, intaketest::TakeFates(s->roundLogs));
  };
  const auto followed = [&](const std::shared_ptr<ClockBlock>& cb) {
    std::lock_guard lock(s->cbMu);
    return std::find(s->CBs.begin(), s->CBs.end(), cb) != s->CBs.end();
  };

  testutil::Capture log(5);
  const int64_t spaced = blockchain::TsAddMs(tip->Head().Timestamp, 6'000);
  // Refused by the network clock: no fate the round line prints, its own line, not followed.
  const auto [ucp, ucpFates] = offer(spaced + 1, now + 61 * kSec);
  EXPECT_EQ(ucpFates, std::vector<std::string>{});
  EXPECT_FALSE(followed(ucp));
  bool lined = false;
  for (const std::string& l : log.At()) {
    lined |= l == "_UCP_ H:1      from " + utils::Short(centre.DID()) + " refused: stamp " +
                      blockchain::TsShow((now + 61 * kSec) / kSec) +
                      " deviates 1m1s from UCP (bound 1m0s)";
  }
  EXPECT_TRUE(lined);
  // 60 s passes; the spacing is 6 s, not 60 s.
  EXPECT_EQ(offer(spaced + 2, now - 60 * kSec).second, std::vector<std::string>{"hdr"});
  EXPECT_EQ(offer(blockchain::TsAddMs(tip->Head().Timestamp, 60'000), now).second,
            std::vector<std::string>{"hdr"});
  const auto [next, nextFates] = offer(spaced, now);
  EXPECT_TRUE(nextFates.empty());
  EXPECT_TRUE(followed(next));
}

}  // namespace
