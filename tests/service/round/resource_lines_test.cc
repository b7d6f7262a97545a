// The traffic counts by message type and the resource and memory lines made from them, on a
// service of its own whose clock the test drives; datagrams over loopback.
#include "service/round/resource_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "service/net/net_test_util.h"
#include "service/net/traffic.h"
#include "service/net/udp_manager.h"
#include "service/service_test_util.h"

namespace {

using service::net::msgType;
using service::net::Traffic;
using std::chrono::milliseconds;

// The view borrows the characters of `s`, so the string behind it must outlive the call that reads
// the view.
brova::ByteView View(std::string_view s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Whatever yields no type, including a tag whose closing quote lies past byte 63, falls back to
// "sync".
TEST(Traffic, TheTypeIsTheTagsTextWithinTheFirst64Bytes) {
  struct Case {
    const char* name;
    std::string message;
    std::string type;
  };
  // With the two bytes of "{ " in front, the tag starts at byte 56 here. Its eight bytes up to the
  // value's opening quote fill bytes 56 to 63, so the value lies wholly outside the window.
  const std::string pad56(56 - 2, ' ');
  // Here the tag starts at byte 53, "ab" sits at 61 and 62 and the closing quote at 63, the last
  // byte that counts.
  const std::string pad53(53 - 2, ' ');
  const std::vector<Case> cases = {
      {"a transaction", R"({"type":"TX","data":{}})", "TX"},
      {"a tag at byte 53 whose quote closes at byte 63", "{ " + pad53 + R"("type":"ab")", "ab"},
      {"a tag at byte 56", "{ " + pad56 + R"("type":"ab"})", "sync"},
      {"an empty type", R"({"type":"","data":{}})", "sync"},
      {"no tag", R"({"getblocks":1})", "sync"},
      {"no closing quote", R"({"type":"TX)", "sync"},
      {"nothing", "", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(msgType(View(c.message)), c.type);
  }
}

TEST(Traffic, WireBytesAndTheBoundOnTypeNames) {
  Traffic t;
  const std::string tx = R"({"type":"TX","data":")" + std::string(977, 'x') + "\"}";
  ASSERT_EQ(tx.size(), 1000u);
  // Three chunks of at most 492 bytes, each with its 16-byte header.
  t.noteUDPIn(View(tx), true);
  // The flag adds the chunk headers: 1000 + 3 * 16 = 1048 with it, the bare 1000 without.
  t.noteUDPIn(View(tx), false);
  t.noteNet(true, View(tx), 1004);
  service::net::TrafficMaps m = t.take();
  EXPECT_EQ(m.in, (service::net::TrafficMap{{"TX", 1048 + 1000}}));
  EXPECT_EQ(m.out, (service::net::TrafficMap{{"TX", 1004}}));
  // The take above emptied the counts, so the loop below starts from none.
  EXPECT_TRUE(t.take().in.empty());

  // 64 names get an entry of their own. T64 is the 65th, so both of its notes go to "other", 10 +
  // 1 = 11, which makes 65 entries in all.
  for (int i = 0; i < 65; ++i) {
    const std::string msg = R"({"type":"T)" + std::to_string(i) + R"("})";
    t.noteNet(false, View(msg), 10);
    t.noteNet(false, View(msg), 1);
  }
  m = t.take();
  EXPECT_EQ(m.in.size(), 65u);
  EXPECT_EQ(m.in.count("T63"), 1u);
  EXPECT_EQ(m.in.count("T64"), 0u);
  EXPECT_EQ(m.in["other"], 11);
}

TEST(Traffic, BreakDownsRoundHalfUpMostBytesFirst) {
  service::net::TrafficMap m{{"a", 511}, {"b", 512}, {"c", 5000}};
  // 511 / 1024 rounds to 0, 512 / 1024 to 1 and 5000 / 1024 to 5. The total stays in unrounded
  // bytes.
  const auto [text, total] = service::perType(m);
  EXPECT_EQ(text, " c 5 b 1 a 0");
  EXPECT_EQ(total, 6023);
  EXPECT_EQ(service::perType({}).first, "");
}

TEST(ResourceLines, RssIsTheResidentPagesOfStatm) {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  ASSERT_TRUE(statm >> size >> resident);
  const int64_t want = (resident * ::sysconf(_SC_PAGESIZE)) >> 20;
  // The two readings are taken at different moments, so a small difference is allowed.
  EXPECT_LE(std::abs(service::rssMB() - want), 2);
}

class ResourceLog : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, /*full=*/true, &clock_);
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }
  // Credits `bytes` as incoming traffic of the type, whatever the length of the short message that
  // names it.
  void Count(std::string_view type, int64_t bytes) {
    const std::string msg = R"({"type":")" + std::string(type) + R"("})";
    s_->traffic->noteNet(false, View(msg), uint64_t(bytes));
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  servicetest::LogLines log_;
  // Declared last, so this reference is dropped before the clock, keys and home that the service
  // was built with.
  std::shared_ptr<service::Service> s_;
};

TEST_F(ResourceLog, TheFirstCallSetsTheBaseAndACallWithinASecondWaits) {
  Count("EARLY", 4096);
  // This call empties the counts without a line, so EARLY never shows up in a later one.
  service::logRes(*s_, 7);
  EXPECT_FALSE(log_.Has("_RES_")) << log_.All();
  EXPECT_TRUE(s_->traffic->peek().in.empty());

  clock_.Advance(milliseconds(500));
  Count("ZZ", 511);
  Count("YY", 2 * 1024 + 512);
  service::logRes(*s_, 8);
  EXPECT_FALSE(log_.Has("_RES_")) << log_.All();
  // A call that comes too early leaves the counts in place for the next line.
  EXPECT_EQ(s_->traffic->peek().in.size(), 2u);

  // 1.5 s since the base: 3,071 bytes in.
  clock_.Advance(milliseconds(1000));
  service::logRes(*s_, 9);
  const std::vector<std::string> lines = log_.With("_RES_ H:9 cpu ");
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  // 3071 bytes over 1.5 s is just under 2 KB/s and shows as 1, as the span shows as 1s. The types
  // round half up instead: YY's 2560 bytes give 3, ZZ's 511 give 0.
  EXPECT_NE(lines[0].find("| out 0KB/s in 1KB/s 1s | out | in YY 3 ZZ 0"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("EARLY"), std::string::npos) << lines[0];
  EXPECT_TRUE(s_->traffic->peek().in.empty());
}

TEST_F(ResourceLog, TheMemoryLineCountsTheTables) {
  {
    std::lock_guard lock(s_->pendingPK.mu);
    s_->pendingPK.rows.resize(3);
  }
  {
    std::lock_guard lock(s_->seenCBn.mu);
    s_->seenCBn.m = {{"a", 1}, {"b", 2}};
  }
  service::logMem(*s_, 12);
  const std::vector<std::string> lines = log_.With("_MEM_ H:12 go ");
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_NE(lines[0].find(" seenCB 2 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" pk 3 chunks 0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" sess 0/0"), std::string::npos) << lines[0];
}

// A chunked datagram over loopback counts its chunk headers going out and coming in.
TEST_F(ResourceLog, AChunkedDatagramCountsItsHeadersBothWays) {
  const std::string msg = R"({"type":"ZZCHUNK","data":")" + std::string(972, 'x') + "\"}";
  ASSERT_EQ(msg.size(), 1000u);
  // The service sends to its own port, so one set of counts sees both directions.
  const std::string to = "127.0.0.1:" + std::to_string(s_->udpManager->localEndpoint().port());
  ASSERT_FALSE(s_->udpManager->SendDirect(to, View(msg)));
  // The datagram arrives on its own time; peeking leaves the counts in place, so polling does not
  // use them up.
  ASSERT_TRUE(nettest::Eventually([&] { return s_->traffic->peek().in.count("ZZCHUNK") > 0; }));
  const service::net::TrafficMaps m = s_->traffic->peek();
  // 1000 bytes travel as chunks of 492, 492 and 16, each with a 16-byte header: 1048.
  EXPECT_EQ(m.in.at("ZZCHUNK"), 1048);
  EXPECT_EQ(m.out.at("ZZCHUNK"), 1048);
}

}  // namespace
