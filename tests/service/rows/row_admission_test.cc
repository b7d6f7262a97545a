// Admission of node rows against a real chain with rows signed by real keys: every refusal of
// the admission rule with its heights, its log line and its reject line, the column order,
// the in-flight question, and the committer's rows from staged ones (fills, drops, one IP
// one DID, the one-entry copies).
#include "service/rows/row_admission.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/model/genesis.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "service/row_test_util.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using rowtest::Key;
using rowtest::Registered;
using rowtest::Signed;
using service::Admission;
using service::Service;

std::string Hex4(const common::Hash& h) { return brova::Sprintf("%x", brova::ByteView(h.data(), 4)); }

// The reject line's head and tail for a row (its middle is the row's short ID).
struct Reject {
  std::string head, tail;
};
bool Matches(const std::string& line, const Reject& r) {
  return line.rfind(r.head, 0) == 0 && line.size() >= r.tail.size() &&
         line.compare(line.size() - r.tail.size(), r.tail.size(), r.tail) == 0;
}

class RowAdmissionTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, true);
    ASSERT_TRUE(s_);
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Service> s_;
};

TEST_F(RowAdmissionTest, EveryLineAndReason) {
  const Key n, c1, c2, c3, other;
  const Key self{utils::BlsSign(keys_.service)};
  ASSERT_EQ(self.id(), s_->NodeID());
  const uint32_t cap = service::columnLimit(*s_, true, 30);
  ASSERT_EQ(service::columnLimit(*s_, false, 30), 5u);
  const std::string sn = utils::Short(n.id());

  // n's registered full row: registered at 5, address at 20, column at 7.
  const Node ex = Registered(n, true, "127.0.0.2:17939", 5, 20, 7,
                             {c1.id() + "@127.0.0.3:17939|7", c2.id() + "|7"});
  const Node exClient = Registered(n, false, "", 5, 20, 7, {c1.id() + "|7"});
  const auto keep = [&](std::string address = "127.0.0.2:17939", std::vector<std::string> col = {},
                        std::string domain = "") {
    return Signed(n, true, std::move(address), col.empty() ? std::vector<std::string>{c1.id(), c2.id()} : col,
                  std::move(domain));
  };
  std::vector<std::string> tooMany;
  for (uint32_t i = 0; i <= cap; ++i) tooMany.push_back(Key{}.id());
  Node badHash = keep();
  badHash.Domain = "changed.example.org";  // after signing
  Node badSig = keep();
  badSig.Signature = *other.k.Sign(brova::ByteView(badSig.Hash.data(), badSig.Hash.size()));
  const Node genesisRow = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  Node genesisMoved = genesisRow;
  genesisMoved.Address = "127.0.0.66:17939";
  const Node selfClientDomain = Signed(self, false, "", {}, "me.example.org");

  struct Case {
    const char* name;
    const Node* existing;
    std::optional<Node> candidate;
    uint32_t target;
    Admission want;
    std::string line;  // the admission's own line (a prefix of it), or none
    std::string kind;  // the reject line's kind; none when no reject line
  };
  const std::string domainRefused = "domain \"n.example.org\": a full server's host name only";
  const Case cases[] = {
      {"no candidate", &ex, std::nullopt, 30, {false, 5, 20, 7, true, "no row in the request"},
       "nodeUpdateAllow: candidate is nil at H_30 — rejected", "UPDATE"},
      {"hash not the content's, registered", &ex, badHash, 30,
       {false, 5, 20, 7, true, "the row's hash is not its content's"},
       "nodeUpdateAllow: " + sn + " NodeHash mismatch at H_30 (recomputed=" + Hex4(service::hashData(badHash)) +
           ", candidate.NodeHash=" + Hex4(badHash.Hash) + ")",
       "UPDATE"},
      {"hash not the content's, new", nullptr, badHash, 30,
       {false, 0, 0, 0, true, "the row's hash is not its content's"}, "nodeUpdateAllow: " + sn + " NodeHash mismatch", "REGISTER"},
      {"signed by another key", &ex, badSig, 30,
       {false, 5, 20, 7, true, "signature: not signed by the DID it names"},
       "nodeUpdateAllow: " + sn + " Signature verification failed at H_30: ", "UPDATE"},
      {"new client row", nullptr, Signed(n, false), 30, {true, 30, 30, 30, false, ""}, "", ""},
      {"new full row with a domain", nullptr, Signed(n, true, "127.0.0.2:1", {}, "n.example.org"), 30,
       {true, 30, 30, 30, false, ""}, "", ""},
      {"new client row with a domain", nullptr, Signed(n, false, "", {}, "n.example.org"), 30,
       {false, 0, 0, 0, false, domainRefused},
       "nodeUpdateAllow: " + sn + " domain \"n.example.org\" refused at H_30 (a full server's host name only)",
       "REGISTER"},
      {"new full row with an IP for a domain", nullptr, Signed(n, true, "", {}, "10.1.2.3"), 30,
       {false, 0, 0, 0, false, "domain \"10.1.2.3\": a full server's host name only"},
       "nodeUpdateAllow: " + sn + " domain \"10.1.2.3\" refused", "REGISTER"},
      {"own row: no reject line", nullptr, selfClientDomain, 30,
       {false, 0, 0, 0, false, "domain \"me.example.org\": a full server's host name only"},
       "nodeUpdateAllow: " + utils::Short(self.id()) + " domain", ""},
      {"persona changed", &ex, Signed(n, false), 30,
       {false, 5, 20, 7, true, "persona changed (IsFull true → false)"},
       "nodeUpdateAllow: " + sn + " identity mismatch at H_30 (IsFull existing=true candidate=false)", "UPDATE"},
      {"nothing changed", &ex, keep(), 30, {true, 5, 20, 7, false, ""}, "", ""},
      {"column only, within the cap", &ex, keep("127.0.0.2:17939", {c1.id(), c3.id()}), 30,
       {true, 5, 20, 30, false, ""}, "", ""},
      {"same connectors in another order is a change", &ex, keep("127.0.0.2:17939", {c2.id(), c1.id()}), 30,
       {true, 5, 20, 30, false, ""}, "", ""},
      {"over the full cap", &ex, keep("127.0.0.2:17939", tooMany), 30,
       {false, 5, 20, 7, false, brova::Sprintf("%d connectors, a star cell holds %d", cap + 1, cap)},
       brova::Sprintf("nodeUpdateAllow: %s Connectors %d > max %d at H_30 — rejected", sn, cap + 1, cap), "UPDATE"},
      {"over the client cap", &exClient,
       Signed(n, false, "", {c1.id(), c2.id(), c3.id(), Key{}.id(), Key{}.id(), Key{}.id()}), 30,
       {false, 5, 20, 7, false, "6 connectors, a star cell holds 5"},
       "nodeUpdateAllow: " + sn + " Connectors 6 > max 5 at H_30 — rejected", "UPDATE"},
      {"a domain on a registered client", &exClient, Signed(n, false, "", {c1.id()}, "n.example.org"), 30,
       {false, 5, 20, 7, false, domainRefused}, "nodeUpdateAllow: " + sn + " domain", "UPDATE"},
      {"address change one height early", &ex, keep("127.0.0.9:17939"), 29,
       {false, 5, 20, 7, false, "address change inside the throttle: last at H_20, allowed from H_30"}, "",
       "UPDATE"},
      {"address change at exactly +10", &ex, keep("127.0.0.9:17939"), 30, {true, 5, 30, 7, false, ""}, "", ""},
      {"domain change inside the throttle", &ex, keep("127.0.0.2:17939", {}, "n.example.org"), 25,
       {false, 5, 20, 7, false, "address change inside the throttle: last at H_20, allowed from H_30"}, "",
       "UPDATE"},
      {"domain and column change after the throttle", &ex, keep("127.0.0.2:17939", {c3.id()}, "n.example.org"), 31,
       {true, 5, 31, 31, false, ""}, "", ""},
      {"the built-in genesis row", nullptr, genesisRow, 0, {true, 0, 0, 0, false, ""}, "", ""},
      {"the built-in genesis row over its own", &genesisRow, genesisRow, 9, {true, 0, 0, 0, false, ""}, "", ""},
      {"another row under the genesis DID", &genesisRow, genesisMoved, 9,
       {false, 0, 0, 0, true, "the row's hash is not its content's"}, "nodeUpdateAllow: ", "UPDATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicetest::LogLines logs;
    const Admission got = service::nodeUpdateAllow(*s_, c.existing, c.candidate ? &*c.candidate : nullptr, c.target);
    EXPECT_EQ(got.allowed, c.want.allowed);
    EXPECT_EQ(got.hard, c.want.hard);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ((std::vector<uint32_t>{got.reg, got.addr, got.col}),
              (std::vector<uint32_t>{c.want.reg, c.want.addr, c.want.col}));
    const std::vector<std::string> own = logs.With("nodeUpdateAllow: ");
    if (c.line.empty()) {
      EXPECT_TRUE(own.empty()) << own.front();
    } else {
      ASSERT_EQ(own.size(), 1u);
      EXPECT_EQ(own[0].rfind(c.line, 0), 0u) << own[0];
    }
    const std::vector<std::string> rejects = logs.With("_REJECT_ pk");
    if (c.kind.empty()) {
      EXPECT_TRUE(rejects.empty());
    } else {
      ASSERT_EQ(rejects.size(), 1u);
      EXPECT_TRUE(Matches(rejects[0], {brova::Sprintf("_REJECT_ pk check H:%d ", c.target),
                                       " " + c.kind + ": " + c.want.reason}))
          << rejects[0];
    }
  }
}

TEST(SameCol, ByIdAtEveryPosition) {
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"x@127.0.0.1:17939|3", "y|4"}, {"x", "y|9"}, true},
      {{"x", "y"}, {"y", "x"}, false},
      {{"x"}, {"x", "y"}, false},
      {{"x|1"}, {"z|1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(service::sameCol(c.a, c.b), c.same) << c.a.size() << c.b.size();
}

TEST_F(RowAdmissionTest, InFlightInEitherPool) {
  const Key a, b, c;
  auto committed = std::make_shared<blockchain::Payload>();
  committed->Nodes.push_back(Signed(a, false));
  auto signedRecord = std::make_shared<service::FinalizedPayload>();
  signedRecord->Payload = std::make_shared<blockchain::Payload>();
  signedRecord->Payload->Nodes.push_back(Signed(b, false));
  {
    std::lock_guard lock(s_->mu);
    s_->committedPool["7"].push_back(committed);
    s_->finalizedPool["8"] = signedRecord;
    s_->finalizedPool["9"] = std::make_shared<service::FinalizedPayload>();  // nothing signed
  }
  EXPECT_TRUE(service::isNodeInFlight(*s_, a.id()));
  EXPECT_TRUE(service::isNodeInFlight(*s_, b.id()));
  EXPECT_FALSE(service::isNodeInFlight(*s_, c.id()));
}

// The committer's rows: rows refused, dropped or kept, in the order given.
TEST_F(RowAdmissionTest, CommitterRowsFromStaged) {
  const Key e, a, b, c, d, f, g, h;
  rowtest::Write(*s_, {{Registered(e, true, "127.0.0.2:17939", 1, 1, 1), Attr::REGISTRATION}});
  const Node genesisRow = blockchain::GetGenesisBlock()->Payload->Nodes[0];
  Node forged = Signed(g, true, "127.0.0.70:17939");
  forged.Signature = *a.k.Sign(brova::ByteView(forged.Hash.data(), forged.Hash.size()));
  Node withCentres = Signed(h, false);
  withCentres.Centers = {e.id() + "|1"};
  Node unnamed = Signed(a, false);
  unnamed.ID.clear();
  const std::vector<Node> rows = {
      Signed(a, true, "127.0.0.50:17939"),  // kept: claims 127.0.0.50
      Signed(b, true, "127.0.0.50:1"),      // a claimed the IP first
      Signed(c, true, "127.0.0.2:5"),       // e holds the IP in the chain
      Signed(d, true, "127.0.0.51:1"),      // an update of nobody
      Signed(e, true, "127.0.0.2:17939"),   // an update changing nothing
      Signed(f, false, "", {}, "f.example.org"),
      forged,
      unnamed,
      withCentres,  // not staged: kind 0
      genesisRow,
  };
  const std::map<std::string, Attr> staged = {
      {a.id(), Attr::REGISTRATION}, {b.id(), Attr::REGISTRATION}, {c.id(), Attr::REGISTRATION},
      {d.id(), Attr::UPDATE},       {e.id(), Attr::UPDATE},       {f.id(), Attr::REGISTRATION},
      {g.id(), Attr::REGISTRATION}, {genesisRow.ID, Attr::UPDATE},
  };
  servicetest::LogLines logs;
  const std::vector<Node> got = service::nodeUpdateWith(*s_, rows, 20, staged);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, a.id());
  EXPECT_EQ((std::vector<uint32_t>{got[0].RegHeight, got[0].AddrHeight, got[0].ConnectorsHeight}),
            (std::vector<uint32_t>{20, 20, 20}));
  EXPECT_EQ(got[1].ID, h.id());
  EXPECT_TRUE(got[1].Centers.empty());

  const auto notIncluded = [&](const Key& k) {
    return "nodeUpdate: " + utils::Short(k.id()) +
           " not included in payload at H_20 (see its own log line above for the specific reason)";
  };
  EXPECT_EQ(logs.With("nodeUpdate: "), (std::vector<std::string>{notIncluded(f), notIncluded(g)}));
  EXPECT_TRUE(logs.Has("nodeUpdateAllow: " + utils::Short(g.id()) + " Signature verification failed"));
  EXPECT_EQ(logs.With("_IPFCFS_ committer: ").size(), 2u);
  const std::vector<std::string> rejects = logs.With("_REJECT_ pk");
  const std::vector<Reject> want = {
      {"_REJECT_ pk commit H:20 ", " REGISTER: IP 127.0.0.50 is held by " + utils::Short(a.id()) +
                                       " (one IP, one DID, first come)"},
      {"_REJECT_ pk commit H:20 ", " REGISTER: IP 127.0.0.2 is held by " + utils::Short(e.id()) +
                                       " (one IP, one DID, first come)"},
      {"_REJECT_ pk commit H:20 ", " UPDATE: no row to update: the DID is not registered"},
      {"_REJECT_ pk check H:20 ", " REGISTER: domain \"f.example.org\": a full server's host name only"},
      {"_REJECT_ pk check H:20 ", " REGISTER: signature: not signed by the DID it names"},
  };
  ASSERT_EQ(rejects.size(), want.size()) << logs.All();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(Matches(rejects[i], want[i])) << rejects[i];
}

// Fills and changes of registered columns: the registration fill, the oracle's check of an
// update, the agentic fill from idle full servers and its one-entry copies.
TEST_F(RowAdmissionTest, CommitterColumns) {
  const Key e, c1, c2, n, u;
  const uint32_t cap = service::columnLimit(*s_, true, 20);
  rowtest::Write(*s_, {{Registered(c1, true, "127.0.0.11:17939", 1, 1, 1), Attr::REGISTRATION},
                       {Registered(c2, true, "127.0.0.12:17939", 1, 1, 1), Attr::REGISTRATION},
                       {Registered(e, true, "127.0.0.2:17939", 1, 1, 1, {c1.id() + "@127.0.0.11:17939|1"}),
                        Attr::REGISTRATION}});
  const auto one = [&](const Node& row, Attr kind) {
    return service::nodeUpdateWith(*s_, {row}, 20, {{row.ID, kind}});
  };
  servicetest::LogLines logs;
  EXPECT_TRUE(one(Signed(e, true, "127.0.0.2:17939", {c2.id()}, "e.example.org"), Attr::REGISTRATION).empty());
  EXPECT_TRUE(one(Signed(e, true, "127.0.0.9:17939", {c1.id()}), Attr::REGISTRATION).empty());
  EXPECT_FALSE(logs.Has("nodeUpdate: "));

  // A fill that adds c2 keeps e's address; c1 keeps its entry height.
  std::vector<Node> got = one(Signed(e, true, "127.0.0.9:17939", {c2.id()}), Attr::REGISTRATION);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Address, "127.0.0.2:17939");
  EXPECT_EQ(*got[0].Connectors, (std::vector<std::string>{c1.id() + "@127.0.0.11:17939|1",
                                                          c2.id() + "@127.0.0.12:17939|20"}));
  EXPECT_EQ((std::vector<uint32_t>{got[0].RegHeight, got[0].AddrHeight, got[0].ConnectorsHeight}),
            (std::vector<uint32_t>{1, 1, 20}));

  // An update that moves the address passes the oracle (no connector added).
  got = one(Signed(e, true, "127.0.0.3:17939", {c1.id()}), Attr::UPDATE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].AddrHeight, 20u);

  // Fewer than twice the cap idle full servers: a registration's column stays short.
  got = one(Signed(n, true, "127.0.0.30:17939"), Attr::REGISTRATION);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Connectors->empty());

  std::vector<std::pair<Node, Attr>> idle;
  std::vector<std::string> idleIds;
  for (uint32_t i = 0; i < 2 * cap; ++i) {
    const Key k;
    idle.emplace_back(Registered(k, true, brova::Sprintf("127.0.1.%d:17939", i + 1), 2, 2, 2), Attr::REGISTRATION);
    idleIds.push_back(k.id());
  }
  rowtest::Write(*s_, std::move(idle));
  got = one(Signed(u, true, "127.0.0.31:17939", {c1.id()}), Attr::REGISTRATION);
  ASSERT_EQ(got.size(), cap);  // the row and a copy for each of the cap - 1 added connectors
  ASSERT_EQ(got[0].Connectors->size(), cap);
  EXPECT_EQ(service::colIDs(*got[0].Connectors)[0], c1.id());
  for (uint32_t i = 1; i < cap; ++i) {
    EXPECT_EQ(got[i].ID, u.id());
    EXPECT_EQ(*got[i].Connectors, std::vector<std::string>{(*got[0].Connectors)[i]});
  }
}

}  // namespace
