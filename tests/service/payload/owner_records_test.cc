// The owner's records on a real full server's chain and local store, with real files: the
// income lines of transfers and paychecks with their told marks, the age and stamp rules,
// latest.txt with its order and restart rules, and the _WRITE_ line.
#include "service/payload/owner_records.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/ledger_test_util.h"
#include "blockchain/registry/address_lookup.h"
#include "brova/base/atomic_file.h"
#include "service/payload/told_tx.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "utils/coin_text.h"

namespace {

using blockchain::BlockPtr;
using blockchain::TX;
using service::OwnerRecords;

constexpr int64_t kNs = 1'000'000'000;

// A missing file reads as no lines, so the tests can count lines before the first one has been
// written.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(brova::ReadAll(path).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A block at h with these transactions, never appended.
BlockPtr WithTXs(std::vector<TX> txs, int64_t stamp, uint32_t h = 7) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->Timestamp = stamp;
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->TXs = std::move(txs);
  return b;
}

// A full server whose evidence object does nothing, so that only the test writes records;
// its own row and a sender's are registered (each with the registration grant).
class OwnerRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    o.evidence = std::make_shared<service::NoEvidence>();
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    // Both rows must be on the chain before any test runs, because the expected texts name the
    // sender by its shortest unique form, which is looked up there.
    rowtest::Write(*s_, {{rowtest::Signed(sender_, true, "127.0.0.21:17939"),
                          blockchain::Attr::REGISTRATION},
                         {rowtest::Signed(utils::BlsSign(keys_.service), true, "127.0.0.9:17939"),
                          blockchain::Attr::REGISTRATION}});
    rec_ = Make();
  }
  void TearDown() override {
    // s_ is null when the build in SetUp failed, and TearDown runs even then.
    if (s_) s_->Stop();
  }
  // Each call uses the same directory, mutex and store, so replacing rec_ acts like a restart:
  // what was held in memory is lost and the files and marks remain.
  std::unique_ptr<OwnerRecords> Make(OwnerRecords::PaidAtFn paidAt = {}) {
    return std::make_unique<OwnerRecords>(
        *s_, OwnerRecords::Deps{.dir = dir_.path(), .told = &told_, .paidAt = std::move(paidAt)});
  }
  std::string me() const { return s_->NodeID(); }
  // A block on the tip with these transactions and name transactions, appended.
  BlockPtr Land(std::vector<TX> txs, std::vector<TX> names = {}) {
    // The block is built on the current tip, so calls must follow one another. The check is an
    // EXPECT because an ASSERT can't be used in a function that returns a value.
    BlockPtr b = blockchain::handletest::MakeBlock(*s_->Latest(), {});
    b->Payload->TXs = std::move(txs);
    b->Payload->Names = std::move(names);
    EXPECT_TRUE(s_->writeBlockToDisk(b));
    return b;
  }
  // Reads the chain at the moment of the call, so a transfer counts only after Land has appended
  // its block.
  std::string Balance() {
    return utils::CoinTextSigned(blockchain::WalletOf(*s_->chain, me()).balance);
  }
  // A paycheck-line finder that answers every question with its p.
  OwnerRecords::PaidAtFn AnyPayLine() {
    // Each height asked for is kept in asked_, which lets a test tell a paycheck that was looked
    // up from one turned away earlier.
    return [this](const std::string& did, uint32_t h, uint32_t p) {
      asked_.push_back(p);
      blockchain::LedgerEntry e;
      e.H = h;
      e.K = "pay";
      e.P = p;
      e.O = did;
      return std::optional<blockchain::LedgerEntry>(e);
    };
  }
  std::string Income() const { return dir_.path() + "/income.txt"; }

  servicetest::Home home_;
  servicetest::Keys keys_;
  rowtest::Key sender_;
  std::shared_ptr<service::Service> s_;
  testutil::TempDir dir_{"owner"};
  std::mutex told_;
  // Declared after the service, directory and mutex it refers to, so it is destroyed before them.
  std::unique_ptr<OwnerRecords> rec_;
  std::vector<uint32_t> asked_;
};

TEST(OwnerTimes, StampsInSecondsAndNanosecondsReadAlike) {
  // Values below 10^12 are read as seconds and the rest as nanoseconds, rounded to the nearest
  // second with a half going up. 999'999'999'999 seconds would overflow 64 bits as nanoseconds, so
  // it is held at the largest value, whose whole seconds are 9'223'372'036; its remaining 0.85 s
  // is not rounded up.
  struct Case {
    int64_t stamp, want;
  } cases[] = {
      {1'741'503'902, 1'741'503'902},
      {int64_t{1'741'503'902} * kNs, 1'741'503'902},
      {int64_t{1'741'503'902} * kNs + 499'999'999, 1'741'503'902},
      {int64_t{1'741'503'902} * kNs + 500'000'000, 1'741'503'903},
      {999'999'999'999, 9'223'372'036},  // still seconds: their nanoseconds saturate
      {1'000'000'000'000, 1'000},          // nanoseconds
      {1000, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(service::StampSeconds(c.stamp), c.want) << c.stamp;
  EXPECT_EQ(service::DateText(1'741'503'902), "2025/03/09 07:05:02");
  // Milliseconds are cut, not rounded: 7.9 ms shows as .007.
  EXPECT_EQ(service::ClockMsText(int64_t{1'741'503'902} * kNs + 7'900'000), "07:05:02.007");
}

TEST(OwnerTimes, WriteLineOnlyWithinFiveMinutesOfTheStamp) {
  const int64_t stamp = int64_t{1'741'503'902} * kNs;
  // The second row gives its header in seconds and must still print the same stamp as the first.
  // The two rows 400 s away lie beyond the 300 s limit, one on each side.
  struct Case {
    int64_t header;  // as written in the header
    int64_t after;   // ns written after the stamp
    std::string want;  // "" for no line
  } cases[] = {
      {stamp, 2'500'000'000, "_WRITE_ H:42     stamp 07:05:02.000  written 07:05:04.500  +2.500 s"},
      {stamp / kNs, -1'250'000'000,
       "_WRITE_ H:42     stamp 07:05:02.000  written 07:05:00.750  -1.250 s"},
      {stamp, 400 * kNs, ""},
      {stamp, -400 * kNs, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    servicetest::LogLines log;
    auto b = WithTXs({}, c.header, 42);
    // For the block without a stamp the write time is also 0, so the gap is zero and the
    // five-minute limit would let it pass. That no line appears shows that a zero stamp is ruled
    // out by itself.
    const int64_t base = c.header == 0 ? 0 : stamp;
    service::logWrite(b, brova::Time(std::chrono::nanoseconds(base + c.after)));
    const std::vector<std::string> got = log.With("_WRITE_");
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.after;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.after;
      EXPECT_NE(got[0].find(c.want), std::string::npos) << got[0];
    }
  }
}

TEST_F(OwnerRecordsTest, TransfersToThisNodeOrItsNameWriteTheirPaidLine) {
  // Amounts are whole units with eight decimals to the coin, so this one must print as 1.50000000.
  const uint64_t amount = 150'000'000;
  // A name of this node's, registered a block before the transfer to it.
  Land({}, {blockchain::ledgertest::Register(me(), "zed")});
  const BlockPtr direct = Land({blockchain::ledgertest::Transfer(sender_.id(), me(), amount, 1)});
  const BlockPtr named = Land({blockchain::ledgertest::Transfer(sender_.id(), "zed", amount, 2)});
  const std::string who = blockchain::ShortestUniqueOf(*s_->chain, sender_.id()) + " (" +
                          sender_.id().substr(0, 8) + ")";
  // The blocks landed inside this list are all appended before the loop starts, so Balance() is
  // the same final value for every case.
  struct Case {
    std::string what;
    BlockPtr block;
    bool writes;
  } cases[] = {
      {"to the DID", direct, true},
      {"to a name it owned before", named, true},
      {"to its DID in upper case",
       Land({blockchain::ledgertest::Transfer(sender_.id(), Upper(me()), amount, 4)}), true},
      {"another amount than the ledger's in line",
       [&] {
         auto b = std::make_shared<blockchain::Block>(*direct);
         // Copying the block copies only the pointer to its payload. Without a payload of its own,
         // the changed amount would also alter direct and break the first case.
         b->Payload = std::make_shared<blockchain::Payload>(*direct->Payload);
         b->Payload->TXs[0].Balance = amount + 1;
         return b;
       }(),
       false},
      {"to someone else",
       Land({blockchain::ledgertest::Transfer(sender_.id(), sender_.id(), amount, 3)}), false},
  };
  for (const Case& c : cases) {
    const size_t before = Lines(Income()).size();
    // For the changed copy the chain's ledger still holds the original amount at that height, so
    // no entry matches and no line is written.
    rec_->incomeOnChain(me(), c.block);
    const std::vector<std::string> lines = Lines(Income());
    ASSERT_EQ(lines.size(), before + (c.writes ? 1 : 0)) << c.what;
    if (!c.writes) continue;
    // The date in the line is the block's stamp, not the time of writing.
    const std::string at = service::DateText(service::StampSeconds(c.block->Header->Timestamp));
    EXPECT_EQ(lines.back(), at + "  PAID  +1.50000000 by " + who + "  balance " + Balance())
        << c.what;
  }
}

TEST_F(OwnerRecordsTest, PaychecksNameThePayLinesEndAndAgeDecides) {
  rec_ = Make(AnyPayLine());
  // Ages are measured against the network clock in nanoseconds, so the stamps below are set
  // relative to it and not to the machine's clock.
  const int64_t now = s_->netClock.netNow().time_since_epoch().count();
  const std::string D = me();
  // asked is the height passed to the finder, or nothing if it was never called. The runs up to
  // 500 and 9 give 500, while attendance at 90 gives 0 because only runs count. At 23 hours a
  // paycheck is still told and at 25 it is not even looked up; a stamp 48 hours ahead is no
  // obstacle.
  struct Case {
    std::string what;
    TX tx;
    int64_t stamp;
    std::string want;  // the event text; "" for no line
    std::optional<uint32_t> asked;
  } cases[] = {
      {"runs ending at 500", blockchain::ledgertest::Paycheck(D, 7, {{"o", 400, 500}, {"q", 1, 9}}),
       now - 23 * 3600 * kNs, "PAYCHECK  +0.00000007 through H_500", 500},
      {"attendance only", blockchain::ledgertest::Paycheck(D, 8, {}, {blockchain::Attend{.DID = D, .H = 90, .HC = {}, .Sig = {}}}),
       now, "PAYCHECK  +0.00000008 through H_0", 0},
      {"a day and an hour old", blockchain::ledgertest::Paycheck(D, 9, {{"o", 1, 5}}),
       now - 25 * 3600 * kNs, "", std::nullopt},
      {"ahead of the network's time", blockchain::ledgertest::Paycheck(D, 10, {{"o", 1, 6}}),
       now + 48 * 3600 * kNs, "PAYCHECK  +0.00000010 through H_6", 6},
      {"someone else's", blockchain::ledgertest::Paycheck(sender_.id(), 11, {{"o", 1, 7}}), now, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    asked_.clear();
    const size_t before = Lines(Income()).size();
    // These blocks are never appended, so the paychecks don't move the balance that the lines
    // show.
    rec_->paidOnChain(WithTXs({c.tx}, c.stamp));
    const std::vector<std::string> lines = Lines(Income());
    EXPECT_EQ(asked_.empty() ? std::nullopt : std::optional<uint32_t>(asked_[0]), c.asked) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(lines.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1) << c.what;
    EXPECT_EQ(lines.back(), service::DateText(service::StampSeconds(c.stamp)) + "  " + c.want +
                                "  balance " + Balance())
        << c.what;
  }
}

TEST_F(OwnerRecordsTest, ATransactionOfferedTwiceWritesOnceAndAThirdTimeAgain) {
  const TX tx = blockchain::ledgertest::Transfer(sender_.id(), me(), 5, 9);
  const std::string key = blockchain::TXKey(tx);
  // Reads the store from outside the process: -n because the path is the database file itself, -p
  // for printable values, -s for the one table. A failed command gives an empty text, which fails
  // the check below.
  auto dump = [&] {
    return testutil::CommandOutput("mdb_dump -n -p -s told " + s_->local.path()).value_or("");
  };
  rec_->writeIncome(1000, "one", tx);
  EXPECT_EQ(Lines(Income()).size(), 1u);
  service::ToldTX mark;
  ASSERT_TRUE(s_->local.ldGet("told", key, mark));
  // A count of zero is left out of the JSON, so a fresh mark holds no "seen" key.
  EXPECT_EQ(mark.seen, 0u);
  EXPECT_EQ(brova::json::Encode(mark).find("seen"), std::string::npos);
  EXPECT_NE(dump().find("{\"tx\":{"), std::string::npos) << dump();
  // The mark belongs to the transaction, not to the text: "two" is held back although it differs
  // from "one". This second offer also uses the mark up, which is why the third writes again.
  rec_->writeIncome(1000, "two", tx);
  EXPECT_EQ(Lines(Income()).size(), 1u);
  EXPECT_FALSE(s_->local.ldGet("told", key, mark));
  rec_->writeIncome(1000, "three", tx);
  const std::vector<std::string> lines = Lines(Income());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1970/01/01 00:16:40  one  balance " + Balance());
  EXPECT_EQ(lines[1], "1970/01/01 00:16:40  three  balance " + Balance());
  // A mark that does not decode counts as absent: the line is written.
  const TX other = blockchain::ledgertest::Transfer(sender_.id(), me(), 6, 9);
  ASSERT_TRUE(s_->local.PutJSON("told", blockchain::TXKey(other), "[1,"));
  rec_->writeIncome(1000, "four", other);
  EXPECT_EQ(Lines(Income()).size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(Income().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OwnerRecordsTest, ConcurrentBlocksLeaveWholeLinesAndAnUnwritableFileKeepsTheMark) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The amounts run from 1 to 50, 101 to 150 and so on, so no two transactions are equal and
        // no mark holds a line back. All 200 must arrive.
        rec_->writeIncome(1000, std::string(200, static_cast<char>('a' + t)),
                          blockchain::ledgertest::Transfer(sender_.id(), me(), 100 * t + i + 1, 4));
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  const std::vector<std::string> lines = Lines(Income());
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& l : lines) {
    // The date takes 19 characters and the gap two, so index 21 is the first letter of the text.
    // Requiring 200 of that letter exposes any mixing of two threads' lines.
    EXPECT_EQ(l, "1970/01/01 00:16:40  " + std::string(200, l[21]) + "  balance " + Balance());
  }

  std::filesystem::remove(Income());
  // A directory in the file's place makes opening it fail even for root, whom permission bits
  // would not stop.
  std::filesystem::create_directory(Income());
  servicetest::LogLines log;
  const TX tx = blockchain::ledgertest::Transfer(sender_.id(), me(), 77, 5);
  rec_->writeIncome(1000, "lost", tx);
  EXPECT_TRUE(log.Has("_PAID_ ")) << "no _PAID_ line";
  service::ToldTX mark;
  // The mark is stored even though the line was lost, so the failure shows only in the log.
  EXPECT_TRUE(s_->local.ldGet("told", blockchain::TXKey(tx), mark));
}

TEST_F(OwnerRecordsTest, LatestNamesTheHighestBlockOfThisRun) {
  const std::string latest = dir_.path() + "/latest.txt";
  auto block = [&](uint32_t h, uint32_t type) {
    // The stamp grows by a second per height, which ties each expected time to its block: 07:05:02
    // plus 12 s gives 07:05:14 for H_12.
    auto b = WithTXs({}, int64_t{1'741'503'902} * kNs + h * kNs, h);
    b->Header->Type = type;
    b->Header->NodeID = sender_.id();
    return b;
  };
  const std::string by = blockchain::ShortestUniqueOf(*s_->chain, sender_.id());
  // 11 comes after 12 and must not replace it.
  for (uint32_t h : {10u, 12u, 11u}) rec_->writeLatest(block(h, 1));
  EXPECT_EQ(brova::ReadAll(latest), "H_12  2025/03/09 07:05:14  Sig by " + by + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(latest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(latest + ".tmp"));

  // After a restart the first block rewrites it, whatever its height.
  rec_ = Make();
  // The new object has no highest height yet, so 5 replaces 12. A block of type 0 is also worded
  // differently from the signed one above.
  rec_->writeLatest(block(5, 0));
  EXPECT_EQ(brova::ReadAll(latest), "H_5  2025/03/09 07:05:07  Type 0 by " + by + "\n");

  // A failing write leaves the old file.
  std::filesystem::create_directory(latest + ".tmp");
  // Height 6 is above 5, so the order rule would let it through; only the directory blocking the
  // temporary file stops the write.
  rec_->writeLatest(block(6, 1));
  EXPECT_EQ(brova::ReadAll(latest), "H_5  2025/03/09 07:05:07  Type 0 by " + by + "\n");
}

}  // namespace
