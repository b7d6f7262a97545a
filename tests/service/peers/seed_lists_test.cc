// The seed lists on real files: the grammar, picks, appends and merges, the list handed out,
// the chain- and connector-derived appends, and lists fetched from another node (python's
// http.server).
#include "service/peers/seed_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/handle_test_util.h"
#include "blockchain/registry/registry_walk.h"
#include "service/core/registries.h"
#include "service/peers/seed_fetch.h"
#include "service/peers/seed_refresh.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"

namespace {

using Hosts = std::vector<std::string>;

// The file's content; "" when it cannot be read.
std::string Slurp(const std::string& path) {
  return blockchain::handletest::ReadFile(path).value_or("");
}

void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Hosts HostsOf(const std::string& text) {
  Hosts out;
  std::istringstream in(text);
  service::eachHost(in, [&](const std::string& h) {
    out.push_back(h);
    return true;
  });
  return out;
}

// n distinct host lines.
std::string ManyHosts(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "h" + std::to_string(i) + ".example.org\n";
  return out;
}

TEST(SeedLists, Grammar) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string line;
    Hosts hosts;
  };
  const Case cases[] = {
      {"   \"Example.COM\";10.0.0.1, bad_word #tag", {"example.com", "10.0.0.1"}},
      {"  # 10.0.0.1 example.com", {}},
      {"", {}},
      {"\t,;  ", {}},
      {"'x.org'\tY.org", {"x.org", "y.org"}},
      {"a-b.c-d.e1 a1.b2", {"a-b.c-d.e1", "a1.b2"}},
      {"-a.com a-.com a.-b.com nodot a.b. a..b .a.b", {}},
      {name253, {name253}},
      {name253 + "b", {}},  // 254 bytes
      {std::string(64, 'a') + ".com", {}},
      {"::1 2001:DB8::1 [::1] 1.2.3.4:80 fe80::1%eth0", {"::1", "2001:db8::1"}},
      {"b\xc3\xa9.com a\x01.com", {}},
      {"a.com\r", {"a.com"}},
  };
  for (const Case& c : cases) EXPECT_EQ(service::lineHosts(c.line), c.hosts) << c.line;
  EXPECT_FALSE(service::validSeed(""));
  EXPECT_TRUE(service::validDomain(""));
  EXPECT_FALSE(service::validDomain("1.2.3.4"));
  EXPECT_TRUE(service::validSeed("1.2.3.4"));
}

// Blanks and separators are scanned a word at a time: hosts and runs of every length and at
// every offset around a word's edges read as they would byte by byte.
TEST(SeedLists, HostsAtEveryOffsetAmidRunsOfBlanks) {
  const std::string longName = std::string(20, 'q') + ".Example.ORG";
  for (size_t pad = 0; pad <= 17; ++pad) {
    for (size_t run = 1; run <= 17; ++run) {
      const std::string lead(pad, ' ');
      const std::string seps = std::string(run / 2, ',') + std::string(run - run / 2, '\t');
      const std::string line = lead + "\f" + longName + seps + "'A.com'" + seps + "1.2.3.4" +
                               std::string(run, ';') + "\"\"" + lead + "\r\v";
      const Hosts want{std::string(20, 'q') + ".example.org", "a.com", "1.2.3.4"};
      EXPECT_EQ(service::lineHosts(line), want) << pad << " " << run;
      EXPECT_EQ(service::lineHosts(lead + std::string(run, '\n') + "# " + longName), Hosts{});
    }
    EXPECT_EQ(service::lineHosts(std::string(pad, ' ') + std::string(pad, '\r')), Hosts{});
    EXPECT_EQ(service::lineHosts(std::string(pad, ',') + "a.b" + std::string(pad + 1, ' ') + "x"),
              Hosts{"a.b"});
  }
}

TEST(SeedLists, ALineAboveTheLimitEndsTheReading) {
  const std::string padded = std::string(service::kSeedLineMax - 6, ' ') + "c.com";
  ASSERT_EQ(padded.size() + 1, service::kSeedLineMax);
  // A line of exactly the limit is read; one byte more ends the source there.
  EXPECT_EQ(HostsOf("a.com\n" + padded + " \nd.com"), (Hosts{"a.com", "c.com", "d.com"}));
  EXPECT_EQ(HostsOf("a.com\n" + padded + "  \nd.com\n"), (Hosts{"a.com"}));
  EXPECT_EQ(HostsOf("a.com\n" + std::string(70000, 'x') + "\nb.com\n"), (Hosts{"a.com"}));
  // A stop from f is answered.
  std::istringstream in("a.com b.com\nc.com\n");
  Hosts seen;
  EXPECT_FALSE(service::eachHost(in, [&](const std::string& h) {
    seen.push_back(h);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (Hosts{"a.com", "b.com"}));
}

TEST(SeedLists, TheBuiltInListOfThisBuildHoldsCommentsOnly) {
  EXPECT_FALSE(service::builtInSeeds().empty());
  EXPECT_TRUE(HostsOf(std::string(service::builtInSeeds())).empty());
}

class SeedFiles : public ::testing::Test {
 protected:
  servicetest::Home home;
  std::string dir = home.path() + "/lists";
};

TEST_F(SeedFiles, AppendWritesTheMissingHostsSorted) {
  const std::string path = dir + "/sub/bootstrappers.csv";
  // A new file in a new folder.
  ASSERT_FALSE(service::appendSeeds(path, {"b.com", "bad_host", "a.com"}));
  EXPECT_EQ(Slurp(path), "a.com\nb.com\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // A last line without its line feed gets one; hosts the file holds are not written again.
  Put(path, "a.com\nb.com");
  blockchain::handletest::LogLines log;
  ASSERT_FALSE(service::appendSeeds(path, {"z.com", "b.com", "c.com", "a.com", "c.com"}));
  EXPECT_EQ(Slurp(path), "a.com\nb.com\nc.com\nz.com\n");
  EXPECT_TRUE(log.Has("_SEED_ " + path + ": appended c.com z.com")) << log.All();
  ASSERT_FALSE(service::appendSeeds(path, {"a.com", "z.com"}));
  EXPECT_EQ(Slurp(path), "a.com\nb.com\nc.com\nz.com\n");
  // A folder that cannot be made is the answered error.
  Put(dir + "/plain", "");
  const brova::Error err = service::appendSeeds(dir + "/plain/x/bootstrappers.csv", {"a.com"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(log.Has("_SEED_ " + dir + "/plain/x/bootstrappers.csv: ")) << log.All();
}

TEST_F(SeedFiles, MergeAddsNewHostsUpToTheCap) {
  const std::string path = dir + "/bootstrappers.csv";
  Put(path, "a.com");
  auto added = service::MergeSeedsFile(path, "b.com A.com\n# x.com\nc.com b.com\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(Slurp(path), "a.com\nb.com\nc.com\n");
  // A file of 10,000 hosts takes no more.
  const std::string full = ManyHosts(service::kSeedsMergeMax);
  Put(path, full);
  added = service::MergeSeedsFile(path, "new.example.org\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(Slurp(path), full);
  // One fewer takes one more.
  Put(path, ManyHosts(service::kSeedsMergeMax - 1));
  added = service::MergeSeedsFile(path, "new.example.org\nnewer.example.org\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1u);
}

TEST_F(SeedFiles, SeedsTextHandsOutDistinctHostsUpToItsCap) {
  Put(service::seedsPath(), ManyHosts(6000));
  const std::string text = service::SeedsText(/*full=*/true);
  EXPECT_EQ(text, ManyHosts(service::kSeedsTextMax));
  // A client reads its own doormat, after the built-in list; each host once.
  Put(service::doormatSeedsPath(false), "b.com\na.com\nb.com a.com\n");
  EXPECT_EQ(service::doormatSeedsPath(false), home.path() + "/download/bootstrappers.csv");
  EXPECT_EQ(service::SeedsText(/*full=*/false), "b.com\na.com\n");
}

TEST_F(SeedFiles, PicksAvoidWhatTheyAreAskedToUnlessNothingIsLeft) {
  blockchain::handletest::LogLines log;
  EXPECT_EQ(service::seedPick(true), "");
  EXPECT_TRUE(log.Has("_SEED_ no bootstrappers (built in, nor in " + service::seedsPath() + ")"))
      << log.All();
  Put(service::seedsPath(), "a.com\nb.com\nc.com\n");
  std::set<std::string> picked;
  for (int i = 0; i < 60; ++i) {
    const std::string h = service::seedPickAvoiding(true, {"a.com"});
    EXPECT_NE(h, "a.com");
    picked.insert(h);
  }
  // Both others come up (the chance that one never does is 2^-59).
  EXPECT_EQ(picked, (std::set<std::string>{"b.com", "c.com"}));
  const std::string any = service::seedPickAvoiding(true, {"a.com", "b.com", "c.com"});
  EXPECT_TRUE(any == "a.com" || any == "b.com" || any == "c.com") << any;
}

// ---- The appends the node makes by itself ----

// The column query's servers, as the chain sync would name them.
class ColqServers : public service::NoRemoteQueries {
 public:
  explicit ColqServers(std::vector<service::ColqTarget> targets) : targets_(std::move(targets)) {}
  std::vector<service::ColqTarget> colqTargets() override { return targets_; }

 private:
  const std::vector<service::ColqTarget> targets_;
};

// The own-row upkeep's submissions: the tag of each, and the row its edit made of `edited`.
class OwnRowEdits : public service::NoTopology {
 public:
  void submitSelfUpdate(std::string_view tag,
                        const std::function<bool(blockchain::Node&)>& mutate) override {
    std::lock_guard lock(mu);
    tags.emplace_back(tag);
    changed = mutate(edited);
  }
  std::mutex mu;
  std::vector<std::string> tags;  // guarded by mu
  blockchain::Node edited;        // guarded by mu
  bool changed = false;           // guarded by mu
};

class SeedRefreshTest : public ::testing::Test {
 protected:
  std::shared_ptr<service::Service> Start() { return servicetest::Build(std::move(options)); }
  servicetest::Home home;
  servicetest::Keys keys;
  service::Service::Options options = servicetest::Options(keys, true);
};

TEST_F(SeedRefreshTest, TheChainsFullServersAndTheColumnsSeedsAreAppended) {
  const std::string server = blockchain::handletest::DID(7001);
  const std::string client = blockchain::handletest::DID(7002);
  options.remote = std::make_shared<ColqServers>(
      std::vector<service::ColqTarget>{{server, ""}, {client, ""}});
  auto s = Start();
  ASSERT_TRUE(s);
  blockchain::Node full = blockchain::handletest::Row(server, 1);
  full.Domain = "Seed.Example.org";
  auto b = blockchain::handletest::MakeBlock(
      *s->Latest(), {{full, blockchain::Attr::REGISTRATION},
                     {blockchain::handletest::Row(client, 1, {}, false), blockchain::Attr::REGISTRATION}});
  ASSERT_TRUE(s->writeBlockToDisk(b));
  const std::string ip = blockchain::ipOf(full.Address);
  service::refreshChainSeeds(*s);
  // The genesis server's IP is among them.
  const Hosts appended = HostsOf(Slurp(service::seedsPath()));
  EXPECT_NE(std::find(appended.begin(), appended.end(), ip), appended.end()) << Slurp(service::seedsPath());
  EXPECT_EQ(appended, blockchain::FullIPs());
  // Within the period nothing runs again, even after a row changed.
  std::filesystem::remove(service::seedsPath());
  service::noteRowForSeeds(*s);
  service::refreshChainSeeds(*s);
  EXPECT_FALSE(std::filesystem::exists(service::seedsPath()));
  // The connectors' seed hosts: the full server's domain; the client's row gives none.
  service::noteColumnistSeeds(*s);
  EXPECT_EQ(Slurp(service::seedsPath()), "seed.example.org\n");
}

TEST_F(SeedRefreshTest, AFullServerBringsItsRowsDomainInLineWithItsOption) {
  auto edits = std::make_shared<OwnRowEdits>();
  options.topology = edits;
  auto s = Start();
  ASSERT_TRUE(s);
  service::OwnDomain.Store("node.example.org");
  blockchain::Node row;
  row.Domain = "node.example.org";
  service::checkOwnDomain(*s, &row);
  service::checkOwnDomain(*s, nullptr);
  {
    std::lock_guard lock(edits->mu);
    EXPECT_TRUE(edits->tags.empty());
  }
  blockchain::handletest::LogLines log;
  row.Domain = "old.example.org";
  service::checkOwnDomain(*s, &row);
  {
    std::lock_guard lock(edits->mu);
    EXPECT_EQ(edits->tags, (std::vector<std::string>{"domain"}));
    EXPECT_TRUE(edits->changed);
    EXPECT_EQ(edits->edited.Domain, "node.example.org");
  }
  EXPECT_TRUE(log.Has("_SEED_ own domain \"node.example.org\" (-dn) into the row (was \"old.example.org\")"))
      << log.All();
  service::OwnDomain.Store("");
}

// ---- Lists fetched from another node ----

uint16_t FreePort(const std::string& ip) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address(ip), 0});
  return a.local_endpoint().port();
}

bool Listening(const std::string& ip, uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address(ip), port}, ec);
  return !ec;
}

TEST_F(SeedFiles, SeedsFromLineMergesWhatAnotherNodeServes) {
  const testutil::Tool python = testutil::FindPython({"http.server"});
  VIMO_REQUIRE_TOOL(python);
  const std::string ip = "127.0.0.23";
  const std::string served = dir + "/served";
  // More than the 1 MiB read: the host after it is not taken.
  std::string list = "B.example.org, 10.1.2.3\n";
  while (list.size() <= service::kSeedFetchMax) list += "# " + std::string(1000, 'x') + "\n";
  list += "late.example.org\n";
  Put(served + "/bootstrappers.csv", list);
  const uint16_t port = FreePort(ip);
  const std::string log = dir + "/server.log";
  testutil::ChildProcess server(testutil::Program{python.path()},
                                {"-m", "http.server", "--bind", ip, "--directory", served,
                                 std::to_string(port)},
                                {.log = log});
  for (int i = 0; i < 200 && !Listening(ip, port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Listening(ip, port)) << server.Output();
  const std::string at = ip + ":" + std::to_string(port);
  auto gets = [&] {
    const std::string text = Slurp(log);
    size_t n = 0;
    for (size_t p = text.find("GET /"); p != std::string::npos; p = text.find("GET /", p + 1)) ++n;
    return n;
  };

  const std::string path = dir + "/doormat/bootstrappers.csv";
  // Values that could lead the request elsewhere fetch nothing.
  EXPECT_EQ(service::SeedsFromLine("from=" + at + "/x phone=u@" + at + " from= other=" + at, path),
            0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A field whose fetch fails leaves the next to try; the first merge ends the line.
  const std::string dead = ip + ":" + std::to_string(FreePort(ip));
  blockchain::handletest::LogLines lines;
  EXPECT_EQ(service::SeedsFromLine("hello from=" + dead + "  phone=" + at + " from=" + at, path), 2u);
  EXPECT_EQ(Slurp(path), "b.example.org\n10.1.2.3\n");
  EXPECT_TRUE(lines.Has("_SEED_ 2 new bootstrappers from " + at + " (" + path + ")")) << lines.All();
  // A merge that adds nothing still ends the line.
  EXPECT_EQ(service::SeedsFromLine("phone=" + at + " from=" + at, path), 0u);
  for (int i = 0; i < 100 && gets() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gets(), 2u) << Slurp(log);
  EXPECT_EQ(Slurp(log).find("GET /x"), std::string::npos);
}

}  // namespace
