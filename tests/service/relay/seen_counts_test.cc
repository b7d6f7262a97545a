// The signed-message counters: the per-height families with their bound and their once-only
// lines, and the SIGNED handler's outcome line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "service/relay/seen_counts.h"

namespace {

using service::SeenCount;

// A payload hash whose first four bytes are k (the payload key) and whose fifth is `rest`.
common::Hash Payload(uint8_t k, uint8_t rest = 0) {
  common::Hash h{};
  h[0] = k;
  h[1] = 0xab;
  h[4] = rest;
  return h;
}

std::string Line(SeenCount& c, uint32_t h) { return c.log("_SIGNEDN_", "signers", h, "0,2"); }

TEST(SeenCounts, ALineCountsDistinctPayloadsAndSendersOfOneHeight) {
  SeenCount c;
  // Two hashes that share their first four bytes count as one payload.
  c.note(5, "s1", true, Payload(1, 0));
  c.note(5, "s1", false, Payload(1, 9));
  c.note(5, "s2", false, Payload(2));
  c.note(6, "s3", true, Payload(3));
  EXPECT_EQ(Line(c, 5),
            "_SIGNEDN_ H:5 rows=0,2 opened 3 (payloads 2, signers 2) | taken 1 (payloads 1)");
  EXPECT_EQ(c.log("_ORGANIZEDN_", "organizers", 6, ""),
            "_ORGANIZEDN_ H:6 rows= opened 1 (payloads 1, organizers 1) | taken 1 (payloads 1)");

  // A message not taken counts as opened only.
  c.note(7, "s4", false, Payload(4));
  EXPECT_EQ(Line(c, 7),
            "_SIGNEDN_ H:7 rows=0,2 opened 1 (payloads 1, signers 1) | taken 0 (payloads 0)");
}

TEST(SeenCounts, OnlySeventeenHeightsAreHeld) {
  SeenCount c;
  for (uint32_t h = 1; h <= 20; ++h) c.note(h, "s", true, Payload(1));
  for (uint32_t h = 1; h <= 20; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(Line(c, h).find("opened 0") != std::string::npos, h > 17);
  }
  // Logging freed the slots: new heights count again.
  c.note(30, "s", true, Payload(1));
  EXPECT_NE(Line(c, 30).find("opened 1 "), std::string::npos);
}

TEST(SeenCounts, EachHeightIsWrittenOnceAndNeverAnOlderOne) {
  SeenCount c;
  c.note(3, "s", true, Payload(1));
  c.note(9, "s", true, Payload(1));
  // No counts at 4: the empty line, and height 3 goes with it.
  EXPECT_EQ(Line(c, 4), "_SIGNEDN_ H:4 rows=0,2 opened 0");
  EXPECT_EQ(Line(c, 4), "");  // twice
  EXPECT_EQ(Line(c, 3), "");  // older
  // Height 0 is always carried out and starts the order afresh.
  EXPECT_EQ(Line(c, 0), "_SIGNEDN_ H:0 rows=0,2 opened 0");
  EXPECT_EQ(Line(c, 3), "_SIGNEDN_ H:3 rows=0,2 opened 0");
  EXPECT_NE(Line(c, 9).find("opened 1 "), std::string::npos);
  EXPECT_EQ(Line(c, 7), "");
}

TEST(SeenCounts, TheLogLineIsWritten) {
  blockchain::handletest::LogLines log;
  SeenCount c;
  c.note(2, "s", true, Payload(1));
  Line(c, 2);
  Line(c, 2);
  EXPECT_EQ(log.With("_SIGNEDN_ H:2").size(), 1u);
}

TEST(SeenCounts, SignedOutcomesRestartAfterEachLine) {
  service::SignedInStats st;
  for (const char* why : {"stored", "stored", "light", "parent", "row", "verify", "verify"}) {
    st.add(why);
  }
  EXPECT_EQ(st.line(8), "_SIGNEDIN_ H:8 stored 2 dropped: light 1, parent 1, row 1, verify 2");
  EXPECT_EQ(st.line(8), "_SIGNEDIN_ H:8 stored 0 dropped: light 0, parent 0, row 0, verify 0");
}

}  // namespace
