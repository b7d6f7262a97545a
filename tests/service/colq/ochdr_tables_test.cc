// The client's header tables on a real client-mode service and real files: the recording's
// cases over one table (order, replacement, the paycheck window at the newest height, tables
// written by others, a sixth connector), the index, the file names and modes; a full server
// records nothing; a child killed at random moments of its rewrites never leaves a table
// that reads fewer rows than it held.
#include "service/colq/ochdr_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/population.h"
#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "service/peers/row_cache.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"

namespace {

using blockchain::BlockHeader;
using blockchain::handletest::DID;
using service::ochdrRow;
using service::OchdrTables;
using namespace std::chrono_literals;

// A client's reads through its connectors: its own row holding `column`, and `dids`
// registered DIDs for the paycheck gap; every height the gap was asked for, in order.
class Connectors : public service::NoRemoteQueries {
 public:
  brova::Result<std::string> callRemote(std::string_view fn, std::string_view in) override {
    std::lock_guard lock(mu);
    if (fn == "GetPKById" && !self.empty() && in.find(self) != std::string_view::npos &&
        column) {
      blockchain::Node row;
      row.ID = self;
      row.Connectors = *column;
      return brova::json::Encode(blockchain::NodeToBytes(&row));
    }
    if (fn == "nAt") {
      blockchain::callNatIn q;
      if (brova::json::DecodeInto(in, q)) return brova::Fail(brova::Error::New("bad nAt"));
      if (q.P == blockchain::kDIDPeriod) gapAt.push_back(q.H);
      return std::to_string(dids);
    }
    return brova::Fail(brova::Error::New("connector unreachable"));
  }
  std::mutex mu;
  std::string self;                                 // guarded by mu
  std::optional<std::vector<std::string>> column;  // guarded by mu; none: no own row
  uint64_t dids = 0;                                // guarded by mu
  std::vector<uint32_t> gapAt;                      // guarded by mu
};

// A header whose every field differs from another height's; the committer needs quotes.
BlockHeader Header(uint32_t h, int64_t stamp = 1) {
  BlockHeader b;
  b.Height = h;
  b.Type = h % 2;
  b.Timestamp = stamp;
  b.NodeID = DID(h % 3);
  b.CommitterID = "c,\"" + std::to_string(h) + "\"";
  for (size_t i = 0; i < 32; ++i) {
    b.PrevHash[i] = static_cast<uint8_t>(h + i);
    b.PKRoot[i] = static_cast<uint8_t>(1 + i);
    b.FoundersRoot[i] = static_cast<uint8_t>(2 + i);
    b.TXRoot[i] = static_cast<uint8_t>(3 + i);
    b.NameRoot[i] = static_cast<uint8_t>(4 + i);
  }
  return b;
}

std::vector<ochdrRow> Rows(std::vector<uint32_t> heights) {
  std::vector<ochdrRow> out;
  for (uint32_t h : heights) out.push_back(service::fromBlockHeader(Header(h)));
  return out;
}

std::string Text(std::vector<uint32_t> heights) { return service::ochdrTableText(Rows(heights)); }

std::vector<uint32_t> Heights(const std::vector<ochdrRow>& rows) {
  std::vector<uint32_t> out;
  for (const ochdrRow& r : rows) out.push_back(r.Height);
  return out;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

const std::string kZeros(64, '0');

std::string Hex(const common::Hash& h) {
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

class OchdrTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, false);
    o.rounds = false;
    o.remote = oc_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    std::lock_guard lock(oc_->mu);
    oc_->self = s_->NodeID();
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }
  // A new own row (none for nullopt) and DID count for what follows.
  void Column(std::optional<std::vector<std::string>> column, uint64_t dids = 0) {
    {
      std::lock_guard lock(oc_->mu);
      oc_->column = std::move(column);
      oc_->dids = dids;
      oc_->gapAt.clear();
    }
    service::markOwnRowDirty(*s_);
  }
  std::vector<uint32_t> GapAt() {
    std::lock_guard lock(oc_->mu);
    return oc_->gapAt;
  }
  // The index as records of (oc, file) after its header; nullopt when there is none.
  std::optional<std::vector<std::pair<std::string, std::string>>> Index(const OchdrTables& t) {
    std::optional<std::string> text = brova::ReadAll(t.ochdrIndexPath());
    if (!text) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    bool first = true;
    while (at < text->size()) {
      const size_t nl = text->find('\n', at);
      const std::string line = text->substr(at, nl - at);
      at = nl == std::string::npos ? text->size() : nl + 1;
      if (first) {
        EXPECT_EQ(line, "oc,file");
        first = false;
        continue;
      }
      const size_t comma = line.find(',');
      out.emplace_back(line.substr(0, comma), line.substr(comma + 1));
    }
    return out;
  }
  void Clear() {
    for (const auto& e : std::filesystem::directory_iterator(home_.state())) {
      if (e.path().filename().string().starts_with("ochdr")) std::filesystem::remove(e.path());
    }
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Connectors> oc_ = std::make_shared<Connectors>();
  std::shared_ptr<service::Service> s_;
};

TEST_F(OchdrTablesTest, RecordsEachConnectorsHeadersOverOnePaycheckPeriod) {
  const std::string A = DID(11), B = DID(12), C = DID(13), D = DID(14), E = DID(15),
                    F = DID(16);
  struct Note {
    uint32_t h;
    uint32_t tip = 0;
    int64_t stamp = 1;
  };
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> column;  // the own row's connector entries
    uint64_t dids = 0;                                // gap 1,440 below 10,000
    std::optional<std::string> before;                // A's table before
    std::vector<Note> notes;                          // headers of A
    std::vector<uint32_t> want;                       // A's heights after; none: no table
    std::vector<std::string> index;                   // the index after; none: no index
    std::function<void(const std::vector<ochdrRow>&, const std::string&)> check = nullptr;
  };
  const auto at = [](const std::vector<ochdrRow>& rows, uint32_t h) {
    for (const ochdrRow& r : rows) {
      if (r.Height == h) return r;
    }
    ADD_FAILURE() << "no row " << h;
    return ochdrRow{};
  };
  const std::vector<Case> cases = {
      {"heights 5, 3, 4 are stored 3, 4, 5", std::nullopt, 0, std::nullopt, {{5}, {3}, {4}},
       {3, 4, 5}, {A},
       [](const std::vector<ochdrRow>& rows, const std::string&) {
         EXPECT_EQ(rows, Rows({3, 4, 5})) << "every field read back as the header gave it";
       }},
      {"a second 4 replaces the first", std::nullopt, 0, std::nullopt,
       {{3}, {4, 0, 40}, {5}, {4, 0, 41}}, {3, 4, 5}, {A},
       [&](const std::vector<ochdrRow>& rows, const std::string&) {
         EXPECT_EQ(at(rows, 4).Timestamp, 41);
       }},
      {"a gap of 1,440 at tip 2,000 drops 559 and keeps 560", std::nullopt, 0,
       Text({1, 559, 560, 1999}), {{600, 2000}}, {560, 600, 1999}, {A}},
      {"at tip 1,000 nothing is dropped", std::nullopt, 0, Text({1, 559, 560}), {{600, 1000}},
       {1, 559, 560, 600}, {A}},
      {"the window ends at the header when it is above the tip", std::nullopt, 0,
       Text({559, 560}), {{2000, 30}}, {560, 2000}, {A}},
      {"the gap is the network's at the newest height", std::nullopt, 10000,
       Text({1919, 1920, 11000}), {{11999, 12000}}, {1920, 11000, 11999}, {A}},
      {"a first line that is no header record but parses is kept", std::nullopt, 0,
       Text({7, 8}).substr(Text({}).size()), {{9}}, {7, 8, 9}, {A}},
      {"a hash field zz is written back as 64 zeros", std::nullopt, 0,
       Text({}) + "7,zz,0,1,ab,n,c,0102,,AbCd" + std::string(70, 'e') + ",xyz\n", {{9}},
       {7, 9}, {A},
       [&](const std::vector<ochdrRow>& rows, const std::string& text) {
         const ochdrRow r = at(rows, 7);
         EXPECT_EQ(r.Hash, common::Hash{});
         common::Hash prev{};
         prev[0] = 0xab;
         EXPECT_EQ(r.PrevHash, prev) << "short hex is padded at the end";
         EXPECT_EQ(r.FoundersRoot, common::Hash{}) << "empty text";
         EXPECT_EQ(Hex(r.TXRoot), "abcd" + std::string(60, 'e'))
             << "long hex is cut after 32 bytes, either letter case";
         EXPECT_NE(text.find("\n7," + kZeros + ",0,1,ab" + std::string(62, '0') + ",n,c,"),
                   std::string::npos)
             << text;
       }},
      {"a record that does not parse is dropped", std::nullopt, 0,
       Text({6}) + "4294967296,,0,1,,n,c,,,,\n7,,x,1,,n,c,,,,\n8,,0,1.5,,n,c,,,,\n", {{9}},
       {6, 9}, {A}},
      {"a ragged file is rewritten from the new row", std::nullopt, 0, Text({6, 7}) + "8,ab\n",
       {{9}}, {9}, {A}},
      {"a file that is no CSV is rewritten from the new row", std::nullopt, 0,
       Text({6}) + "7,\"open\n", {{9}}, {9}, {A}},
      {"the own row's connectors make the index, the header's among them",
       std::vector<std::string>{"", B + "@127.0.0.1:17939|3", B + "|4", A + "|5", "|6", C + "|7"},
       0, std::nullopt, {{9}}, {9}, {B, A, C}},
      {"a connector outside the own row is added to it",
       std::vector<std::string>{B + "|1", C + "|1"}, 0, std::nullopt, {{9}}, {9}, {B, C, A}},
      {"a sixth connector is not recorded",
       std::vector<std::string>{B + "|1", C + "|1", D + "|1", E + "|1", F + "|1", A + "|1"}, 0,
       std::nullopt, {{9}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Column(c.column, c.dids);
    OchdrTables t(*s_, home_.state());
    if (c.before) {
      ASSERT_FALSE(brova::WriteFileAtomic(t.ochdrFilePath(A), *c.before, 0600));
    }
    for (const Note& n : c.notes) {
      BlockHeader h = Header(n.h, n.stamp);
      t.noteOCHdrTable(A, h, n.tip);
    }
    if (c.want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(t.ochdrFilePath(A)));
      EXPECT_FALSE(std::filesystem::exists(t.ochdrIndexPath()));
      continue;
    }
    const std::string text = brova::ReadAll(t.ochdrFilePath(A)).value_or("");
    const std::vector<ochdrRow> rows = service::readOchdrRows(t.ochdrFilePath(A));
    EXPECT_EQ(Heights(rows), c.want);
    EXPECT_TRUE(text.starts_with(
        "height,hash,type,timestamp,prev_hash,node_id,committer,pk_root,founders_root,tx_root,"
        "name_root\n"))
        << text;
    EXPECT_EQ(ModeOf(t.ochdrFilePath(A)), 0644u);
    EXPECT_EQ(ModeOf(t.ochdrIndexPath()), 0644u);
    // One gap lookup per header, at the newest height of the header and the tip.
    const std::vector<uint32_t> gapAt = GapAt();
    ASSERT_EQ(gapAt.size(), c.notes.size());
    EXPECT_EQ(gapAt.back(), std::max(c.notes.back().h, c.notes.back().tip));
    std::vector<std::pair<std::string, std::string>> index;
    for (const std::string& id : c.index) {
      index.emplace_back(id, std::filesystem::path(t.ochdrFilePath(id)).filename().string());
    }
    EXPECT_EQ(Index(t), index);
    if (c.check) c.check(rows, text);
  }
}

TEST_F(OchdrTablesTest, StoresHashesInTheirByteOrderAndQuotesOnlyWhereNeeded) {
  Column(std::nullopt);
  OchdrTables t(*s_, home_.state());
  const BlockHeader h = Header(7, -5);
  t.noteOCHdrTable(DID(11), h, 0);
  const std::string hex = Hex(blockchain::BlockHash(h));
  ASSERT_NE(hex, blockchain::BlockHash(h).String());
  std::string roots;
  for (int k = 1; k <= 4; ++k) {
    std::string r;
    for (int i = 0; i < 32; ++i) r += brova::HexEncode(brova::Bytes{static_cast<uint8_t>(k + i)});
    roots += "," + r;
  }
  std::string prev;
  for (int i = 0; i < 32; ++i) prev += brova::HexEncode(brova::Bytes{static_cast<uint8_t>(7 + i)});
  EXPECT_EQ(*brova::ReadAll(t.ochdrFilePath(DID(11))),
            "height,hash,type,timestamp,prev_hash,node_id,committer,pk_root,founders_root,"
            "tx_root,name_root\n7," +
                hex + ",1,-5," + prev + "," + DID(1) + ",\"c,\"\"7\"\"\"" + roots + "\n");
}

TEST_F(OchdrTablesTest, NamesEachTableFromItsConnectorAlone) {
  OchdrTables t(*s_, home_.state());
  // printf %s abc | sha256sum: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(t.ochdrFilePath("abc"), home_.state() + "/ochdr-ba7816bf8f01cfea.csv");
  EXPECT_EQ(t.ochdrIndexPath(), home_.state() + "/ochdrs.csv");
  OchdrTables again(*s_, home_.state());
  EXPECT_EQ(again.ochdrFilePath(DID(3)), t.ochdrFilePath(DID(3)));
  EXPECT_NE(t.ochdrFilePath(DID(3)), t.ochdrFilePath(DID(4)));
}

TEST(OchdrTablesFullTest, AFullServerRecordsNothing) {
  servicetest::Home home;
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, true);
  ASSERT_TRUE(s);
  OchdrTables t(*s, home.state());
  t.noteOCHdrTable(DID(11), Header(5), 5);
  EXPECT_FALSE(std::filesystem::exists(t.ochdrFilePath(DID(11))));
  EXPECT_FALSE(std::filesystem::exists(t.ochdrIndexPath()));
  s->Stop();
}

// ---- Crashes ----

// The test below's child: a client recording one header after another into the tables of
// the folder args[0], from the height after its table's last, printing "H <height>" once
// each is on disk.
VIMO_CHILD(ochdr_forever) {
  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options o = servicetest::Options(keys, false);
  o.rounds = false;
  auto s = service::Service::Create(std::move(o));
  if (!s) return 2;
  OchdrTables t(**s, args.at(0));
  const std::string oc = DID(11);
  std::vector<ochdrRow> rows = service::readOchdrRows(t.ochdrFilePath(oc));
  for (uint32_t h = rows.empty() ? 1 : rows.back().Height + 1;; ++h) {
    t.noteOCHdrTable(oc, Header(h), h);
    std::printf("H %u\n", h);
    std::fflush(stdout);
  }
}

// A child rewrites a table of a paycheck gap's rows as fast as it can and is killed at
// random moments: the table always reads whole, with the rows it held before the write that
// was cut short or that write's; a new start clears the temporaries such writes leave.
TEST(OchdrTablesCrashTest, AKillDuringRewritesNeverLosesRows) {
  blockchain::handletest::TempHome dir;
  const std::string oc = DID(11);
  const std::string table = dir.path() + "/" + service::ochdrFileName(oc);
  std::vector<uint32_t> seed;
  for (uint32_t h = 1; h <= 1440; ++h) seed.push_back(h);
  ASSERT_FALSE(brova::WriteFileAtomic(table, Text(seed), 0644));

  std::mt19937 rng(51);
  uint32_t done = 1440;  // the last height known on disk
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = dir.path() + "/child.log";
    testutil::ChildProcess child("ochdr_forever", {dir.path()}, {.log = log});
    ASSERT_TRUE(child.started());
    // A loaded machine may take long to start the child: kill it only once it is writing.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child.Output().find("H ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    // Not a wait for anything: the kill must land at a random moment of the writes.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    child.Kill();
    ASSERT_EQ(child.Wait(), -SIGKILL) << child.Output();

    std::optional<uint32_t> printed;
    std::istringstream out(child.Output());
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("H ")) printed = static_cast<uint32_t>(std::stoul(line.substr(2)));
    }
    ASSERT_TRUE(printed) << child.Output();
    done = *printed;
    std::vector<uint32_t> heights = Heights(service::readOchdrRows(table));
    ASSERT_FALSE(heights.empty()) << "the table was torn";
    // The write after the last printed one may have been renamed into place. Either way the
    // table holds one paycheck gap (1,440) back from its newest height.
    EXPECT_TRUE(heights.back() == done || heights.back() == done + 1) << heights.back();
    ASSERT_EQ(heights.size(), 1441u);
    for (size_t i = 1; i < heights.size(); ++i) ASSERT_EQ(heights[i], heights[i - 1] + 1);
  }

  ASSERT_FALSE(brova::WriteFileAtomic(dir.path() + "/.ochdrs.csv.tmp-abcdef", "x", 0644));
  ASSERT_FALSE(brova::WriteFileAtomic(dir.path() + "/.other.tmp-abcdef", "x", 0644));
  servicetest::Home home;
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, false);
  ASSERT_TRUE(s);
  OchdrTables t(*s, dir.path());
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.find(".csv.tmp-") == std::string::npos) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/.other.tmp-abcdef"));
  s->Stop();
}

}  // namespace
