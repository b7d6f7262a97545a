// Slashing submission over a real chain in a temporary home: kept alarm evidence written as
// an evidence writer would, the transaction sent to an organizer standing as a UDP sink and
// applied in a block, and the cases that end a record without a transaction.
#include "service/round/slashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle/registries.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/round/round_layer.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "utils/data_paths.h"
#include "utils/short_form.h"

namespace {

using blockchain::ClockBlock;
using blockchain::TX;
using namespace std::chrono_literals;
using utils::Short;

const std::string kOrganizer(64, 'a');

std::string HashHex(const ClockBlock& cb) {
  const common::Hash h = *blockchain::BlockHash(cb);
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

// Waits up to 10 s for a log line holding `part`.
bool AwaitLine(const servicetest::LogLines& log, std::string_view part) {
  for (int i = 0; i < 1000; ++i) {
    if (log.Has(part)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SlashingTest : public testing::Test {
 protected:
  void SetUp() override { Start(true); }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  // The service on the home; on the first start block 1 registers this node, the alarmer and
  // another node, and passive blocks follow up to 99.
  void Start(bool full) {
    service::Service::Options o = servicetest::Options(keys_, full);
    o.rounds = false;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = organizer_.target();
    s_->mesh.Store(kOrganizer, std::move(e));
    if (!full || s_->GetLatestBlockHeight() > 0) return;
    std::vector<std::pair<blockchain::Node, blockchain::Attr>> rows;
    for (const std::string& id : {s_->NodeID(), alarmer_.DID(), other_.DID()}) {
      rows.emplace_back(blockchain::handletest::Row(id, 1), blockchain::Attr::REGISTRATION);
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first.ID < b.first.ID; });
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    while (s_->GetLatestBlockHeight() < 99) {
      ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
    }
  }
  // This node and the sink organize; this node signs.
  void Queue() {
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {blockchain::Pairs({s_->NodeID()}), blockchain::Pairs({kOrganizer}),
                              blockchain::Pairs({kOrganizer, s_->NodeID()})};
  }

  // An alarm by `by` (signed by `signer`, `by` when null) against the chain's block at 2,
  // offering a rival on the same parent: the chain's block is the more beautiful, so the alarm
  // is provably malicious. `salt` makes each alarm another one.
  ClockBlock Alarm(const utils::BlsSign& by, int salt, uint32_t version = 0,
                   const utils::BlsSign* signer = nullptr) {
    const blockchain::BlockPtr ours = blockchain::Read_Height(*s_->chain, 2);
    ClockBlock cb;
    cb.NewBlock = std::make_shared<blockchain::Block>(blockchain::Copy(*ours));
    cb.NewBlock->Header->Timestamp += 7 + salt;
    cb.NewBlock->Signature.reset();
    cb.Header->NodeID = by.DID();
    cb.Header->Height = 2;
    cb.Header->Version = version;
    cb.Header->RelSum = blockchain::BlockHash(*ours);
    cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
    return Sign(cb, signer ? *signer : by);
  }
  static ClockBlock Sign(ClockBlock cb, const utils::BlsSign& by) {
    const common::Hash h = *blockchain::BlockHash(cb);
    cb.Signature = *by.Sign(brova::ByteView(h.data(), h.size()));
    return cb;
  }

  // A kept envelope holding `data` as received (a space inside its object, which must stay).
  std::string Kept(const std::string& name, std::string_view type, std::string_view data) {
    const std::string path = utils::GetPWD() + "/" + name;
    std::ofstream(path) << brova::Sprintf("{\"type\":%q,\"data\":%s,\"height\":0}", type, data);
    return path;
  }
  static std::string Data(const ClockBlock& cb) { return "{ " + brova::json::Encode(cb).substr(1); }
  static std::string Record(const std::string& key, const std::string& alarmer,
                            const std::string& alarmHash, const std::string& kept) {
    return brova::Sprintf(
        "{\"key\":%q,\"ts\":\"2026-12-29T12:00:00Z\",\"witness\":\"w\",\"alarmer\":%q,"
        "\"alarm_hash\":%q,\"version\":0,\"block_h\":2,\"block_hash\":\"\",\"why\":\"floor\","
        "\"kept\":%q,\"alarm_sig\":true}",
        key, alarmer, alarmHash, kept);
  }
  static void Evidence(const std::vector<std::string>& lines) {
    std::ofstream out(service::slashEvidencePath());
    for (const std::string& l : lines) out << l << "\n";
  }

  static std::vector<std::string> Slashes(const servicetest::LogLines& log) {
    return log.With("_SLASH_ H:");
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer organizer_;
  const utils::BlsSign alarmer_{utils::NewBlsKeyPair()};
  const utils::BlsSign other_{utils::NewBlsKeyPair()};
  std::shared_ptr<service::Service> s_;
};

TEST_F(SlashingTest, AKeptMaliciousAlarmBecomesASlashAtTheHundredthHeight) {
  const ClockBlock alarm = Alarm(alarmer_, 0);
  const std::string hash = HashHex(alarm);
  const std::string data = Data(alarm);
  // Lines that are not records, or lack a key, are skipped.
  Evidence({"not json", "{\"alarm_hash\":\"" + hash + "\"}",
            Record("k1", alarmer_.DID(), hash, Kept("alarm.json", "CLOCKBLOCK", data))});
  Queue();
  const std::string self = s_->NodeID();
  const int64_t before = service::walletOf(*s_, alarmer_.DID()).first;
  const int64_t mine = service::walletOf(*s_, self).first;

  servicetest::LogLines log;
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  ASSERT_TRUE(AwaitLine(log, "_SLASH_ H:100 1 slashing TX submitted")) << log.All();
  EXPECT_EQ(Slashes(log),
            (std::vector<std::string>{
                brova::Sprintf("_SLASH_ H:100 slashing TX for alarm %s by %s submitted: fine "
                               "100.00000000 credited to %s",
                               hash.substr(0, 8), Short(alarmer_.DID()), Short(self)),
                "_SLASH_ H:100 1 slashing TX submitted"}));

  // The organizer receives it as a TX without replay position; this node staged it too.
  const std::vector<service::UDPMessage> got = servicetest::ReceiveEnvelopes(organizer_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "TX");
  EXPECT_EQ(brova::json::Encode(got[0]).find("\"rf\""), std::string::npos);
  brova::Result<TX> tx = brova::json::Decode<TX>(got[0].Data.text());
  ASSERT_TRUE(tx);
  EXPECT_EQ(std::string(tx->Slash.begin(), tx->Slash.end()), data);
  EXPECT_EQ(tx->SlashOf, alarmer_.DID());
  EXPECT_EQ(tx->To, self);
  EXPECT_TRUE(tx->From.empty());
  EXPECT_EQ(tx->Balance, 0u);
  {
    std::lock_guard lock(s_->pendingTX.mu);
    EXPECT_TRUE(s_->pendingTX.txs.contains(blockchain::TXKey(*tx)));
  }

  // In a block it moves the fine from the alarmer to this node.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  auto carrying = blockchain::handletest::MakeBlock(*s_->Latest(), {});
  carrying->Payload->TXs = {*tx};
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, carrying));
  EXPECT_EQ(service::walletOf(*s_, alarmer_.DID()).first,
            before - static_cast<int64_t>(blockchain::kSlashFine));
  EXPECT_EQ(service::walletOf(*s_, self).first,
            mine + static_cast<int64_t>(blockchain::kSlashFine));
  EXPECT_EQ(blockchain::kSlashFine, 10'000'000'000u);

  // The next hundredth height resends nothing in this process; after a restart the chain's
  // register holds it.
  log.Clear();
  service::submitSlashes(*s_, 200);
  EXPECT_TRUE(Slashes(log).empty());
  s_->Stop();
  s_.reset();
  Start(true);
  service::submitSlashes(*s_, 300);
  EXPECT_EQ(s_->slashes.noteOf(hash), "slashed on the chain");
  EXPECT_TRUE(Slashes(log).empty());
  EXPECT_TRUE(servicetest::ReceiveEnvelopes(organizer_, 300ms).empty());
}

TEST_F(SlashingTest, RecordsThatEndWithoutATransaction) {
  // Block 100's own round finds no evidence file.
  ASSERT_TRUE(blockchain::Append_Block(*s_->chain, servicetest::NextBlock(*s_)));
  for (int i = 0; i < 1000 && s_->slashes.reads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s_->slashes.reads(), 1u);
  Queue();
  const ClockBlock twice = Alarm(alarmer_, 1);
  const ClockBlock upper = Alarm(alarmer_, 2);
  const ClockBlock inSigned = Alarm(alarmer_, 3);
  const ClockBlock ordinary = Alarm(alarmer_, 4, 194);
  const ClockBlock byOther = Alarm(other_, 5);
  const ClockBlock forged = Alarm(alarmer_, 6, 0, &other_);
  ClockBlock notOurs = Alarm(alarmer_, 7);
  notOurs.Header->RelSum[0] ^= 1;  // objects to a block that is not this chain's
  notOurs = Sign(notOurs, alarmer_);
  const ClockBlock noData = Alarm(alarmer_, 8);
  std::string upperHash = HashHex(upper);
  for (char& c : upperHash) c = static_cast<char>(std::toupper(c));
  const std::string lead = HashHex(notOurs).substr(0, 8);

  const std::string a = alarmer_.DID();
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string alarm;  // the hash whose note is looked at
    std::string note;
    std::vector<std::string> log;
  } cases[] = {
      {"two records of one alarm: the first only",
       {Record("k1", a, HashHex(twice), "/nonexistent/kept.json"),
        Record("k2", a, HashHex(twice), Kept("twice.json", "CLOCKBLOCK", Data(twice)))},
       HashHex(twice), "kept alarm not at hand", {}},
      {"an upper-case alarm hash",
       {Record("k", a, upperHash, Kept("upper.json", "CLOCKBLOCK", Data(upper)))}, upperHash,
       "kept alarm not at hand", {}},
      {"a kept SIGNED envelope",
       {Record("k", a, HashHex(inSigned), Kept("signed.json", "SIGNED", Data(inSigned)))},
       HashHex(inSigned), "kept alarm not at hand", {}},
      {"a kept envelope without data",
       {Record("k", a, HashHex(noData), Kept("nodata.json", "CLOCKBLOCK", "null"))},
       HashHex(noData), "kept alarm not at hand", {}},
      {"an ordinary clock block",
       {Record("k", a, HashHex(ordinary), Kept("ordinary.json", "CLOCKBLOCK", Data(ordinary)))},
       HashHex(ordinary), "not an alarm", {}},
      {"another node's alarm",
       {Record("k", a, HashHex(byOther), Kept("other.json", "CLOCKBLOCK", Data(byOther)))},
       HashHex(byOther), "not the alarmer's own signed word", {}},
      {"signed by another key",
       {Record("k", a, HashHex(forged), Kept("forged.json", "CLOCKBLOCK", Data(forged)))},
       HashHex(forged), "not the alarmer's own signed word", {}},
      {"refused by the ledger",
       {Record("k", a, HashHex(notOurs), Kept("notours.json", "CLOCKBLOCK", Data(notOurs)))},
       HashHex(notOurs), "refused",
       {brova::Sprintf("_SLASH_ H:100 alarm %s by %s not submitted: ", lead, Short(a)),
        "slash: alarm " + lead + " is not provably malicious on this chain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence(c.lines);
    servicetest::LogLines log;
    service::submitSlashes(*s_, 100);
    EXPECT_TRUE(s_->slashes.noteOf(c.alarm).starts_with(c.note)) << s_->slashes.noteOf(c.alarm);
    const std::vector<std::string> lines = Slashes(log);
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << log.All();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.All();
      for (const std::string& part : c.log) {
        EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
      }
    }
    EXPECT_TRUE(servicetest::ReceiveEnvelopes(organizer_, 300ms).empty());
  }
}

TEST_F(SlashingTest, OnlyFullServersWithAChainReadTheEvidenceAtHundredthHeights) {
  const ClockBlock alarm = Alarm(alarmer_, 0);
  Evidence({Record("k", alarmer_.DID(), HashHex(alarm),
                   Kept("alarm.json", "CLOCKBLOCK", Data(alarm)))});
  const uint64_t reads = s_->slashes.reads();
  for (uint32_t h : {0u, 150u, 99u}) service::submitSlashes(*s_, h);
  EXPECT_EQ(s_->slashes.reads(), reads);
  blockchain::NoDB.store(true);
  service::submitSlashes(*s_, 100);
  blockchain::NoDB.store(false);
  EXPECT_EQ(s_->slashes.reads(), reads);
  service::submitSlashes(*s_, 100);
  EXPECT_EQ(s_->slashes.reads(), reads + 1);

  s_->Stop();
  s_.reset();
  Start(false);
  servicetest::LogLines log;
  service::submitSlashes(*s_, 100);
  EXPECT_EQ(s_->slashes.reads(), 0u);
  EXPECT_TRUE(Slashes(log).empty());
}

TEST(SlashEvidence, LinesUpToTheLimitAreReadAndALongerOneEndsTheReading) {
  const auto padded = [](const std::string& key, size_t size) {
    std::string line = "{\"key\":\"" + key + "\"";
    line += std::string(size - line.size() - 1, ' ') + "}";
    return line;
  };
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"a line of exactly 1 MiB", padded("a", 1 << 20) + "\n{\"key\":\"b\"}\n", {"a", "b"}},
      {"one byte longer", "{\"key\":\"a\"}\n" + padded("b", (1 << 20) + 1) + "\n{\"key\":\"c\"}\n",
       {"a"}},
      {"the last line without its line feed", "{\"key\":\"a\"}\n{\"key\":\"b\"}", {"a", "b"}},
      {"no key, an empty key, an array, a wrong type",
       "{\"alarm_hash\":\"x\"}\n{\"key\":\"\"}\n[1]\n{\"key\":7}\n{\"key\":\"e\"}\n", {"e"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<std::string> keys;
    for (const service::SlashRecord& r : service::slashEvidenceRecords(in)) keys.push_back(r.Key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  EXPECT_TRUE(service::slashEvidenceRecords("/nonexistent/slash-evidence.jsonl").empty());
}

}  // namespace
