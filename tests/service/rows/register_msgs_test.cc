// Registration and update messages on a real service: REGISTER repaired and relayed as
// REGISTER_STAGED to an organizer (a plain UDP socket on loopback), the organizers' intake of
// REGISTER_STAGED and UPDATE_STAGED into the staged rows, the round trip to a session server
// on loopback, and the sending routine toward the organizers. The round trip's server listens
// on the session port 28633, which a full server of another test holds on every address.
// ctest-resource-lock: vimo_ports
#include "service/rows/register_msgs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/row_test_util.h"
#include "service/peers/columns.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/net/udp_manager.h"
#include "service/sink_routes.h"
#include "service/rows/node_signed.h"
#include "service/peers/public_addr.h"
#include "service/rows/row_admission.h"
#include "service/service_test_util.h"
#include "service/rows/own_row.h"
#include "service/rows/staged_rows.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using nettest::Eventually;
using rowtest::Key;
using rowtest::Signed;
using service::Service;
using service::UDPMessage;
using utils::Short;
using namespace std::chrono_literals;

UDPMessage Envelope(std::string_view type, const std::shared_ptr<Node>& row) {
  UDPMessage m;
  m.Type = std::string(type);
  service::RegistrationMsg msg;
  msg.Node = row;
  m.Data = brova::json::RawJSON(brova::json::Encode(msg));
  return m;
}
UDPMessage Envelope(std::string_view type, const Node& row) {
  return Envelope(type, std::make_shared<Node>(row));
}

class RegisterMsgs : public testing::Test {
 protected:
  // A full server; the organizer `org_` answers on its sink, `oc_` on another. With
  // `organizer` this node stands in WQ[2] too.
  void Start(bool organizer) {
    s_ = rowtest::Quiet(keys_, true);
    ASSERT_TRUE(s_);
    // The mesh map knows both as full servers at their sinks.
    for (const auto& [id, sink] : {std::pair{org_.id(), &orgSink_}, std::pair{oc_.id(), &ocSink_}}) {
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s_->mesh.Store(id, std::move(e));
    }
    std::vector<std::string> row2{org_.id()};
    if (organizer) row2.push_back(s_->NodeID());
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({Key{}.id()}), blockchain::Pairs({Key{}.id()}),
                              blockchain::Pairs(row2)};
  }
  // The chain's tip raised to h with empty blocks: address changes of rows registered at 1
  // are past their throttle from there.
  void RaiseTip(uint32_t h) {
    while (s_->tipH() < h) rowtest::Write(*s_, {});
  }
  // The rows relayed as `type` to the organizer's sink within `wait`.
  std::vector<Node> Relayed(std::string_view type, nettest::Peer& sink,
                            std::chrono::milliseconds wait = 1500ms) {
    std::vector<Node> out;
    for (const UDPMessage& m : servicetest::ReceiveEnvelopes(sink, wait)) {
      if (m.Type != type) continue;
      auto r = brova::json::Decode<service::RegistrationMsg>(m.Data.text());
      if (r && r->Node) out.push_back(*r->Node);
    }
    return out;
  }
  size_t Staged() {
    std::lock_guard lock(s_->pendingPK.mu);
    return s_->pendingPK.rows.size();
  }
  std::vector<std::string> Ids(const std::vector<Key>& keys) {
    std::vector<std::string> out;
    for (const Key& k : keys) out.push_back(k.id());
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer orgSink_, ocSink_;
  Key org_, oc_;
  std::shared_ptr<Service> s_;
};

TEST_F(RegisterMsgs, ALANClaimFromAPublicSourceIsRelayedWithTheObservedIP) {
  Start(false);
  servicetest::LogLines logs;
  const Key r, a;
  service::handleRegisterMsg(*s_, Envelope("REGISTER", Signed(r, true, "192.168.1.5:4000", {a.id()})),
                             "198.18.0.7");
  const std::vector<Node> got = Relayed("REGISTER_STAGED", orgSink_);
  ASSERT_EQ(got.size(), 1u) << logs.All();
  EXPECT_EQ(got[0].Address, "198.18.0.7:17939");
  EXPECT_TRUE(logs.Has("[LANIP] REGISTER: registrant " + Short(r.id()) +
                       " claimed LAN address 192.168.1.5:4000 — recording the observed 198.18.0.7"))
      << logs.All();
  EXPECT_TRUE(logs.Has("_REG_ recv " + Short(r.id()) + " at H:" + std::to_string(s_->tipH() + 1) +
                       " willOrganize=false organizerTavors=1 wqRows=3"));
  EXPECT_TRUE(logs.Has("sendStaged: REGISTER staged result sent to 1 dd-ers (itself false)"));
  EXPECT_EQ(Staged(), 0u);  // not an organizer: nothing staged here
}

TEST_F(RegisterMsgs, ARegisterDatagramIsRelayedAndAHeardNodeGetsTheOwnRow) {
  Start(false);
  const Key r, a;
  nettest::Peer registrant;
  registrant.sendTo(nettest::Loopback(s_->udpManager->localEndpoint().port()),
                    service::net::encodeEnvelope(
                        Envelope("REGISTER", Signed(r, true, "127.0.0.77:17939", {a.id()}))));
  std::vector<Node> got = Relayed("REGISTER_STAGED", orgSink_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, r.id());
  EXPECT_EQ(got[0].Address, "127.0.0.77:17939");  // a private source keeps the claim
  // A node heard in a clock block gets this node's row while it has none.
  service::noteSeenCB(*s_, org_.id(), 3);
  bool registered = false;
  for (const UDPMessage& m : servicetest::ReceiveEnvelopes(orgSink_)) {
    auto msg = brova::json::Decode<service::RegistrationMsg>(m.Data.text());
    registered |= m.Type == "REGISTER" && msg && msg->Node && msg->Node->ID == s_->NodeID();
  }
  EXPECT_TRUE(registered);
}

TEST_F(RegisterMsgs, TheColumnIsCleanedToDistinctOtherIdsWithinTheCap) {
  Start(true);
  const Key r;
  const std::vector<Key> c(7);
  std::vector<std::string> column{r.id(), c[0].id() + "|3", c[0].id(), "", c[1].id()};
  for (size_t i = 2; i < c.size(); ++i) column.push_back(c[i].id() + "@198.18.0.4:17939|2");
  service::handleRegisterMsg(*s_, Envelope("REGISTER", Signed(r, false, "", column)), "198.18.0.8");
  const std::vector<Node> got = Relayed("REGISTER_STAGED", orgSink_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].Connectors,
            (std::vector<std::string>{c[0].id(), c[1].id(), c[2].id(), c[3].id(), c[4].id()}));
  // An organizer stages it itself too, as a registration.
  ASSERT_EQ(Staged(), 1u);
  std::lock_guard lock(s_->pendingPK.mu);
  EXPECT_EQ(s_->pendingPK.attrs[0], Attr::REGISTRATION);
  EXPECT_EQ(s_->pendingPK.rows[0].Address, "198.18.0.8:17939");
}

TEST_F(RegisterMsgs, ARepeatKeepsTheRegisteredAddressAndMayNotChangeTheDomain) {
  Start(false);
  const Key r, a;
  rowtest::Write(*s_, {{rowtest::Registered(r, true, "127.0.0.50:17939", 1, 1, 1, {}, "r.example.org"),
                        Attr::REGISTRATION}});
  service::handleRegisterMsg(
      *s_, Envelope("REGISTER", Signed(r, true, "198.18.0.9:17939", {a.id()}, "r.example.org")),
      "198.18.0.9");
  const std::vector<Node> got = Relayed("REGISTER_STAGED", orgSink_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Address, "127.0.0.50:17939");

  // A client's repeat fill, judged by the real admission inside the address throttle: its own
  // row carries no address, the registered one is kept, and the column is cleaned first.
  const Key client, b;
  rowtest::Write(*s_, {{rowtest::Registered(client, false, "198.18.0.20:40000", 1, 1, 1, {a.id() + "|1"}),
                        Attr::REGISTRATION}});
  service::handleRegisterMsg(
      *s_, Envelope("REGISTER", Signed(client, false, "", {a.id(), a.id(), client.id(), b.id()})),
      "198.18.0.20");
  const std::vector<Node> fill = Relayed("REGISTER_STAGED", orgSink_);
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(fill[0].Address, "198.18.0.20:40000");
  EXPECT_EQ(*fill[0].Connectors, (std::vector<std::string>{a.id(), b.id()}));

  servicetest::LogLines logs;
  service::handleRegisterMsg(
      *s_, Envelope("REGISTER", Signed(r, true, "", {a.id()}, "other.example.org")), "198.18.0.9");
  EXPECT_TRUE(Relayed("REGISTER_STAGED", orgSink_, 500ms).empty());
  EXPECT_TRUE(logs.Has(
      "REGISTER: repeat REGISTRATION changes the domain \"r.example.org\" -> \"other.example.org\" "
      "— dropped"))
      << logs.All();
}

TEST_F(RegisterMsgs, BadInputIsDroppedWithItsLine) {
  Start(true);
  const Key r, a;
  struct Case {
    const char* name;
    UDPMessage envelope;
    std::string source;
    std::string line;
  };
  UDPMessage garbage;
  garbage.Type = "REGISTER";
  garbage.Data = brova::json::RawJSON("[1,2");
  // A row its DID did not sign: the admission refuses it.
  Node forged = Signed(r, true, "198.18.0.3:17939", {a.id()});
  forged.Signature = *Key{}.k.Sign(brova::ByteView(forged.Hash.data(), forged.Hash.size()));
  const Case cases[] = {
      {"does not decode", garbage, "198.18.0.3", "REGISTER: unmarshal from 198.18.0.3: "},
      {"no row", Envelope("REGISTER", std::shared_ptr<Node>()), "198.18.0.3",
       "REGISTER: empty node/ID from 198.18.0.3 — dropped"},
      {"empty ID", Envelope("REGISTER", Node{}), "198.18.0.3",
       "REGISTER: empty node/ID from 198.18.0.3 — dropped"},
      {"a host name", Envelope("REGISTER", Signed(r, true, "node.example.org:17939", {a.id()})),
       "10.0.0.3",
       "REGISTER: registrant " + Short(r.id()) +
           " address \"node.example.org:17939\" refused — a WQM row needs an IP host:port "
           "(Addendum 60)"},
      {"admission refuses", Envelope("REGISTER", forged), "198.18.0.3",
       "REGISTER: " + Short(r.id()) +
           " failed nodeUpdateAllow verification — dropped (see its own log line for the reason)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicetest::LogLines logs;
    service::handleRegisterMsg(*s_, c.envelope, c.source);
    EXPECT_TRUE(logs.Has(c.line)) << logs.All();
    EXPECT_FALSE(logs.Has("_REG_ recv"));
    EXPECT_TRUE(Relayed("REGISTER_STAGED", orgSink_, 300ms).empty());
    EXPECT_EQ(Staged(), 0u);
  }
}

TEST_F(RegisterMsgs, RegisterStagedOnAnOrganizer) {
  Start(true);
  const Key registered, bare, fresh, a;
  rowtest::Write(*s_, {{rowtest::Registered(registered, true, "127.0.0.51:17939", 1, 1, 1),
                        Attr::REGISTRATION}});
  servicetest::LogLines logs;
  service::handleRegisterStaged(
      *s_, Envelope("REGISTER_STAGED", Signed(registered, true, "127.0.0.52:17939", {a.id()})), "");
  EXPECT_FALSE(logs.Has("REGISTER_STAGED")) << logs.All();  // silently
  service::handleRegisterStaged(*s_, Envelope("REGISTER_STAGED", Signed(bare, false)), "");
  EXPECT_TRUE(logs.Has("REGISTER_STAGED: row for " + Short(bare.id()) +
                       " names no OCs — dropped (nothing to serve it)"));
  EXPECT_EQ(Staged(), 0u);

  UDPMessage m = Envelope("REGISTER_STAGED", Signed(fresh, true, "127.0.0.53:17939", {a.id() + "|4"}));
  m.ReplayFromH = 12;
  service::handleRegisterStaged(*s_, m, "");
  EXPECT_TRUE(logs.Has("REGISTER_STAGED: accepting row " + Short(fresh.id()) +
                       " @ 127.0.0.53:17939, peers=[" + a.id() + "|4]"));
  ASSERT_EQ(Staged(), 1u);
  EXPECT_EQ(service::pendingPKPositions(*s_).at(fresh.id()).FromH, 12u);
  // Staged already: nothing more.
  service::handleRegisterStaged(*s_, m, "");
  EXPECT_EQ(Staged(), 1u);
}

TEST_F(RegisterMsgs, NotAnOrganizerIgnoresStagedMessages) {
  Start(false);
  servicetest::LogLines logs;
  const Key k, a;
  service::handleRegisterStaged(*s_, Envelope("REGISTER_STAGED", Signed(k, false)), "");
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", Signed(k, false, "", {a.id()})), "");
  EXPECT_FALSE(logs.Has("_STAGED")) << logs.All();
  EXPECT_EQ(Staged(), 0u);
}

TEST_F(RegisterMsgs, UpdateStagedIntake) {
  Start(true);
  const Key same, client, moved, a, b;
  const Node sameRow = rowtest::Registered(same, true, "127.0.0.54:17939", 1, 1, 1, {a.id() + "|1"});
  rowtest::Write(*s_, {{sameRow, Attr::REGISTRATION},
                       {rowtest::Registered(client, false, "127.0.0.55:40000", 1, 1, 1, {a.id() + "|1"}),
                        Attr::REGISTRATION},
                       {rowtest::Registered(moved, true, "127.0.0.56:17939", 1, 1, 1, {a.id() + "|1"}),
                        Attr::REGISTRATION}});
  RaiseTip(10);
  const uint32_t h = s_->tipH() + 1;
  servicetest::LogLines logs;
  // Identical to the registry row.
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", Signed(same, true, "127.0.0.54:17939", {a.id()})), "");
  EXPECT_TRUE(logs.Has("_REJECT_ pk intake H:" + std::to_string(h) + " " + Short(same.id()) +
                       " UPDATE: changes nothing: the row already holds it"))
      << logs.All();
  // A client's new IP from a source that witnesses nothing.
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", Signed(client, false, "127.0.0.60:40000", {a.id()})),
                              "127.0.0.61");
  EXPECT_TRUE(logs.Has("_CLIP_ UPDATE_STAGED: " + Short(client.id()) +
                       " new IP 127.0.0.60:40000 not witnessed (came from 127.0.0.61) — dropped"));
  // The same change announced from the new IP itself is witnessed.
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", Signed(client, false, "127.0.0.60:40000", {a.id()})),
                              "127.0.0.60");
  EXPECT_TRUE(logs.Has("UPDATE_STAGED: staging update for " + Short(client.id()) +
                       " (addr=127.0.0.60:40000, peers=1)"));
  // A full server's new address where nothing answers.
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", Signed(moved, true, "127.0.0.136:17939", {a.id()})), "");
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("UPDATE_STAGED: " + Short(moved.id()) +
                    " new address 127.0.0.136:17939 not round-trip-responsive — dropped");
  })) << logs.All();
  // A refused update (a row its DID did not sign) gives its counts.
  Node forged = Signed(same, true, "127.0.0.54:17939", {b.id()});
  forged.Signature = *Key{}.k.Sign(brova::ByteView(forged.Hash.data(), forged.Hash.size()));
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", forged), "");
  EXPECT_TRUE(logs.Has("UPDATE_STAGED: " + Short(same.id()) + " failed nodeUpdateAllow verification "
                       "— dropped (at H_" + std::to_string(h) +
                       " here; row has 1 connectors since H_1, update has 1; existing=true)"));
  std::lock_guard lock(s_->pendingPK.mu);
  ASSERT_EQ(s_->pendingPK.rows.size(), 1u);
  EXPECT_EQ(s_->pendingPK.rows[0].ID, client.id());
  EXPECT_EQ(s_->pendingPK.attrs[0], Attr::UPDATE);
}

TEST_F(RegisterMsgs, RoundTripProvesTheDIDOfTheNewAddress) {
  Start(true);
  servicetest::Keys kf;
  auto signer = std::make_shared<const utils::BlsSign>(kf.service);
  auto server = service::net::SessionServer::Listen(
      "127.0.0.137:28633", sesstest::ServerOptions(signer), [](const service::SessionPtr& sess) {
        while (sess->Recv(10s)) {
        }
      });
  ASSERT_TRUE(server);
  servicetest::LogLines logs;
  EXPECT_TRUE(service::roundTripOK(*s_, signer->DID(), "127.0.0.137:17939"));
  const std::string other = Key{}.id();
  EXPECT_FALSE(service::roundTripOK(*s_, other, "127.0.0.137:17939"));
  EXPECT_TRUE(logs.Has("roundTripOK: 127.0.0.137:17939 answered as " + signer->DID() + ", not " + other));
  EXPECT_FALSE(service::roundTripOK(*s_, signer->DID(), "127.0.0.138:17939"));  // nobody there

  // An update moving that node to the answering address is staged.
  const Key a;
  Node row;
  row.ID = signer->DID();
  row.IsFull = true;
  row.Address = "127.0.0.137:17939";
  row.Connectors = std::vector<std::string>{a.id()};
  row.Hash = service::hashData(row);
  row.Signature = *signer->Sign(brova::ByteView(row.Hash.data(), row.Hash.size()));
  service::handleUpdateStaged(*s_, Envelope("UPDATE_STAGED", row), "");
  EXPECT_TRUE(Eventually([&] { return Staged() == 1; }));
  EXPECT_TRUE(logs.Has("UPDATE_STAGED: staging update for " + Short(row.ID) +
                       " (new addr=127.0.0.137:17939, round-trip OK, peers=1)"));
}

TEST_F(RegisterMsgs, SendStagedAtTargets) {
  Start(true);
  servicetest::LogLines logs;
  // Alone in WQ[2]: dispatched to itself, sent to nobody.
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue[2] = blockchain::Pairs({s_->NodeID()});
  }
  service::sendStagedAt(*s_, "REGISTER_STAGED", "{}", "REGISTER", {});
  EXPECT_TRUE(logs.Has("sendStaged: REGISTER staged result sent to 0 dd-ers (itself true)"))
      << logs.All();
  // No organizer at all.
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.resize(2);
  }
  service::sendStagedAt(*s_, "UPDATE_STAGED", "{}", "churn", {});
  EXPECT_TRUE(logs.Has("sendStaged: churn/stage: no dd-er in WQ[2] — staged result DROPPED"));
  // A TX of a node holding column sessions goes to its connectors, not the organizers.
  {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {{}, {}, blockchain::Pairs({org_.id()})};
  }
  {
    std::lock_guard lock(s_->colSessMu);
    s_->colSess[oc_.id()] = nullptr;
  }
  service::sendStagedAt(*s_, "TX", "{}", "PAY", {});
  const auto types = [](nettest::Peer& sink, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    for (const UDPMessage& m : servicetest::ReceiveEnvelopes(sink, wait)) out.push_back(m.Type);
    return out;
  };
  EXPECT_EQ(types(ocSink_, 1500ms), (std::vector<std::string>{"TX"}));
  EXPECT_TRUE(types(orgSink_, 300ms).empty());
  EXPECT_TRUE(logs.Has("sendStaged: PAY staged result sent to 1 dd-ers (itself false)"));
  // Any other type goes to the organizers.
  service::sendStagedAt(*s_, "UPDATE_STAGED", "{}", "churn", {});
  EXPECT_EQ(types(orgSink_, 1500ms), (std::vector<std::string>{"UPDATE_STAGED"}));
  std::lock_guard lock(s_->colSessMu);
  s_->colSess.clear();
}

}  // namespace
namespace {
TEST(RegistrationMsgJSON, RoundTrip) {
  service::RegistrationMsg msg;
  msg.Node = std::make_shared<Node>(Signed(Key{}, true, "1.2.3.4:5", {"a"}));
  const std::string text = brova::json::Encode(msg);
  auto back = brova::json::Decode<service::RegistrationMsg>(text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
  ASSERT_TRUE(back->Node);
  EXPECT_EQ(back->Node->Address, "1.2.3.4:5") << text;
  // The one key is the field's name.
  EXPECT_EQ(text.rfind("{\"Node\":{\"id\":", 0), 0u) << text;
}
}  // namespace
