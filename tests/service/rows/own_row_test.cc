// The own row and its registration on a real service: the address rules (public, normal
// form, advertised), the column helpers of a rotation, the cooldown of an own submission,
// the fill that sends REGISTER to a heard server (caught on a loopback UDP socket), and the
// record of heard nodes in local.db across a restart.
#include "service/rows/own_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "brova/base/json.h"
#include "service/row_test_util.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/peers/public_addr.h"
#include "service/rows/register_msgs.h"
#include "service/rows/self_update.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "utils/short_form.h"

namespace {

using blockchain::Node;
using nettest::Eventually;
using service::Service;

TEST(PublicAddr, Table) {
  struct Case {
    const char* addr;
    bool pub;
  };
  const Case cases[] = {
      {"10.1.2.3:17939", false},       {"169.254.1.1:17939", false},
      {"8.8.8.8", false},              {"8.8.8.8:17939", true},
      {"127.0.0.1:17939", false},      {"0.0.0.0:17939", false},
      {"0.1.2.3:1", false},            {"100.64.0.1:17939", false},
      {"100.127.255.254:17939", false}, {"100.128.0.1:17939", true},
      {"172.16.0.1:1", false},         {"172.32.0.1:1", true},
      {"192.168.1.1:1", false},        {"224.0.0.1:17939", false},
      {"239.255.255.250:1900", false}, {"240.0.0.1:17939", false},
      {"255.255.255.255:17939", false}, {"198.18.0.1:17939", true},
      {"198.19.255.1:17939", true},    {"[fc00::1]:17939", false},
      {"[fd12::1]:17939", false},      {"[fe80::1]:17939", false},
      {"[::1]:17939", false},          {"[ff02::1]:17939", false},
      {"[2001:4860::8888]:17939", true}, {"node.example.org:17939", false},
      {"[::ffff:10.0.0.1]:17939", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(service::isPublicAddr(c.addr), c.pub);
  }
  // A source host is taken with or without a port.
  EXPECT_TRUE(service::isPublicIP("198.18.0.3"));
  EXPECT_FALSE(service::isPublicIP("192.168.0.3"));
  EXPECT_FALSE(service::isPublicIP(""));
}

TEST(NormalizeRowAddr, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"198.18.0.2", "198.18.0.2:17939"},  {"  198.18.0.2:4000 \t", "198.18.0.2:4000"},
      {"198.18.0.2:1", "198.18.0.2:1"},     {"198.18.0.2:65535", "198.18.0.2:65535"},
      {"198.18.0.2:0", ""},                 {"198.18.0.2:70000", ""},
      {"198.18.0.2:", "198.18.0.2:17939"},  {"198.18.0.2:x1", ""},
      {"2001:db8::1", "[2001:db8::1]:17939"}, {"[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"node.example.org", ""},             {"node.example.org:17939", ""},
      {"   ", ""},                          {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(service::normalizeRowAddr(c.in), c.out);
  }
}

TEST(SameIP, ByHost) {
  EXPECT_TRUE(service::sameIP("198.18.0.2:1", "198.18.0.2:17939"));
  EXPECT_TRUE(service::sameIP("198.18.0.2", "198.18.0.2:17939"));
  EXPECT_FALSE(service::sameIP("198.18.0.2", "198.18.0.3"));
  EXPECT_FALSE(service::sameIP("", ""));
}

TEST(OldestEntryIndex, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> column;
    int index;
  };
  const Case cases[] = {
      {"7, 3, 3", {"a|7", "b@198.18.0.1:17939|3", "c|3"}, 1},
      {"empty", {}, -1},
      {"no height counts as 0", {"a|7", "b", "c|1"}, 1},
      {"not decimal counts as 0", {"a|7", "b|x", "c|0"}, 1},
      {"beyond 32 bits is the top", {"a|99999999999", "b|4294967295", "c|4294967294"}, 2},
      {"beyond 32 bits ties with the top", {"a|99999999999", "b|4294967295"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::oldestEntryIndex(c.column), c.index);
  }
}

TEST(RotateEntryAt, RemovesOneAppendsTheNew) {
  const std::string id(256, 'a');
  const std::vector<std::string> col{"x|1", id + "@198.18.0.4:17939|2", "z|3"};
  auto [next, removed] = service::rotateEntryAt(col, 1, "w");
  EXPECT_EQ(next, (std::vector<std::string>{"x|1", "z|3", "w"}));
  EXPECT_EQ(removed, "aaaa_aaaa");
  auto [first, gone] = service::rotateEntryAt({"|4", "y"}, 0, "w");
  EXPECT_EQ(first, (std::vector<std::string>{"y", "w"}));
  EXPECT_EQ(gone, "");
}

TEST(AdvertisedAddr, PublicInterfaceRowOrNothing) {
  servicetest::LogLines logs;
  Node own;
  EXPECT_EQ(service::advertisedAddr({"192.168.77.5", "198.18.0.9"}, nullptr), "198.18.0.9:17939");
  own.Address = "198.18.0.8:17939";
  EXPECT_EQ(service::advertisedAddr({"192.168.77.5"}, &own), "198.18.0.8:17939");
  own.Address = "192.168.77.5:17939";
  EXPECT_EQ(service::advertisedAddr({"192.168.77.5"}, &own), "");
  EXPECT_EQ(service::advertisedAddr({"192.168.77.5", "10.9.9.9"}, nullptr), "");
  EXPECT_EQ(logs.With("[LANIP] interface address 192.168.77.5 is not public — not advertised; "
                      "registrars record the observed source address")
                .size(),
            1u);
  EXPECT_EQ(service::advertisedAddr({"10.9.9.9"}, nullptr), "");
  EXPECT_TRUE(logs.Has("[LANIP] interface address 10.9.9.9 is not public"));
}

class OwnRowTest : public testing::Test {
 protected:
  std::shared_ptr<Service> Start() {
    s_ = servicetest::BuildWithSinks(keys_, {{server_.id(), &sink_}}, &clock_);
    return s_;
  }
  // The REGISTER datagrams that reached the sink within `wait`.
  std::vector<Node> Registers(std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
    std::vector<Node> out;
    for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(sink_, wait)) {
      if (m.Type != "REGISTER") continue;
      auto r = brova::json::Decode<service::RegistrationMsg>(m.Data.text());
      if (r && r->Node) out.push_back(*r->Node);
    }
    return out;
  }
  void WriteOwn(const Node& row) { rowtest::Write(*s_, {{row, blockchain::Attr::REGISTRATION}}); }
  Node OwnRow(std::vector<std::string> column) {
    utils::BlsSign me(keys_.service);
    Node n;
    n.ID = me.DID();
    n.IsFull = true;
    n.Address = "127.0.0.1:17939";
    n.Connectors = std::move(column);
    n.Hash = service::hashData(n);
    n.Signature = *me.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    return n;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  nettest::Peer sink_;
  rowtest::Key server_;
  std::shared_ptr<Service> s_;
};

TEST_F(OwnRowTest, OneRegisterPerServerAndHeightWhileShort) {
  ASSERT_TRUE(Start());
  servicetest::LogLines logs;
  service::noteSeenCB(*s_, server_.id(), 5);
  service::noteSeenCB(*s_, server_.id(), 5);
  std::vector<Node> got = Registers();
  ASSERT_EQ(got.size(), 1u) << logs.All();
  EXPECT_EQ(got[0].ID, s_->NodeID());
  EXPECT_TRUE(got[0].IsFull);
  EXPECT_FALSE(service::nodeSigned(got[0]));
  // The heard server is proposed as a connector.
  EXPECT_EQ(*got[0].Connectors, (std::vector<std::string>{server_.id()}));
  const uint32_t cap = service::fullColumnLimit(*s_, 5);
  EXPECT_TRUE(logs.Has("registerFillTo: REGISTRATION (fill 1/" + std::to_string(cap) +
                       ") sent to " + utils::Short(server_.id()) + " (forwarded to the organizers)"))
      << logs.All();
  // An older height asks nothing; the next one asks again.
  service::noteSeenCB(*s_, server_.id(), 4);
  EXPECT_TRUE(Registers(std::chrono::milliseconds(300)).empty());
  service::noteSeenCB(*s_, server_.id(), 6);
  EXPECT_EQ(Registers().size(), 1u);
  // Its own DID is noted but asks nothing.
  service::noteSeenCB(*s_, s_->NodeID(), 9);
  EXPECT_TRUE(Registers(std::chrono::milliseconds(300)).empty());
}

TEST_F(OwnRowTest, AFullColumnAsksNothing) {
  ASSERT_TRUE(Start());
  const uint32_t cap = service::fullColumnLimit(*s_, 8);
  std::vector<std::string> column;
  for (uint32_t i = 0; i < cap; ++i) column.push_back(rowtest::Key{}.id() + "|1");
  WriteOwn(OwnRow(column));
  service::noteSeenCB(*s_, server_.id(), 8);
  EXPECT_TRUE(Registers(std::chrono::milliseconds(500)).empty());
  EXPECT_TRUE(service::fillAskDue(*s_, server_.id(), 8));  // no ask was recorded
}

TEST_F(OwnRowTest, SeenNodesSurviveARestartAndAreTrimmed) {
  ASSERT_TRUE(Start());
  const rowtest::Key a, b, c;
  const auto saved = [&] {
    std::map<std::string, uint32_t> m;
    s_->local.ldGet("ocbackup", "seen", m);
    return m;
  };
  service::noteSeenCB(*s_, a.id(), 7);
  ASSERT_TRUE(Eventually([&] { return saved().size() == 1; }));
  // Within 30 s of the last save nothing is written.
  service::noteSeenCB(*s_, b.id(), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(saved().size(), 1u);
  clock_.Advance(std::chrono::seconds(31));
  service::noteSeenCB(*s_, c.id(), 9);
  ASSERT_TRUE(Eventually([&] { return saved().size() == 3; }));
  EXPECT_EQ(saved().at(b.id()), 8u);

  s_->Stop();
  s_.reset();
  servicetest::Home::Restart();
  ASSERT_TRUE(Start());
  service::loadOCBackup(*s_);
  {
    std::lock_guard lock(s_->seenCBn.mu);
    EXPECT_EQ(s_->seenCBn.m.size(), 3u);
    EXPECT_EQ(s_->seenCBn.m.at(a.id()), 7u);
  }
  // The loaded ones join the proposed column, ascending.
  std::vector<std::string> ids{a.id(), b.id(), c.id()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(service::fillColumnFor(*s_), ids);

  // Past 400 entries those 200 heights behind go.
  {
    std::lock_guard lock(s_->seenCBn.mu);
    for (int i = 0; i < 400; ++i) s_->seenCBn.m["old" + std::to_string(i)] = 50;
  }
  service::noteSeenCB(*s_, a.id(), 300);
  std::lock_guard lock(s_->seenCBn.mu);
  EXPECT_EQ(s_->seenCBn.m.size(), 1u);
  EXPECT_EQ(s_->seenCBn.m.at(a.id()), 300u);
}

TEST_F(OwnRowTest, CooldownOfAnOwnSubmission) {
  ASSERT_TRUE(Start());
  EXPECT_FALSE(service::selfSubmitCooldownActive(*s_));
  const Node row = OwnRow({server_.id() + "|1"});
  service::markSelfSubmit(*s_, row.Hash);
  struct Step {
    int at;  // seconds after the submission
    bool active;
  };
  const Step steps[] = {{59, true}, {100, true}, {299, true}, {300, false}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at);
    service::markSelfSubmit(*s_, row.Hash);
    clock_.Advance(std::chrono::seconds(st.at));
    EXPECT_EQ(service::selfSubmitCooldownActive(*s_), st.active);
  }
  // The registry showing the submitted hash ends it after the first 60 s, not before.
  service::markSelfSubmit(*s_, row.Hash);
  WriteOwn(row);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(service::selfSubmitCooldownActive(*s_));
  clock_.Advance(std::chrono::seconds(70));
  EXPECT_FALSE(service::selfSubmitCooldownActive(*s_));
}

}  // namespace
