// Transaction intake on a real service and chain: senders registered in block 1 with keys made
// here (so they hold the registration grant), the worker queue set by the test. Covers the
// intake's every outcome with its exact line, the signature checks of lists (subjects, names
// as of the height before, slashes, the batch's first failure), the pool's staging rules and
// bound, the in-flight test and the two refusal lines.
#include "service/payload/tx_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/round/roles.h"
#include "service/rows/row_admission.h"
#include "service/service_test_util.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using blockchain::TX;
using service::Service;
using service::UDPMessage;
using utils::Short;

constexpr uint64_t kCoin = blockchain::kCoin;

// The first three bytes of the transaction's hash in hex, as the lines show them.
std::string K(const TX& tx) {
  const common::Hash h = blockchain::BlockHash(tx);
  return brova::HexEncode(brova::ByteView(h.data(), 3));
}

// The transaction signed by `by` over its hash.
TX Signed(TX tx, const utils::BlsSign& by) {
  const common::Hash h = blockchain::BlockHash(tx);
  tx.Signature = *by.Sign(brova::ByteView(h.data(), h.size()));
  return tx;
}

TX Pay(const std::string& from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Balance = amount;
  return tx;
}

// The error a wrong signature gives, as the signature check reports it.
std::string SigErr(const std::string& did, const TX& tx) {
  const common::Hash h = blockchain::BlockHash(tx);
  return utils::VerifyStrofPublic(did, brova::ByteView(h.data(), h.size()), tx.Signature).Message();
}

UDPMessage Envelope(const std::string& data) {
  UDPMessage m;
  m.Type = "TX";
  m.Data = brova::json::RawJSON(data);
  return m;
}
UDPMessage Envelope(const TX& tx) { return Envelope(brova::json::Encode(tx)); }

// A slash of the alarm `cb` naming `of`, submitted (and signed) by `by`.
TX Slash(const blockchain::ClockBlock& cb, const std::string& of, const utils::BlsSign& by) {
  TX tx;
  tx.To = by.DID();
  const std::string json = brova::json::Encode(cb);
  tx.Slash = brova::Bytes(json.begin(), json.end());
  tx.SlashOf = of;
  return Signed(tx, by);
}

// A clock block of version `version` by `by` at height 1, carrying a block of its own; signed
// by `signer` (`by` itself when null), or not at all.
blockchain::ClockBlock Alarm(const utils::BlsSign& by, uint32_t version,
                             const utils::BlsSign* signer = nullptr, bool sign = true) {
  blockchain::ClockBlock cb;
  cb.NewBlock = std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(1, by.DID()));
  cb.Header->NodeID = by.DID();
  cb.Header->Height = 1;
  cb.Header->Version = version;
  cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
  if (sign) {
    const common::Hash h = *blockchain::BlockHash(cb);
    cb.Signature = *(signer != nullptr ? signer : &by)->Sign(brova::ByteView(h.data(), h.size()));
  }
  return cb;
}

class TxIntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test drives intake itself: no rounds of the service's own.
    s_ = servicetest::BuildQuiet(keys_, true);
    ASSERT_TRUE(s_);
    // Block 1 registers the senders (each gets the grant); block 2 registers the name "zed"
    // to alice, block 3 gives it to bob.
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (const utils::BlsSign* k : {&alice_, &bob_, &carol_}) {
      rows.emplace_back(blockchain::handletest::Row(k->DID(), 1), blockchain::Attr::REGISTRATION);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.ID < b.first.ID; });
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    SetQueue(true);
  }

  // Appends the name blocks: "zed" registered by alice at 2, given to bob at 3.
  void NameBlocks() {
    TX reg;
    reg.From = alice_.DID();
    reg.Name = "zed";
    reg.Balance = blockchain::kNameFee;
    TX give;
    give.From = alice_.DID();
    give.To = bob_.DID();
    give.Name = "zed";
    for (const TX& tx : {reg, give}) {
      auto b = blockchain::handletest::MakeBlock(*s_->Latest(), {});
      b->Payload->Names = {Signed(tx, alice_)};
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, b));
    }
    ASSERT_EQ(s_->GetLatestBlockHeight(), 3u);
  }

  // Three rows; this node in row 2 when `organizes`, else in row 0.
  void SetQueue(bool organizes, size_t rows = 3) {
    const std::string self = s_->NodeID();
    const std::string other(256, 'a');
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue.clear();
    for (size_t i = 0; i < rows; ++i) {
      const bool in = organizes ? i == 2 : i == 0;
      s_->chain->WorkerQueue.push_back(blockchain::Pairs(in ? service::DIDs{other, self} : service::DIDs{other}));
    }
  }

  size_t Pending() {
    std::lock_guard lock(s_->pendingTX.mu);
    return s_->pendingTX.txs.size();
  }
  bool Staged(const TX& tx) {
    std::lock_guard lock(s_->pendingTX.mu);
    return s_->pendingTX.txs.contains(blockchain::TXKey(tx));
  }
  std::optional<blockchain::ReplayPos> PosOf(const TX& tx) {
    std::lock_guard lock(s_->pendingTX.mu);
    auto it = s_->pendingTX.pos.find(blockchain::TXKey(tx));
    if (it == s_->pendingTX.pos.end()) return std::nullopt;
    return it->second;
  }

  // The lines the intake of the envelope logs, the pool left empty before.
  std::vector<std::string> Intake(const UDPMessage& m) {
    servicetest::LogLines logs;
    service::handleTX(*s_, m);
    std::vector<std::string> out;
    for (const std::string& l : logs.With("")) {
      if (l.starts_with("_REJECT_") || l.starts_with("TX: ")) out.push_back(l);
    }
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  const utils::BlsSign alice_{utils::NewBlsKeyPair()};
  const utils::BlsSign bob_{utils::NewBlsKeyPair()};
  const utils::BlsSign carol_{utils::NewBlsKeyPair()};
  const utils::BlsSign mallory_{utils::NewBlsKeyPair()};  // registered nowhere
  std::shared_ptr<Service> s_;
};

TEST(TxItem, KindsAndAmountsInHundredthsTruncated) {
  const std::string a = std::string(256, 'a'), b = std::string(255, 'b') + "c";
  TX slash;
  slash.To = a;
  slash.Slash = brova::Bytes{'{', '}'};
  slash.Name = "ignored";  // a slash stays a slash whatever else it names
  TX paycheck;
  paycheck.To = a;
  paycheck.Balance = 7 * kCoin;
  TX reg;
  reg.From = a;
  reg.Name = "zed";
  reg.Balance = 100 * kCoin;
  TX give = reg;
  give.To = b;
  const struct {
    TX tx;
    std::string kind, item;
  } cases[] = {
      {Pay(a, b, 150'000'000), "pay", "pays " + Short(b) + " 1.50 (" + K(Pay(a, b, 150'000'000)) + ")"},
      {Pay(a, b, 199'999'999), "pay", "pays " + Short(b) + " 1.99 (" + K(Pay(a, b, 199'999'999)) + ")"},
      {Pay(a, b, 1'005'000'000), "pay", "pays " + Short(b) + " 10.05 (" + K(Pay(a, b, 1'005'000'000)) + ")"},
      {Pay(a, b, 999'999), "pay", "pays " + Short(b) + " 0.00 (" + K(Pay(a, b, 999'999)) + ")"},
      {reg, "name", "registers \"zed\", fee 100.00 (" + K(reg) + ")"},
      {give, "name", "gives \"zed\" to " + Short(b) + " (" + K(give) + ")"},
      {slash, "slash", K(slash)},
      {paycheck, "paycheck", K(paycheck)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::txKind(c.tx), c.kind) << c.item;
    EXPECT_EQ(service::txItem(c.tx), c.item);
  }
}

TEST_F(TxIntakeTest, WillOrganizeOnlyInRowTwoOfThreeOrMore) {
  const struct {
    bool organizes;
    size_t rows;
    bool want;
  } cases[] = {{true, 3, true}, {true, 4, true}, {false, 3, false}, {true, 2, false}};
  for (const auto& c : cases) {
    SetQueue(c.organizes, c.rows);
    EXPECT_EQ(service::willOrganize(*s_), c.want) << c.organizes << " " << c.rows;
  }
}

// Every outcome of one envelope at tip 1 (checked at 3), with the lines it logs.
TEST_F(TxIntakeTest, IntakeOutcomes) {
  const TX good = Signed(Pay(alice_.DID(), bob_.DID(), 150'000'000), alice_);
  const TX forged = Signed(Pay(alice_.DID(), bob_.DID(), 150'000'000), mallory_);
  const TX overspent = Signed(Pay(alice_.DID(), bob_.DID(), 5000 * kCoin), alice_);
  const TX unknown = Signed(Pay("nosuchname", bob_.DID(), kCoin), alice_);
  const std::string head = "_REJECT_ pay intake H:3 " + Short(alice_.DID()) + " ";
  const std::string notJSON = "[1,2]";
  const struct {
    std::string name;
    UDPMessage m;
    bool organizes;
    std::vector<std::string> lines;
    bool staged;
  } cases[] = {
      {"valid", Envelope(good), true, {}, true},
      {"not an organizer", Envelope(good), false, {}, false},
      {"signed with another key", Envelope(forged), true,
       {head + "pays " + Short(bob_.DID()) + " 1.50 (" + K(forged) + "): TX of " +
        Short(alice_.DID()) + ": signature not the DID's the subject names: " +
        SigErr(alice_.DID(), forged)},
       false},
      {"overspent", Envelope(overspent), true,
       {head + "pays " + Short(bob_.DID()) + " 5000.00 (" + K(overspent) + "): " +
        blockchain::TXCheckAfter(*s_->chain, {}, {overspent}, 3).Message()},
       false},
      {"no such subject", Envelope(unknown), true,
       {"_REJECT_ pay intake H:3 " + Short("nosuchname") + "(as \"nosuchname\") pays " +
        Short(bob_.DID()) + " 1.00 (" +
        K(unknown) + "): TX: subject " + blockchain::errNoSuchName("nosuchname").Message()},
       false},
      {"not a transaction", Envelope(notJSON), true,
       {"TX: unmarshal: " + brova::json::Decode<TX>(notJSON).error().Message()}, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(s_->pendingTX.mu);
      s_->pendingTX.txs.clear();
    }
    SetQueue(c.organizes);
    EXPECT_EQ(Intake(c.m), c.lines) << c.name;
    EXPECT_EQ(Pending(), c.staged ? 1u : 0u) << c.name;
  }
}

TEST_F(TxIntakeTest, ReplayPositionsOfEnvelopesAndStagings) {
  const TX tx = Signed(Pay(alice_.DID(), bob_.DID(), kCoin), alice_);
  TX resigned = tx;  // the same hash, another signature
  resigned.Signature = *alice_.Sign(brova::ByteView(reinterpret_cast<const uint8_t*>("x"), 1));

  // The first staging has no position; the second, of the same hash, brings one.
  ASSERT_TRUE(Intake(Envelope(tx)).empty());
  UDPMessage second = Envelope(resigned);
  second.ReplayFromH = 7;
  second.ReplayOrd = 2;
  common::Hash h{};
  h[0] = 0xab;
  h[31] = 0xcd;
  second.ReplayHash = brova::HexEncode(brova::ByteView(h.data(), h.size()));
  // The second's signature is not alice's over the hash: staged directly, as a maker does.
  ASSERT_TRUE(service::stageTXAt(*s_, resigned, service::net::replayPosOf(&second)));
  {
    std::lock_guard lock(s_->pendingTX.mu);
    ASSERT_EQ(s_->pendingTX.txs.size(), 1u);
    EXPECT_EQ(s_->pendingTX.txs.begin()->second.Signature, tx.Signature);
  }
  std::optional<blockchain::ReplayPos> pos = PosOf(tx);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->FromH, 7u);
  EXPECT_EQ(pos->Ord, 2u);
  EXPECT_EQ(pos->Hash, h);
  // A later staging without a position keeps it.
  ASSERT_TRUE(service::stageTXAt(*s_, tx, {}));
  EXPECT_TRUE(PosOf(tx));

  // An "rh" that is not 64 hex digits gives a zero hash; the transaction is staged.
  const TX other = Signed(Pay(bob_.DID(), alice_.DID(), kCoin), bob_);
  for (const std::string& rh : {std::string("xyz"), std::string(62, 'a'), std::string(64, 'g')}) {
    UDPMessage m = Envelope(other);
    m.ReplayFromH = 9;
    m.ReplayOrd = 1;
    m.ReplayHash = rh;
    ASSERT_TRUE(Intake(m).empty()) << rh;
    pos = PosOf(other);
    ASSERT_TRUE(pos) << rh;
    EXPECT_EQ(pos->FromH, 9u);
    EXPECT_EQ(pos->Hash, common::Hash{}) << rh;
  }
}

TEST_F(TxIntakeTest, InFlightTransactionsAreDroppedSilently) {
  const TX tx = Signed(Pay(alice_.DID(), bob_.DID(), kCoin), alice_);
  const blockchain::BlockPtr tip = s_->Latest();
  const uint32_t label = tip->Head().Height;
  common::Hash otherTip = blockchain::BlockHash(*tip);
  otherTip[0] ^= 1;
  const auto payload = [](uint32_t h, std::vector<TX> txs, std::vector<TX> names = {}) {
    auto p = std::make_shared<blockchain::Payload>();
    p->Height = h;
    p->TXs = std::move(txs);
    p->Names = std::move(names);
    return p;
  };
  const struct {
    std::string name;
    std::shared_ptr<blockchain::Payload> committed;  // in the committed pool
    std::optional<common::Hash> signedOn;            // a signed record of `committed` on it
    bool inFlight;
  } cases[] = {
      {"committed for the tip's label", payload(label, {tx}), std::nullopt, true},
      {"committed as a name", payload(label, {}, {tx}), std::nullopt, true},
      {"committed for another label", payload(label + 1, {tx}), std::nullopt, false},
      {"signed on the tip", payload(label + 1, {tx}), blockchain::BlockHash(*tip), true},
      {"signed on another tip", payload(label, {tx}), otherTip, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(s_->mu);
      s_->committedPool.clear();
      s_->finalizedPool.clear();
      if (c.signedOn) {
        auto r = std::make_shared<service::FinalizedPayload>();
        r->Payload = c.committed;
        r->PrevHash = *c.signedOn;
        s_->finalizedPool["signer"] = r;
      } else {
        s_->committedPool["committer"].push_back(c.committed);
      }
    }
    {
      std::lock_guard lock(s_->pendingTX.mu);
      s_->pendingTX.txs.clear();
    }
    EXPECT_EQ(service::payInFlight(*s_, tx), c.inFlight) << c.name;
    EXPECT_TRUE(Intake(Envelope(tx)).empty()) << c.name;
    EXPECT_EQ(Staged(tx), !c.inFlight) << c.name;
  }
}

TEST_F(TxIntakeTest, AFullPoolRefusesNewTransactions) {
  const TX tx = Signed(Pay(alice_.DID(), bob_.DID(), 150'000'000), alice_);
  const TX held = Signed(Pay(bob_.DID(), alice_.DID(), kCoin), bob_);
  ASSERT_TRUE(service::stageTXAt(*s_, held, {}));
  {
    std::lock_guard lock(s_->pendingTX.mu);
    for (size_t i = 0; s_->pendingTX.txs.size() < service::kMaxPendingTX; ++i) {
      s_->pendingTX.txs.emplace(brova::Sprintf("%032d", i), TX{});
    }
  }
  EXPECT_EQ(Intake(Envelope(tx)),
            (std::vector<std::string>{"_REJECT_ pay intake H:3 " + Short(alice_.DID()) + " pays " +
                                      Short(bob_.DID()) + " 1.50 (" + K(tx) + "): pending pool full"}));
  EXPECT_FALSE(Staged(tx));
  EXPECT_EQ(Pending(), service::kMaxPendingTX);
  // A transaction already held may still take a replay position.
  blockchain::ReplayPos pos;
  pos.FromH = 4;
  EXPECT_TRUE(service::stageTXAt(*s_, held, pos));
  EXPECT_TRUE(PosOf(held));
  EXPECT_EQ(Pending(), service::kMaxPendingTX);
}

// A name stands for its owner as of the height before the check: alice registered "zed" at
// 2 and gave it to bob at 3, so at 4 alice signs for it and at 5 bob does.
TEST_F(TxIntakeTest, ANameSignsWithItsOwnersKeyAsOfTheHeightBefore) {
  NameBlocks();
  const TX byAlice = Signed(Pay("zed", carol_.DID(), kCoin), alice_);
  const TX byBob = Signed(Pay("zed", carol_.DID(), kCoin), bob_);
  const std::string notAlice = "TX of zed: signature not the DID's the subject names: " +
                               SigErr(alice_.DID(), byBob);
  const std::string notBob = "TX of zed: signature not the DID's the subject names: " +
                             SigErr(bob_.DID(), byAlice);
  EXPECT_EQ(service::txSigs(*s_, {byAlice}, 4).Message(), "");
  EXPECT_EQ(service::txSigs(*s_, {byBob}, 4).Message(), notAlice);
  EXPECT_EQ(service::txSigs(*s_, {byBob}, 5).Message(), "");
  EXPECT_EQ(service::txSigs(*s_, {byAlice}, 5).Message(), notBob);

  // The refusal names the DID behind the name before its height, and the name as written; a
  // paycheck's requester is the DID behind its recipient.
  TX paycheck;
  paycheck.To = "zed";
  paycheck.Balance = kCoin;
  servicetest::LogLines logs;
  service::rejectTX(*s_, "commit", 5, brova::Error::New("why"), byAlice);
  service::rejectTX(*s_, "commit-replay", 3, brova::Error::New("why not"), paycheck);
  EXPECT_EQ(logs.With("_REJECT_"),
            (std::vector<std::string>{
                "_REJECT_ pay commit H:5 " + Short(bob_.DID()) + "(as \"zed\") pays " +
                    Short(carol_.DID()) + " 1.00 (" + K(byAlice) + "): why",
                "_REJECT_ paycheck commit-replay H:3 " + Short(alice_.DID()) + "(as \"zed\") " +
                    K(paycheck) + ": why not"}));
}

TEST_F(TxIntakeTest, SlashesCarryASignedAlarmOfTheNodeTheyName) {
  const std::string alarmer = carol_.DID();
  const TX good = Slash(Alarm(carol_, 0), alarmer, bob_);
  TX undecodable;
  undecodable.To = bob_.DID();
  undecodable.Slash = brova::Bytes{'{', '}'};
  undecodable.SlashOf = alarmer;
  undecodable = Signed(undecodable, bob_);
  const blockchain::ClockBlock unsignedAlarm = Alarm(carol_, 0, nullptr, /*sign=*/false);
  const blockchain::ClockBlock othersAlarm = Alarm(carol_, 0, &mallory_);
  const TX forged = [&] {
    TX tx = Slash(unsignedAlarm, alarmer, bob_);
    tx.Signature = Signed(tx, mallory_).Signature;
    return tx;
  }();
  const std::string noSignature =
      "slashing TX: the alarm of " + Short(alarmer).substr(0, 8) + " carries no valid signature";
  const struct {
    std::string name;
    TX tx;
    std::string err;
  } cases[] = {
      {"an alarm", good, ""},
      {"an ordinary clock block", Slash(Alarm(carol_, 194), alarmer, bob_),
       "slashing TX: version 194 is not an alarm"},
      {"no clock block", undecodable,
       "slashing TX of " + Short(bob_.DID()) + ": " +
           blockchain::SlashCB(undecodable.Slash).error().Message()},
      {"another node's alarm", Slash(Alarm(carol_, 0), alice_.DID(), bob_),
       "slashing TX names " + alice_.DID().substr(0, 8) + ", the alarm is by " + alarmer.substr(0, 8)},
      {"an unsigned alarm", Slash(unsignedAlarm, alarmer, bob_), noSignature},
      {"an alarm signed by another key", Slash(othersAlarm, alarmer, bob_), noSignature},
      // The sender's signature is checked before the alarm.
      {"not the submitter's", forged,
       "TX of " + Short(bob_.DID()) + ": signature not the DID's the subject names: " +
           SigErr(bob_.DID(), forged)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::txSigs(*s_, {c.tx}, 3).Message(), c.err) << c.name;
  }
}

// A list fails at its first failing transaction, whatever fails after it; the batch that
// finds a bad signature somewhere falls back to name the first.
TEST_F(TxIntakeTest, AListFailsAtItsFirstFailingTransaction) {
  const TX a = Signed(Pay(alice_.DID(), bob_.DID(), kCoin), alice_);
  const TX b = Signed(Pay(bob_.DID(), carol_.DID(), kCoin), bob_);
  const TX badA = Signed(Pay(alice_.DID(), carol_.DID(), 2 * kCoin), mallory_);
  const TX badC = Signed(Pay(carol_.DID(), alice_.DID(), kCoin), mallory_);
  const TX noSubject = Signed(Pay("nosuchname", alice_.DID(), kCoin), alice_);
  const TX badAlarm = Slash(Alarm(carol_, 194), carol_.DID(), bob_);
  const std::string sigA = "TX of " + Short(alice_.DID()) +
                           ": signature not the DID's the subject names: " + SigErr(alice_.DID(), badA);
  const std::string sigC = "TX of " + Short(carol_.DID()) +
                           ": signature not the DID's the subject names: " + SigErr(carol_.DID(), badC);
  const std::string subject = "TX: subject " + blockchain::errNoSuchName("nosuchname").Message();
  const std::string version = "slashing TX: version 194 is not an alarm";
  const struct {
    std::string name;
    std::vector<TX> txs;
    std::string err;
  } cases[] = {
      {"none", {}, ""},
      {"all good", {a, b, Slash(Alarm(carol_, 0), carol_.DID(), bob_)}, ""},
      {"two bad signatures", {a, b, badC, badA, b}, sigC},
      {"a bad signature before a bad subject", {a, badA, noSubject}, sigA},
      {"a bad subject before a bad signature", {a, noSubject, badA}, subject},
      {"a bad signature before a bad alarm", {badC, badAlarm}, sigC},
      {"a bad alarm before a bad signature", {a, badAlarm, badC}, version},
  };
  for (const auto& c : cases) EXPECT_EQ(service::txSigs(*s_, c.txs, 3).Message(), c.err) << c.name;
}

// With a height the ledger checks the list too; without one only the signatures, at the
// payload's label + 1.
TEST_F(TxIntakeTest, PayloadTXsWithAndWithoutAHeight) {
  NameBlocks();
  const TX overspent = Signed(Pay(carol_.DID(), alice_.DID(), 5000 * kCoin), carol_);
  const TX byAlice = Signed(Pay("zed", carol_.DID(), kCoin), alice_);  // bob's from 5 on
  blockchain::Payload p;
  p.Height = 3;
  p.TXs = {overspent};
  EXPECT_EQ(service::payloadTXs(*s_, p, 0).Message(), "");
  EXPECT_EQ(service::payloadTXs(*s_, p, 4).Message(),
            blockchain::TXCheckAfter(*s_->chain, {}, {overspent}, 4).Message());
  EXPECT_NE(service::payloadTXs(*s_, p, 4).Message(), "");
  p.TXs = {byAlice};
  p.Height = 4;  // checked at 5, where bob signs for "zed"
  EXPECT_EQ(service::payloadTXs(*s_, p, 0).Message(),
            "TX of zed: signature not the DID's the subject names: " + SigErr(bob_.DID(), byAlice));
  p.Height = 3;
  EXPECT_EQ(service::payloadTXs(*s_, p, 0).Message(), "");
}

// A transaction found valid once is not paired again: not when its envelope comes back, not
// when a payload carrying it is checked. Only its exact triple passes: a changed signature
// byte is refused each time it comes, and so is the same signature once its name stands for
// another owner.
TEST_F(TxIntakeTest, ASignatureProvenOnceIsNotPairedAgain) {
  NameBlocks();
  const TX pay = Signed(Pay(alice_.DID(), bob_.DID(), kCoin), alice_);
  uint64_t p0 = utils::PairingsDone();
  EXPECT_EQ(Intake(Envelope(pay)), std::vector<std::string>{});
  ASSERT_TRUE(Staged(pay));
  EXPECT_GT(utils::PairingsDone(), p0);

  const TX byAlice = Signed(Pay("zed", carol_.DID(), kCoin), alice_);  // bob's from 5 on
  ASSERT_EQ(service::txSigs(*s_, {byAlice}, 4).Message(), "");
  TX changed = pay;
  changed.Signature.at(10) ^= 1;
  TX other = pay;  // a valid signature of alice's, over another message
  other.Signature = Signed(Pay(alice_.DID(), bob_.DID(), 2 * kCoin), alice_).Signature;
  blockchain::Payload carrying;
  carrying.Height = 3;
  carrying.TXs = {pay};
  const std::string changedErr = "TX of " + Short(alice_.DID()) +
                                 ": signature not the DID's the subject names: " +
                                 SigErr(alice_.DID(), changed);
  const std::string otherErr = "TX of " + Short(alice_.DID()) +
                               ": signature not the DID's the subject names: " +
                               SigErr(alice_.DID(), other);
  const struct {
    std::string name;
    std::function<brova::Error()> check;
    std::string err;
    std::optional<bool> pairs;  // none: a signature refused before any pairing
  } cases[] = {
      {"the envelope again", [&] { return service::verifyTXs(*s_, {pay}, 5); }, "", false},
      {"a payload carrying it", [&] { return service::payloadTXs(*s_, carrying, 0); }, "", false},
      {"a changed signature byte", [&] { return service::txSigs(*s_, {changed}, 5); }, changedErr,
       std::nullopt},
      {"the changed byte again", [&] { return service::txSigs(*s_, {changed}, 5); }, changedErr,
       std::nullopt},
      {"another message's signature", [&] { return service::txSigs(*s_, {other}, 5); }, otherErr,
       true},
      {"that signature again", [&] { return service::txSigs(*s_, {other}, 5); }, otherErr, true},
      {"the name's owner at 4 again", [&] { return service::txSigs(*s_, {byAlice}, 4); }, "",
       false},
      {"the name owned by another", [&] { return service::txSigs(*s_, {byAlice}, 5); },
       "TX of zed: signature not the DID's the subject names: " + SigErr(bob_.DID(), byAlice),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p0 = utils::PairingsDone();
    EXPECT_EQ(c.check().Message(), c.err);
    if (c.pairs) {
      EXPECT_EQ(utils::PairingsDone() > p0, *c.pairs);
    }
  }
}

TEST_F(TxIntakeTest, RowRefusalLine) {
  blockchain::Node row;
  row.ID = alice_.DID();
  servicetest::LogLines logs;
  service::rejectPK("check", 12, &row, "REGISTER", brova::Error::New("bad column"));
  service::rejectPK("intake", 13, nullptr, "UPDATE", brova::Error::New("changes nothing"));
  EXPECT_EQ(logs.With("_REJECT_"),
            (std::vector<std::string>{
                "_REJECT_ pk check H:12 " + Short(alice_.DID()) + " REGISTER: bad column",
                "_REJECT_ pk intake H:13  UPDATE: changes nothing"}));
}

}  // namespace
