// The reachability warning under the driven clock over a real registry, and the own-address
// checks against a connector played by a session server on loopback that reports the
// observed address the test gives (a NAT in front of this node), with the submitted rows
// caught by a UDP sink standing in for the organizers.
// Its connectors listen on the fixed ports of loopback addresses:
// ctest-resource-lock: vimo_ports
#include "service/rows/reach_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brova/base/format.h"
#include "service/rows/rows_layer.h"
#include "service/upkeep_world.h"
#include "service/whoami_peer.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using upkeeptest::KeyOf;
using upkeeptest::Signed;
using upkeeptest::World;
using utils::Short;
using namespace std::chrono_literals;

int64_t Ns(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
}

TEST(Reachable, WarnsOnlyWhenNamedAndQuietForTenMinutes) {
  struct Case {
    std::string name;
    int naming;                                // rows naming this node as a connector
    std::optional<std::chrono::seconds> inbound;  // the last inbound session, this long ago
    bool warns;
  };
  const std::vector<Case> cases = {
      {"an inbound session 599 s ago", 3, 599s, false},
      {"quiet since the first check", 3, std::nullopt, true},
      {"no row names it", 0, std::nullopt, false},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.s);
    servicetest::LogLines logs;
    std::vector<std::pair<Node, Attr>> rows;
    rows.push_back({w.Own({}), Attr::REGISTRATION});
    for (int i = 0; i < c.naming; ++i) {
      rows.push_back(
          {Signed(*KeyOf(40 + i), false, "", {w.s->NodeID() + "|1"}), Attr::REGISTRATION});
    }
    rows.push_back({Signed(*KeyOf(45), false, "", {KeyOf(46)->DID() + "|1"}), Attr::REGISTRATION});
    w.Write(std::move(rows));
    if (c.inbound) {
      w.clock.Advance(*c.inbound);
      w.s->tcp.lastInboundSync = w.s->clock.UnixNano() - Ns(*c.inbound);
      service::checkReachable(*w.s);
    } else {
      service::checkReachable(*w.s);
      w.clock.Advance(600s);
      service::checkReachable(*w.s);
    }
    const std::string line =
        "[REACH] 3 rows name this full server as ReachableVia, but no node has opened a session "
        "to its :28633 for 10m0s — it is probably NOT reachable from the internet: open TCP "
        "28633, TCP 21488 and UDP 17939 (cloud security list, host firewall)";
    if (c.warns) {
      EXPECT_TRUE(logs.Has(line)) << logs.All();
    } else {
      EXPECT_FALSE(logs.Has("[REACH]")) << logs.All();
    }
  }
}

TEST(OwnAddress, SubmitsTheObservedAddressOnlyWhenItTellsOfAnotherIP) {
  using Check = std::function<void(service::RowsLayer&, const Node&)>;
  const Check full = [](service::RowsLayer& s, const Node& n) { service::checkOwnAddress(s, n); };
  const Check client = [](service::RowsLayer& s, const Node& n) {
    service::checkClientAddress(s, n);
  };
  struct Case {
    std::string name;
    Check check;
    std::string observed;
    std::string line;       // the log line, "" for none
    std::string submitted;  // the address submitted, "" for none
  };
  const auto c = KeyOf(50);
  const std::string conn = Short(c->DID());
  const std::vector<Case> cases = {
      {"a private address: the connector's view with the row port", full, "198.18.0.9:40312",
       "[LANIP] own address 127.0.0.1:17939 not answering; connector " + conn +
           " sees this node at 198.18.0.9:17939 — submitting it",
       "198.18.0.9:17939"},
      {"the view is the registered address", full, "127.0.0.1:40312", "", ""},
      {"a view that does not split", full, "198.18.0.9", "", ""},
      {"a client seen at its IP with another port", client, "127.0.0.1:40312", "", ""},
      {"a client seen at another IP", client, "198.18.0.9:40312",
       "_CLIP_ connector " + conn +
           " sees this node at 198.18.0.9:40312, its row says 127.0.0.1:17939 — submitting it",
       "198.18.0.9:40312"},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& k = cases[ci];
    SCOPED_TRACE(k.name);
    World w;
    ASSERT_TRUE(w.s);
    servicetest::LogLines logs;
    const std::string host = brova::Sprintf("127.57.%d.1", 50 + ci);
    whoamitest::Connector peer(host + ":28633", c, whoamitest::Answer::kFixed, k.observed);
    w.Write({{Signed(*c, true, host + ":17939", {}), Attr::REGISTRATION}});
    w.Write({{w.Own({c->DID() + "|1"}), Attr::REGISTRATION}});
    w.Grow(12);
    k.check(*w.s, w.OwnRow());
    EXPECT_EQ(peer.whoamis(), 1u);
    const std::vector<Node> sent = w.Sent(k.submitted.empty() ? 500ms : 1500ms);
    if (k.submitted.empty()) {
      EXPECT_TRUE(sent.empty()) << logs.All();
      EXPECT_FALSE(logs.Has("[LANIP]") || logs.Has("_CLIP_")) << logs.All();
    } else {
      EXPECT_TRUE(logs.Has(k.line)) << logs.All();
      ASSERT_EQ(sent.size(), 1u) << logs.All();
      EXPECT_EQ(sent[0].Address, k.submitted);
      EXPECT_TRUE(logs.Has("addr: own row update submitted (addr=" + k.submitted + ", peers=1)"))
          << logs.All();
    }
  }
}

}  // namespace
