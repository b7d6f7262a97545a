// Connector headers to client centres on real services: the connector's side with processes
// holding centre sessions to it as clients do (session_peer.h), the client's side with OCHDR
// data signed by fixture keys and the client's own row naming those connectors, and the
// stored own-wallet record in the real local state database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/colq/client_headers.h"
#include "service/colq/ochdr_tables.h"
#include "service/core/own_wallet.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/session_peer.h"
#include "testing/child_process.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using namespace std::chrono_literals;
using nettest::Eventually;
using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using servicetest::Recorder;
using service::Service;

VIMO_CHILD(session_peer) { return sessiontest::RunPeer(args); }

brova::ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The co-signatures and signed marks the service hands its evidence; noteOCSig answers
// `accept`.
class Watched : public service::NoEvidence {
 public:
  explicit Watched(Recorder& rec) : rec_(rec) {}
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView) override {
    rec_.Note(brova::Sprintf("ocsig %d %s %s", h, oc.substr(0, 8), hash.String().substr(0, 8)));
    return accept.load();
  }
  void noteSigned(uint32_t h, const std::string& centre) override {
    rec_.Note(brova::Sprintf("signed %d %s", h, centre.substr(0, 8)));
  }
  std::atomic<bool> accept{true};

 private:
  Recorder& rec_;
};

// The node's signer, refusing the cell messages in `refuse`.
class Refusing : public service::CellSigner {
 public:
  explicit Refusing(std::shared_ptr<const utils::BlsSign> key) : key_(std::move(key)) {}
  brova::Result<brova::Bytes> signCell(const common::Hash& msg) override {
    {
      std::lock_guard lock(mu_);
      if (refuse_.contains(msg)) return brova::Fail(brova::Error::New("refused"));
    }
    return key_->Sign(msg);
  }
  void Refuse(const common::Hash& msg) {
    std::lock_guard lock(mu_);
    refuse_.insert(msg);
  }

 private:
  std::shared_ptr<const utils::BlsSign> key_;
  std::mutex mu_;
  std::set<common::Hash> refuse_;  // guarded by mu_
};

// A client process holding a centre session to the connector.
struct CentreProcess {
  testutil::ChildProcess child;
  std::string did;

  explicit CentreProcess(const std::string& syncAddr) : child("session_peer", {"dial", syncAddr}) {
    if (auto l = child.ReadLine(20s); l && l->rfind("DID ", 0) == 0) did = l->substr(4);
    EXPECT_TRUE(child.ReadUntil("DIALLED", 20s)) << child.Output();
  }
  // The next OCHDR envelope this process received within `limit`; none when none came.
  std::optional<service::net::UDPMessage> Header(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !child.ReadUntil("FRAME ", left)) return std::nullopt;
      std::optional<std::string> line = child.ReadLine(5s);
      if (!line) return std::nullopt;
      // {"type":"envelope","env":<envelope>}
      const size_t at = line->find("\"env\":");
      if (at == std::string::npos || line->back() != '}') continue;
      const std::string env = line->substr(at + 6, line->size() - at - 7);
      auto m = service::net::decodeEnvelope(View(env));
      if (m && m->Type == "OCHDR") return *m;
    }
  }
};

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    Service::Options o = servicetest::Options(keys, /*full=*/true);
    o.rounds = false;
    o.sessionIdle = brova::Duration(60s);
    o.evidence = watched;
    // The service's own header push stays out of the way of the one under test.
    o.remote = std::make_shared<service::NoRemoteQueries>();
    s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    self = s->NodeID();
    signer = std::make_shared<Refusing>(s->sign);
  }
  void TearDown() override {
    if (s) s->Stop();
  }
  blockchain::BlockPtr Append(uint32_t salt) {
    blockchain::BlockPtr b = blockchain::handletest::Passive(*s->Latest(), salt);
    EXPECT_TRUE(blockchain::Append_Block(*s->chain, b));
    return b;
  }

  Home home;
  Keys keys;
  Recorder rec;
  LogLines log;
  std::shared_ptr<Watched> watched = std::make_shared<Watched>(rec);
  std::shared_ptr<Service> s;
  std::string self;
  std::shared_ptr<Refusing> signer;
};

TEST_F(Connector, OneSignedHeaderPerHeightToEachClientCentre) {
  const std::vector<std::string> servers = s->tcp.addresses();
  ASSERT_FALSE(servers.empty());
  CentreProcess a(servers[0]), b(servers[0]);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(s->centerSessMu);
    return s->centerSess.contains(a.did) && s->centerSess.contains(b.did);
  }));
  service::ClientHeaders ch(*s, home.state(), signer);

  // A block the chain has moved past is not sent, and claims no height.
  const blockchain::BlockPtr before = s->Latest();
  const blockchain::BlockPtr tip = Append(1);
  ch.headerToClients(before);
  EXPECT_EQ(ch.hdrSentH.load(), 0u);

  // The tip goes to both centres, each signed for its centre.
  const uint32_t h = tip->Head().Height;
  const common::Hash hash = blockchain::BlockHash(*tip->Header);
  ch.headerToClients(tip);
  for (CentreProcess* c : {&a, &b}) {
    std::optional<service::net::UDPMessage> m = c->Header(10s);
    ASSERT_TRUE(m) << c->child.Output();
    EXPECT_EQ(m->Height, h);
    auto got = brova::json::Decode<service::OCHdr>(m->Data.text());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->Hdr);
    EXPECT_EQ(*got->Hdr, *tip->Header);
    EXPECT_EQ(got->OC, self);
    EXPECT_FALSE(utils::VerifyStrofPublic(self, blockchain::CellMsg(h, c->did, self, hash),
                                          got->Sig));
    // Signed for this centre only.
    const std::string other = c == &a ? b.did : a.did;
    EXPECT_TRUE(utils::VerifyStrofPublic(self, blockchain::CellMsg(h, other, self, hash),
                                         got->Sig));
  }
  EXPECT_EQ(log.With(brova::Sprintf("_OCHDR_ H:%d header sent to 2/2 client centres", h)).size(),
            1u)
      << log.All();
  EXPECT_EQ(rec.Count(brova::Sprintf("signed %d %s", h, a.did.substr(0, 8))), 1u);
  EXPECT_EQ(rec.Count(brova::Sprintf("signed %d %s", h, b.did.substr(0, 8))), 1u);

  // A second block at the same height (a fork switch) sends nothing more.
  blockchain::BlockPtr rival = blockchain::handletest::Passive(*before, 2);
  ch.headerToClients(rival);
  EXPECT_FALSE(a.Header(1500ms));
  EXPECT_FALSE(b.Header(10ms));
  EXPECT_EQ(log.With("_OCHDR_").size(), 1u);

  // A failing signature skips its centre; the other still gets the next height.
  rec.Clear();
  const blockchain::BlockPtr next = Append(3);
  const uint32_t h2 = next->Head().Height;
  signer->Refuse(blockchain::CellMsg(h2, a.did, self, blockchain::BlockHash(*next->Header)));
  ch.headerToClients(next);
  std::optional<service::net::UDPMessage> m = b.Header(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Height, h2);
  EXPECT_FALSE(a.Header(1500ms));
  EXPECT_TRUE(log.Has(brova::Sprintf("_OCHDR_ H:%d header sent to 1/2 client centres", h2)))
      << log.All();
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{brova::Sprintf("signed %d %s", h2,
                                                                 b.did.substr(0, 8))});
}

TEST_F(Connector, NoClientCentreNoSignatureNoLine) {
  service::ClientHeaders ch(*s, home.state(), signer);
  ch.headerToClients(Append(1));
  EXPECT_FALSE(log.Has("_OCHDR_"));
  EXPECT_TRUE(rec.Calls().empty());
}

// ---- The client ----

// A client's registry read of its own row, answered from `row`; every other call fails.
class OwnRowAnswers : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view function,
                                        std::string_view input) override {
    std::lock_guard lock(mu);
    if (function == "GetPKById" && input == brova::json::Encode(row.ID)) {
      return brova::json::Encode(blockchain::NodeToBytes(&row));
    }
    return brova::Fail(brova::Error::New("not asked in this test"));
  }
  std::mutex mu;
  blockchain::Node row;  // guarded by mu once the service runs
};

class Client : public ::testing::Test {
 protected:
  // evidence: the service's own when null.
  // rowless: the registry holds no row of this node.
  void Start(std::shared_ptr<service::Evidence> evidence, bool full = false,
             bool rowless = false) {
    self = utils::BlsSign(keys.service).DID();
    std::vector<std::string> column;
    for (const auto& oc : ocs) column.push_back(oc->DID() + "|1");
    answers->row = blockchain::handletest::Row(rowless ? std::string("nobody") : self, 1,
                                               column, /*full=*/false);
    Service::Options o = servicetest::Options(keys, full);
    o.rounds = false;
    o.remote = answers;
    o.evidence = std::move(evidence);
    s = servicetest::Build(std::move(o));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->NodeID(), self);
    ch = std::make_unique<service::ClientHeaders>(*s, home.state());
  }
  void TearDown() override {
    if (s) s->Stop();
  }
  static blockchain::BlockHeader Hdr(uint32_t h) {
    blockchain::BlockHeader hdr;
    hdr.Type = 1;
    hdr.Height = h;
    hdr.Timestamp = 1'800'000'000'000'000'000 + h;
    hdr.NodeID = blockchain::handletest::DID(7);
    hdr.PrevHash[0] = static_cast<uint8_t>(h);
    return hdr;
  }
  // The OCHDR data of hdr from connector `oc`, signed by `by` (oc's own key unless given).
  std::string Data(const blockchain::BlockHeader& hdr, const utils::BlsSign& oc,
                   const utils::BlsSign* by = nullptr) {
    const common::Hash msg = blockchain::CellMsg(hdr.Height, self, oc.DID(),
                                                 blockchain::BlockHash(hdr));
    service::OCHdr d{std::make_shared<blockchain::BlockHeader>(hdr), oc.DID(),
                     *(by ? by : &oc)->Sign(msg)};
    return brova::json::Encode(d);
  }
  void Take(const std::string& data) { ch->takeOCHdr(View(data)); }
  uint32_t Tip() { return s->GetLatestBlockHeight(); }
  size_t Rows(const utils::BlsSign& oc) {
    return service::readOchdrRows(ch->tables().ochdrFilePath(oc.DID())).size();
  }

  Home home;
  Keys keys;
  Recorder rec;
  LogLines log;
  std::vector<std::shared_ptr<utils::BlsSign>> ocs = {
      std::make_shared<utils::BlsSign>(utils::NewBlsKeyPair()),
      std::make_shared<utils::BlsSign>(utils::NewBlsKeyPair()),
      std::make_shared<utils::BlsSign>(utils::NewBlsKeyPair())};
  utils::BlsSign outsider{utils::NewBlsKeyPair()};
  std::shared_ptr<OwnRowAnswers> answers = std::make_shared<OwnRowAnswers>();
  std::shared_ptr<Service> s;
  std::unique_ptr<service::ClientHeaders> ch;
  std::string self;
};

TEST_F(Client, ThreeConnectorsOfOneHeightMoveTheTipOnce) {
  auto watched = std::make_shared<Watched>(rec);
  Start(watched);
  const blockchain::BlockHeader hdr = Hdr(10);
  for (const auto& oc : ocs) Take(Data(hdr, *oc));

  EXPECT_EQ(ch->clientTip.load(), 10u);
  EXPECT_EQ(Tip(), 10u);
  ASSERT_TRUE(s->Latest());
  EXPECT_EQ(*s->Latest()->Header, hdr);
  const std::string seen = blockchain::BlockHash(hdr).String().substr(0, 8);
  for (const auto& oc : ocs) {
    EXPECT_EQ(rec.Count(brova::Sprintf("ocsig 10 %s %s", oc->DID().substr(0, 8), seen)), 1u);
    EXPECT_EQ(Rows(*oc), 1u);
  }
  EXPECT_EQ(log.With("_CLIENTH_ H:10 from its OCs (").size(), 1u) << log.All();

  // At or below the tip: recorded, but the tip stays.
  Take(Data(Hdr(9), *ocs[0]));
  Take(Data(hdr, *ocs[0]));
  EXPECT_EQ(rec.Count(brova::Sprintf("ocsig 9 %s %s", ocs[0]->DID().substr(0, 8),
                                     blockchain::BlockHash(Hdr(9)).String().substr(0, 8))),
            1u);
  EXPECT_EQ(Rows(*ocs[0]), 2u);
  EXPECT_EQ(Tip(), 10u);
  EXPECT_EQ(log.With("_CLIENTH_").size(), 1u);

  // Refused by the evidence: nothing recorded, nothing moved.
  watched->accept = false;
  Take(Data(Hdr(11), *ocs[1]));
  EXPECT_EQ(Tip(), 10u);
  EXPECT_EQ(Rows(*ocs[1]), 1u);
}

// Pads OCHDR data with an unknown key to exactly n bytes.
std::string PadTo(std::string data, size_t n) {
  const std::string head = data.substr(0, data.size() - 1) + R"(,"pad":")";
  const std::string tail = "\"}";
  EXPECT_LE(head.size() + tail.size(), n);
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Client, BadOrOversizedDataIsDropped) {
  Start(std::make_shared<Watched>(rec));
  const utils::BlsSign& oc = *ocs[0];
  const std::string sig = brova::json::Encode(brova::Bytes(64, 7));
  struct Case {
    const char* name;
    std::string data;
    bool taken;
  };
  auto with = [&](uint32_t h, const std::string& ocText, size_t sigLen) {
    service::OCHdr d{std::make_shared<blockchain::BlockHeader>(Hdr(h)), ocText,
                     brova::Bytes(sigLen, 9)};
    return brova::json::Encode(d);
  };
  const std::vector<Case> cases = {
      {"65,536 bytes", PadTo(Data(Hdr(20), oc), service::kOCHdrMaxData), true},
      {"65,537 bytes", PadTo(Data(Hdr(21), oc), service::kOCHdrMaxData + 1), false},
      {"a 256-byte signature", with(22, oc.DID(), 256), true},
      {"a 257-byte signature", with(23, oc.DID(), 257), false},
      {"a 512-byte connector ID", with(24, std::string(512, 'a'), 64), true},
      {"a 513-byte connector ID", with(25, std::string(513, 'a'), 64), false},
      {"no connector ID", with(26, "", 64), false},
      {"no signature", with(27, oc.DID(), 0), false},
      {"no header", R"({"oc":")" + oc.DID() + R"(","sig":)" + sig + "}", false},
      {"not JSON", "{\"hdr\":", false},
  };
  uint32_t tip = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    Take(c.data);
    EXPECT_EQ(rec.Calls().size(), c.taken ? 1u : 0u);
    if (c.taken) tip = ch->clientTip.load();
    EXPECT_EQ(ch->clientTip.load(), tip);
  }
  EXPECT_EQ(tip, 24u);
}

TEST_F(Client, TheDefaultChecksTakeOnlyTheColumnsGoodSignatures) {
  Start(nullptr);
  // A connector outside the column, and one of the column with another's signature.
  Take(Data(Hdr(30), outsider));
  Take(Data(Hdr(31), *ocs[1], ocs[2].get()));
  EXPECT_EQ(ch->clientTip.load(), 0u);
  EXPECT_FALSE(log.Has("_CLIENTH_"));
  EXPECT_EQ(Rows(outsider), 0u);
  EXPECT_EQ(Rows(*ocs[1]), 0u);

  // A good one moves the tip and is recorded.
  Take(Data(Hdr(32), *ocs[1]));
  EXPECT_EQ(ch->clientTip.load(), 32u);
  EXPECT_EQ(Tip(), 32u);
  EXPECT_EQ(Rows(*ocs[1]), 1u);
}

// Before its registration a client knows no column, only the seed it holds a session to: a
// header that seed signed for it starts the registration there, and moves nothing.
TEST_F(Client, ARowlessClientRegistersWithTheSeedThatSignedForIt) {
  Start(nullptr, /*full=*/false, /*rowless=*/true);
  {
    std::lock_guard lock(s->colSessMu);
    s->seedSessID["198.18.0.1"] = ocs[0]->DID();
    s->colSess[ocs[0]->DID()] = nullptr;
    s->colSess[ocs[1]->DID()] = nullptr;  // held, but not as the seed
  }
  const std::string fill = "registerFillTo: REGISTRATION (fill 1/5) sent to ";
  Take(Data(Hdr(40), *ocs[1]));
  Take(Data(Hdr(41), *ocs[0], ocs[2].get()));  // the seed's ID, another's signature
  Take(Data(Hdr(42), *ocs[0]));
  EXPECT_TRUE(Eventually([&] { return log.Has(fill); }, 10s)) << log.All();
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> sent = log.With(fill);
  ASSERT_EQ(sent.size(), 1u) << log.All();
  EXPECT_NE(sent[0].find(utils::Short(ocs[0]->DID())), std::string::npos) << sent[0];
  EXPECT_EQ(ch->clientTip.load(), 0u);
  EXPECT_FALSE(log.Has("_CLIENTH_"));
  for (const auto& oc : ocs) EXPECT_EQ(Rows(*oc), 0u);

  // The registration lands: without change notices the row is read again for the seed's
  // next header, which is then taken as any connector's.
  {
    std::lock_guard lock(answers->mu);
    answers->row.ID = self;
    answers->row.Connectors = std::vector<std::string>{ocs[0]->DID() + "|1"};
  }
  Take(Data(Hdr(43), *ocs[0]));
  EXPECT_EQ(ch->clientTip.load(), 43u);
  EXPECT_EQ(Rows(*ocs[0]), 1u);
  EXPECT_TRUE(log.Has("_CLIENTH_ H:43 from its OCs (")) << log.All();
  std::lock_guard lock(s->colSessMu);
  s->colSess.clear();  // no sessions to close at the stop
}

TEST_F(Client, AFullServerIgnoresHeaders) {
  Start(std::make_shared<Watched>(rec), /*full=*/true);
  const uint32_t before = Tip();
  Take(Data(Hdr(before + 5), *ocs[0]));
  EXPECT_TRUE(rec.Calls().empty());
  EXPECT_EQ(ch->clientTip.load(), 0u);
  EXPECT_EQ(Tip(), before);
}

// ---- The own-wallet record ----

TEST(OwnWallet, OnAFullServerRefreshesMoveForwardAndWalletOfReadsTheChain) {
  Home home;
  Keys keys;
  std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, /*full=*/true);
  ASSERT_TRUE(s);
  const std::string self = s->NodeID();
  const blockchain::WalletBalance chain = blockchain::WalletOf(*s->chain, self);
  ASSERT_TRUE(service::keepOwnWallet(*s, {chain.balance + 500, 3, 120}));
  // A refresh for an older tip arrives late: the record stays.
  service::refreshOwnWallet(*s, 118);
  std::optional<service::OwnWallet> w = service::storedOwnWallet(*s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->H, 120u);
  EXPECT_EQ(w->Bal, chain.balance + 500);
  service::refreshOwnWallet(*s, 121);
  w = service::storedOwnWallet(*s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->H, 121u);
  EXPECT_EQ(w->Bal, chain.balance);
  EXPECT_EQ(w->Paid, chain.paid);
  ASSERT_TRUE(service::keepOwnWallet(*s, {chain.balance + 9, 1, 200}));
  EXPECT_EQ(service::walletOf(*s, self),
            (std::pair<int64_t, uint32_t>{chain.balance, chain.paid}));
  s->Stop();
}

TEST(OwnWallet, OnAClientTheOwnIDAnswersTheStoredRecord) {
  Home home;
  Keys keys;
  std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, /*full=*/false);
  ASSERT_TRUE(s);
  const std::string self = s->NodeID();
  ASSERT_TRUE(service::keepOwnWallet(*s, {700, 9, 5}));
  EXPECT_FALSE(service::keepOwnWallet(*s, {800, 9, 5}));
  EXPECT_EQ(service::walletOf(*s, self), (std::pair<int64_t, uint32_t>{700, 9}));
  EXPECT_NE(service::walletOf(*s, blockchain::handletest::DID(3)),
            (std::pair<int64_t, uint32_t>{700, 9}));
  s->Stop();
}

}  // namespace
