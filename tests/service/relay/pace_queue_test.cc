// Send pacing on a real service moved by a test clock: a queue whose sends are recorded (the
// gap per key, replacement of ranked sends, the signature rule of held ones, the relay window,
// retirement and the counter line), the service's own queue sending by unicast to UDP sinks,
// and on the wire (tcpdump in a network namespace of its own) at most one datagram per gap
// for each destination, type and height.
#include "service/relay/pace_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/base/timing.h"
#include "service/relay/lap_relay.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/relay/relay_layer.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testing/temp_dir.h"

namespace {

using service::PaceKey;
using service::PaceQueue;
using service::Service;
using std::chrono::milliseconds;

const brova::Duration kGap = service::timing::Of(service::timing::kGossipGap);

// The sends a queue made, in order.
class Sent {
 public:
  PaceQueue::SendFn fn() {
    return [this](const std::string& dst, brova::ByteView raw, const service::UDPMessage&) {
      std::lock_guard lock(mu_);
      got_.push_back(dst + " " + std::string(raw.begin(), raw.end()));
      cv_.notify_all();
    };
  }
  // Waits (real time, bounded) until n sends were made; then gives them all.
  std::vector<std::string> await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  // What was sent after giving the timers a moment of real time.
  std::vector<std::string> settled() {
    std::this_thread::sleep_for(milliseconds(60));
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;  // guarded by mu_
};

class PaceQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = servicetest::BuildQuiet(keys_, true, &clock_);
    ASSERT_TRUE(s_);
    s_->t2StartNs = clock_.UnixNano();
    // The service's relay window and executor, the test's sends.
    q_.emplace(s_->tasks.executor(), clock_, sent_.fn(),
               [this](std::string_view type) { return service::lapSendOpen(*s_, type); });
  }

  void Put(const PaceKey& k, std::string_view body, int64_t n = 0) {
    service::UDPMessage m;
    m.Type = k.ranked ? k.typ : "CLOCKBLOCK";
    m.Height = k.h;
    q_->put(k, n, brova::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()), m);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  std::shared_ptr<Service> s_;
  Sent sent_;
  std::optional<PaceQueue> q_;
};

TEST_F(PaceQueueTest, OneSendPerGapAndTheNewestRankedLeaves) {
  const PaceKey k{true, "SIGNED", "d1", 5};
  EXPECT_EQ(q_->line(), "_PACE_ sent 0, replaced 0, abandoned 0, waiting 0");
  Put(k, "a");
  EXPECT_EQ(sent_.await(1), std::vector<std::string>{"d1 a"});
  clock_.Advance(kGap * 3 / 10);
  Put(k, "b");
  Put(k, "c");
  // Another destination, type or height is a key of its own and leaves at once.
  Put({true, "SIGNED", "d2", 5}, "x");
  Put({true, "ORGANIZED", "d1", 5}, "y");
  Put({true, "SIGNED", "d1", 6}, "z");
  EXPECT_EQ(sent_.await(4).size(), 4u);
  EXPECT_EQ(sent_.settled().size(), 4u) << "b waits for the gap";
  EXPECT_EQ(q_->line(), "_PACE_ sent 4, replaced 1, abandoned 0, waiting 1");
  clock_.Advance(kGap * 7 / 10 - milliseconds(1));
  EXPECT_EQ(sent_.settled().size(), 4u);
  clock_.Advance(milliseconds(1));
  const std::vector<std::string> got = sent_.await(5);
  EXPECT_EQ(got.back(), "d1 c");
  EXPECT_EQ(sent_.settled().size(), 5u);
  EXPECT_EQ(q_->line(), "_PACE_ sent 1, replaced 0, abandoned 0, waiting 0");
}

TEST_F(PaceQueueTest, AHeldSendIsReplacedOnlyByMoreSignatures) {
  const PaceKey k{false, "blockhash", "d1", 7};
  Put(k, "first", 1);
  sent_.await(1);
  struct Offer {
    std::string body;
    int64_t n;
  };
  for (const Offer& o : std::vector<Offer>{{"three", 3}, {"three again", 3}, {"two", 2},
                                           {"four", 4}, {"four again", 4}}) {
    Put(k, o.body, o.n);
  }
  clock_.Advance(kGap);
  EXPECT_EQ(sent_.await(2).back(), "d1 four");
  EXPECT_EQ(sent_.settled().size(), 2u);
  EXPECT_EQ(q_->line(), "_PACE_ sent 2, replaced 0, abandoned 0, waiting 0");
}

TEST_F(PaceQueueTest, ARankedSendWhoseWindowClosedIsAbandoned) {
  struct Case {
    std::string type;
    brova::Duration sinceTime2;
    bool leaves;
  };
  const auto s = [](double x) {
    return std::chrono::duration_cast<brova::Duration>(std::chrono::duration<double>(x)) /
           service::timing::Divisor();
  };
  const std::vector<Case> cases = {
      {"SIGNED", s(19.9), true},     {"SIGNED", s(20), false},
      {"ORGANIZED", s(31.9), true},  {"ORGANIZED", s(32), false},
  };
  uint32_t h = 10;
  size_t left = 0;
  for (const Case& c : cases) {
    s_->t2StartNs = clock_.UnixNano() - c.sinceTime2.count();
    Put({true, c.type, "d1", ++h}, c.type);
    left += c.leaves;
    EXPECT_EQ(sent_.settled().size(), left) << c.type << " " << c.sinceTime2.count();
    EXPECT_EQ(q_->line(), brova::Sprintf("_PACE_ sent %d, replaced 0, abandoned %d, waiting 0",
                                        c.leaves ? 1 : 0, c.leaves ? 0 : 1))
        << c.type;
  }
  // Before the first Time_2 nothing ranked leaves.
  s_->t2StartNs = 0;
  Put({true, "SIGNED", "d1", 30}, "none");
  EXPECT_EQ(sent_.settled().size(), left);
}

TEST_F(PaceQueueTest, RetireDropsRankedSlotsBelowAndSpentNextTimes) {
  Put({true, "SIGNED", "d1", 5}, "r5");
  Put({true, "SIGNED", "d1", 7}, "r7");
  Put({false, "block", "d1", 3}, "held3", 1);
  sent_.await(3);
  Put({true, "SIGNED", "d1", 5}, "r5 again");
  Put({true, "SIGNED", "d1", 7}, "r7 again");
  Put({false, "block", "d1", 3}, "held3 again", 2);
  EXPECT_EQ(q_->nextSize(), 3u);
  q_->retire(6);
  EXPECT_EQ(q_->nextSize(), 3u) << "no next time has passed yet";
  // The sends that left before were not waiting: nothing was replaced.
  EXPECT_EQ(q_->line(), "_PACE_ sent 3, replaced 0, abandoned 0, waiting 2");
  clock_.Advance(kGap);
  sent_.await(5);
  const std::vector<std::string> got = sent_.settled();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "d1 r5 again"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "d1 r7 again"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "d1 held3 again"), 1);
  // r5's next time has passed, those of the two sends that just left have not.
  q_->retire(0);
  EXPECT_EQ(q_->nextSize(), 2u);
  clock_.Advance(kGap);
  q_->retire(0);
  EXPECT_EQ(q_->nextSize(), 0u);
  // A key whose next time was dropped sends at once again.
  Put({true, "SIGNED", "d1", 7}, "r7 later");
  EXPECT_EQ(sent_.await(6).back(), "d1 r7 later");
}

TEST_F(PaceQueueTest, TheServiceQueueSendsByUnicastAndIgnoresEmptySends) {
  nettest::Peer sink;
  servicetest::Home home;
  brova::TestClock clock;
  auto s = servicetest::BuildWithSinks(keys_, {{"sink", &sink}}, &clock);
  ASSERT_TRUE(s);
  s->t2StartNs = clock.UnixNano();
  const brova::Bytes raw = service::net::makeEnvelope("SIGNED", R"({"k":1})", 9);
  auto m = service::net::decodeEnvelope(raw);
  ASSERT_TRUE(m);
  blockchain::ClockBlock noHeader;
  noHeader.Header = nullptr;
  service::paceRanked(*s, "", "SIGNED", 9, raw, *m);
  service::paceRanked(*s, "sink", "SIGNED", 9, {}, *m);
  service::paceHeld(*s, "sink", noHeader, raw, *m);
  service::paceRanked(*s, "sink", "SIGNED", 9, raw, *m);
  auto got = sink.recv(milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, raw);
  EXPECT_FALSE(sink.recv(milliseconds(50)));
  EXPECT_EQ(service::paceLine(*s), "_PACE_ sent 1, replaced 0, abandoned 0, waiting 0");
}

// ---- On the wire ----

// In the namespace: a service on the system clock files ranked sends of two types at two
// heights to two sinks every few milliseconds for a few gaps.
VIMO_CHILD(pace_wire) {
  servicetest::Home home;
  servicetest::Keys keys;
  nettest::Peer sinks[2];
  auto s = servicetest::BuildWithSinks(keys, {{"s0", &sinks[0]}, {"s1", &sinks[1]}});
  if (!s) return 2;
  s->t2StartNs = s->clock.UnixNano();
  const auto until = std::chrono::steady_clock::now() + kGap * 7 / 2;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* dst : {"s0", "s1"}) {
      for (const char* type : {"SIGNED", "ORGANIZED"}) {
        for (uint32_t h : {8u, 9u}) {
          const brova::Bytes raw =
              service::net::makeEnvelope(type, brova::Sprintf(R"({"n":%d})", ++n), h);
          service::paceRanked(*s, dst, type, h, raw, *service::net::decodeEnvelope(raw));
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(3));
  }
  std::this_thread::sleep_for(kGap + milliseconds(200));
  s->Stop();
  return 0;
}

struct Datagram {
  int64_t us;  // capture time
  uint16_t port;  // destination port
  std::string payload;
};

// The UDP datagrams of a pcap file of an Ethernet-framed capture.
std::vector<Datagram> UDPDatagrams(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Datagram> out;
  const auto u32 = [&f](size_t at) {
    uint32_t v;
    std::memcpy(&v, f.data() + at, 4);
    return v;
  };
  if (f.size() < 24 || u32(0) != 0xa1b2c3d4 || u32(20) != 1) return out;
  for (size_t at = 24; at + 16 <= f.size();) {
    const int64_t us = int64_t{u32(at)} * 1'000'000 + u32(at + 4);
    const size_t len = u32(at + 8);
    const std::string frame = f.substr(at + 16, len);
    at += 16 + len;
    // Ethernet, then IPv4 with its header length, then UDP.
    if (frame.size() < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const size_t ip = 14, udp = ip + (static_cast<uint8_t>(frame[ip]) & 0x0f) * 4u;
    if (frame[ip + 9] != 17 || frame.size() < udp + 8) continue;
    const uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(frame[udp + 2]) << 8 |
                                                static_cast<uint8_t>(frame[udp + 3]));
    out.push_back({us, port, frame.substr(udp + 8)});
  }
  return out;
}

TEST(PaceWire, AtMostOneDatagramPerGapForEachDestinationTypeAndHeight) {
  const testutil::Tool unshare = testutil::FindTool("unshare", "util-linux");
  const testutil::Tool tcpdump = testutil::FindTool("tcpdump", "tcpdump");
  VIMO_REQUIRE_TOOL(unshare);
  VIMO_REQUIRE_TOOL(tcpdump);
  // As root a network namespace alone; otherwise one in a user namespace that keeps the
  // user's ID with the namespace's capabilities, so that tcpdump sees no root to drop.
  const bool root = ::geteuid() == 0;
  const std::string ns = root ? "unshare -n" : "unshare --user --map-current-user --net --keep-caps";
  VIMO_REQUIRE(testutil::RunShell(ns + " true").ok(), "a network namespace");
  testutil::TempDir dir{"vimo-pace-wire"};
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string pcap = dir.path() + "/cap.pcap";
  const std::string script =
      "set -u\nip link set lo up\n" + tcpdump.path() + " -i lo -U -n " +
      (root ? "-Z root " : "") + "-w " + pcap + " udp 2> " + dir.path() +
      "/tcpdump.log &\ndump=$!\n"
      "for i in $(seq 100); do grep -q listening " + dir.path() +
      "/tcpdump.log && break; sleep 0.05; done\n" + testutil::ShellQuote(self) +
      " --vimo-child=pace_wire > " + dir.path() + "/child.log 2>&1\nrc=$?\n"
      "sleep 0.2\nkill -INT $dump\nwait $dump\necho \"child $rc\"\n";
  std::ofstream(dir.path() + "/run.sh") << script;
  const testutil::ToolRun run = testutil::RunShell(ns + " sh " + dir.path() + "/run.sh");
  ASSERT_EQ(run.out, "child 0\n") << run;

  std::map<std::tuple<uint16_t, std::string, uint32_t>, std::vector<int64_t>> at;
  for (const Datagram& d : UDPDatagrams(pcap)) {
    auto m = service::net::decodeEnvelope(
        brova::ByteView(reinterpret_cast<const uint8_t*>(d.payload.data()), d.payload.size()));
    if (m) at[{d.port, m->Type, m->Height}].push_back(d.us);
  }
  ASSERT_EQ(at.size(), 8u) << "two sinks, two types, two heights";
  const int64_t gapUs = std::chrono::duration_cast<std::chrono::microseconds>(kGap).count();
  for (const auto& [key, times] : at) {
    SCOPED_TRACE(brova::Sprintf("port %d %s H:%d", std::get<0>(key), std::get<1>(key),
                                std::get<2>(key)));
    // About 3.5 gaps of filing: the first at once, then one at the end of each gap.
    EXPECT_GE(times.size(), 3u);
    EXPECT_LE(times.size(), 5u);
    for (size_t i = 1; i < times.size(); ++i) {
      // The capture stamps a datagram when it leaves, the pacer when it chose to send it; a
      // send delayed by a loaded machine shortens the next gap on the wire. Two sends in one
      // gap would stand about 0 apart.
      EXPECT_GE(times[i] - times[i - 1], gapUs - gapUs / 10) << i;
    }
  }
}

}  // namespace
