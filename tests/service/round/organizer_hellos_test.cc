// Organizer hellos on a real chain with real keys: the height window, the row and signature
// checks with their counts, the silent ends for oversized input, the hand-over to the hello's
// signer, the round's line and the own frame.
#include "service/round/organizer_hellos.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brova/base/json.h"
#include "service/organizer_test_util.h"

namespace {

using service::OrganizerHello;

class OrgHellos : public orgtest::OrgChain {
 protected:
  OrganizerHello Hello(const utils::BlsSign& k, uint32_t h) {
    return OrganizerHello{.Height = h, .Signer = k.DID(), .Sig = SignDD(k, h, HCOf(h))};
  }
  void Take(const std::string& data) {
    service::handleDDHello(*s, brova::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  void Take(const OrganizerHello& hello) { Take(brova::json::Encode(hello)); }
  std::string Line(uint32_t h) { return service::helloLine(*s, h); }
};

TEST_F(OrgHellos, OnlyTheTipAndItsNeighboursAreChecked) {
  const utils::BlsSign& a = *colleagues[0];
  for (uint32_t h : {kTip - 2, kTip - 1, kTip, kTip + 1, kTip + 2}) {
    HoldHandover(h);
    const bool checked = h + 1 >= kTip && h <= kTip + 1;
    const std::vector<const utils::BlsSign*> row = In(h);
    const bool in = std::ranges::find(row, &a) != row.end();
    Take(Hello(a, h));
    // A hello taken notes its signer online and hands the organizer's residue over to it.
    EXPECT_EQ(Online(h), checked && in ? std::set<std::string>{a.DID()} : std::set<std::string>{}) << h;
    EXPECT_EQ(HandedTo(), checked && in ? std::set<std::string>{a.DID()} : std::set<std::string>{}) << h;
    if (checked) {
      EXPECT_EQ(Line(kTip), brova::Sprintf("_HELLO_ H:20 taken %d refused: height 0, not in WQ[2] %d",
                                           in ? 1 : 0, in ? 0 : 1));
    } else {
      EXPECT_EQ(Line(kTip), "_HELLO_ H:20 taken 0 refused: height 1, not in WQ[2] 0");
    }
  }
  EXPECT_EQ(Line(kTip + 1), "_HELLO_ H:21 taken 0 refused: height 0, not in WQ[2] 0");
}

TEST_F(OrgHellos, TheCountsAddUpUntilTheLine) {
  for (uint32_t h : {kTip - 1, kTip, kTip + 1}) {
    for (const utils::BlsSign* k : In(h)) Take(Hello(*k, h));
  }
  Take(Hello(*colleagues[0], kTip + 2));
  Take(Hello(*colleagues[0], kTip - 2));
  const size_t taken = In(kTip - 1).size() + In(kTip).size() + In(kTip + 1).size();
  EXPECT_EQ(Line(kTip), brova::Sprintf("_HELLO_ H:20 taken %d refused: height 2, not in WQ[2] 0", taken));
  EXPECT_EQ(Line(kTip), "_HELLO_ H:20 taken 0 refused: height 0, not in WQ[2] 0");
}

TEST_F(OrgHellos, RefusedAndIgnoredHellos) {
  const utils::BlsSign outsider(utils::NewBlsKeyPair());
  const utils::BlsSign& a = One(kTip);
  OrganizerHello forged = Hello(a, kTip);
  forged.Sig = Hello(outsider, kTip).Sig;
  OrganizerHello other = Hello(a, kTip);
  other.Sig = SignDD(a, kTip, common::Hash{});
  OrganizerHello longSigner = Hello(a, kTip);
  longSigner.Signer += "0";  // 257 bytes: still reads as A's DID, but is not looked at
  OrganizerHello noSigner = Hello(a, kTip);
  noSigner.Signer.clear();
  // A valid hello padded to exactly 1,024 and 1,025 bytes.
  const std::string valid = brova::json::Encode(Hello(a, kTip));
  const auto padded = [&](size_t n) { return std::string(n - valid.size(), ' ') + valid; };

  struct Case {
    const char* what;
    std::string data;
    std::string line;
  } cases[] = {
      {"not in the row", brova::json::Encode(Hello(outsider, kTip)),
       "taken 0 refused: height 0, not in WQ[2] 1"},
      {"another's signature", brova::json::Encode(forged), "taken 0 refused: height 0, not in WQ[2] 0"},
      {"another digest", brova::json::Encode(other), "taken 0 refused: height 0, not in WQ[2] 0"},
      {"257-byte signer", brova::json::Encode(longSigner), "taken 0 refused: height 0, not in WQ[2] 0"},
      {"no signer", brova::json::Encode(noSigner), "taken 0 refused: height 0, not in WQ[2] 0"},
      {"not JSON", "{\"height\":", "taken 0 refused: height 0, not in WQ[2] 0"},
      {"1,025 bytes", padded(1025), "taken 0 refused: height 0, not in WQ[2] 0"},
      {"1,024 bytes", padded(1024), "taken 1 refused: height 0, not in WQ[2] 0"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    HoldHandover(kTip);
    ForgetOnline();
    Take(one.data);
    const bool taken = one.line.starts_with("taken 1");
    EXPECT_EQ(Line(kTip), "_HELLO_ H:20 " + one.line);
    EXPECT_EQ(Online(kTip).size(), taken ? 1u : 0u);
    EXPECT_EQ(HandedTo(), taken ? std::set<std::string>{a.DID()} : std::set<std::string>{});
  }
}

TEST_F(OrgHellos, TheOwnFrameIsAHelloTheCommittersTake) {
  std::optional<service::OrgFrame> f = service::organizerHelloFrame(*s, s->Latest());
  ASSERT_TRUE(f);
  EXPECT_EQ(Online(kTip), std::set<std::string>{self});
  EXPECT_TRUE(HandedTo().empty());
  auto env = service::net::decodeEnvelope(f->raw);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "DDHELLO");
  EXPECT_EQ(env->Height, kTip);
  EXPECT_EQ(env->Data.text(), brova::json::Encode(Hello(*s->sign, kTip)));
  Take(std::string(env->Data.text()));
  // A committer takes it when the chain's row of the height holds the node (row 2 of the
  // queue is set by the fixture, the row is the draw's).
  EXPECT_EQ(Line(kTip), SelfIn(kTip) ? "_HELLO_ H:20 taken 1 refused: height 0, not in WQ[2] 0"
                                     : "_HELLO_ H:20 taken 0 refused: height 0, not in WQ[2] 1");
  // Its own hello hands nothing to itself.
  EXPECT_TRUE(HandedTo().empty());
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue[2] = blockchain::Pairs({colleagues[0]->DID()});
  }
  EXPECT_FALSE(service::organizerHelloFrame(*s, s->Latest()));
}

}  // namespace
