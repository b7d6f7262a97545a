// The clock-block header a node builds: the announced block's height and hash, the version,
// and for founders the release sum that the listener vouches for.
#include "blockchain/handle/clock_header.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "../test_chain.h"

namespace blockchain {
namespace {

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ClockHeader, FoundersCarryTheListenersReleaseSum) {
  Block b;
  b.Header->Height = 5;
  b.Header->Timestamp = 1'700'000'000'000'000'000;
  const std::string founder = Founders().front();
  struct Case {
    const char* what;
    bool vouches;
    std::string node;
    common::Hash want;
    // How many times the listener must be asked. The 0 for a non-founder shows that the founder
    // check comes before the callback, not merely that the sum is dropped afterwards.
    int asked;
  };
  const Case cases[] = {
      {"vouches for none, founder", false, founder, common::Hash{}, 1},
      {"vouches, founder", true, founder, Filled(0x5a), 1},
      {"vouches, founder in upper case", true, Upper(founder), Filled(0x5a), 1},
      {"vouches, not a founder", true, std::string(256, '9'), common::Hash{}, 0},
  };
  for (const Case& c : cases) {
    chaintest::TestChain bc;
    int asked = 0;
    bc.events.rel_sum = [&] {
      ++asked;
      return c.vouches ? Filled(0x5a) : common::Hash{};
    };
    const ClockBlockHeader h = NewClockBlockHeader(bc, c.node, "1.2.3.4:17939", b, 77, true);
    EXPECT_EQ(h.RelSum, c.want) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    // The ID goes in as passed: the upper-case founder is recognised, yet its letters are not
    // folded in the header.
    EXPECT_EQ(h.NodeID, c.node);
    EXPECT_EQ(h.Address, "1.2.3.4:17939");
    EXPECT_EQ(h.Version, 194u);
    EXPECT_EQ(h.Height, 5u);
    EXPECT_EQ(h.NewBlockHash, BlockHash(b));
    // The time is the argument 77, not the block's own Timestamp, while height and hash do come
    // from the block.
    EXPECT_EQ(h.Timestamp, 77);
    EXPECT_TRUE(h.IsFull);
    EXPECT_TRUE(h.OrgSigs.empty());
  }
}

}  // namespace
}  // namespace blockchain
