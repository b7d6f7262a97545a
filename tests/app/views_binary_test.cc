// The views as the program runs them: `vimo <view>` against a stand-in node that answers
// recorded replies, in a data folder whose key/public.toml names that node. Output is
// compared byte for byte, with golden files for the longer views.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/identity.h"
#include "api/records.h"
#include "app/wallet_view.h"
#include "blockchain/model/records.h"
#include "brova/app/config.h"
#include "brova/base/json.h"
#include "views_fixture.h"
#include "testing/morvek_service.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

using viewtest::kVimo;
using viewtest::ReadFile;
using viewtest::Views;

// Compares with tests/fixtures/app/<name>; VIMO_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& got, const std::string& name) {
  // VIMO_FIXTURES is a string literal from the build, so the compiler joins it with "/app/" and
  // only name is added at run time.
  const std::string path = VIMO_FIXTURES "/app/" + name;
  // Only the exact value "1" rewrites; "0", "true" or an empty value still compare. A rewriting
  // run checks nothing here and passes whatever the view printed, so the changed files have to be
  // read before they are kept.
  if (const char* u = std::getenv("VIMO_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // The temporary stream is flushed and closed at the end of this statement, so a later read in
    // the same run sees the whole text. Binary mode keeps line ends as the program wrote them.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(path)) << name;
}

// Builds the same block for the same arguments on each call, so a test can compute the expected
// line from its own copy of what the node serves. A ts of 0 means "use the default time" and
// therefore can't be asked for as a time.
blockchain::Block BlockAt(uint32_t h, uint32_t type = 1, int64_t ts = 0) {
  blockchain::Block b;
  b.Header->Height = h;
  b.Header->Type = type;
  // Default times are nanoseconds, 7 seconds apart: height 0 is at second 1797577509 and height 10
  // at 1797577579. The height is widened to 64 bits before the product, which for h = 1 is already
  // too large for 32.
  b.Header->Timestamp = ts != 0 ? ts : 1797577509'000000000 + int64_t{h} * 7'000'000'000;
  b.Header->NodeID = "did" + std::to_string(h) + "0123456789abcdef";
  // Only the low byte of the height is kept, so blocks 0 to 255 get different previous hashes and
  // block 256 repeats that of block 0.
  b.Header->PrevHash[0] = static_cast<uint8_t>(h);
  b.Header->PrevHash[31] = 0xab;
  return b;
}

// Blocks 0..latest by height; heights in `missing` are refused.
void ServeChain(testutil::FixtureNode& node, uint32_t latest,
                std::function<uint32_t(uint32_t)> type_of = [](uint32_t) { return 1u; },
                std::vector<uint32_t> missing = {}) {
  // The latest block is a fixed answer of its own, so it is served even when its height is in
  // missing; that list only affects requests by index.
  node.Answer<api::BlockLatestRequest>(BlockAt(latest, type_of(latest)));
  // The handler runs once per request, after ServeChain has returned, so it captures latest,
  // type_of and missing by value; references to the parameters would dangle by then. An empty
  // optional makes the node refuse that request.
  node.AnswerEach<api::BlockByIndexRequest, blockchain::Block>(
      [=](const api::BlockByIndexRequest& r) -> std::optional<blockchain::Block> {
        if (r.Value > latest || std::find(missing.begin(), missing.end(), r.Value) != missing.end()) {
          return std::nullopt;
        }
        return BlockAt(r.Value, type_of(r.Value));
      });
}

// Heights divisible by 3 have type 0 and the others type 1. With latest 6, the type 0 listing has
// blocks 6, 3 and 0 to find. With latest 1, "-index -3" asks for three blocks where only 1 and 0
// exist. The last two cases share a golden file: once a type is given, adding "-index 5" must not
// change the output.
TEST_F(Views, BlockListings) {
  struct Case {
    std::string args;
    uint32_t latest;
    std::string golden;
  } cases[] = {
      {"block -index -3", 10, "block_last3_at10.txt"},
      {"b -index -3", 1, "block_last3_at1.txt"},
      {"b -type 0", 6, "block_type0.txt"},
      {"b -type 0 -index 5", 6, "block_type0.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Serving the chain again inside the loop replaces the answers of the case before, so each
    // case sees its own latest height.
    ServeChain(node_, c.latest, [](uint32_t h) { return h % 3 == 0 ? 0u : 1u; });
    const testutil::CommandResult r = Vimo(c.args);
    EXPECT_EQ(r.status, 0);
    ExpectGolden(r.out, c.golden);
  }
}

// The expected text comes from blockchain::ShortString itself, so this test pins which block is
// shown and the single line break after it, not the layout of the line.
TEST_F(Views, BlockOneLine) {
  ServeChain(node_, 10);
  const blockchain::Block latest = BlockAt(10);
  EXPECT_EQ(Vimo("block").out, blockchain::ShortString(&latest) + "\n");
  const blockchain::Block genesis = BlockAt(0);
  EXPECT_EQ(Vimo("b -index 0").out, blockchain::ShortString(&genesis) + "\n");
  // Index 0 must reach the node as a request for the genesis block; taking 0 for "no index given"
  // would show block 10 instead.
  EXPECT_EQ(node_.Last<api::BlockByIndexRequest>().Value, 0u);
  // ServeChain gives each block type 1 by default, so the newest block of type 1 is also the
  // latest one and both commands print the same line.
  EXPECT_EQ(Vimo("b -type 1").out, Vimo("block").out);
}

// Serves one block at a time as the latest, reads the listing's "Time:" field back and compares
// the three results. The third stamp is the edge: 10^12 nanoseconds are 1000 seconds, or 00:16:40
// on the first day of 1970, while read as seconds it would fall tens of thousands of years ahead.
TEST_F(Views, BlockTimeInEitherUnit) {
  // The same instant in seconds and in nanoseconds; 10^12 is nanoseconds.
  const int64_t stamps[] = {1797577509, 1797577509'000000000, 1000000000000};
  std::vector<std::string> times;
  for (int64_t ts : stamps) {
    // At height 0 the two-block listing has nothing below it to fetch, so the answer for the
    // latest block is enough and no by-index answer is set up.
    blockchain::Block b = BlockAt(0, 1, ts);
    node_.Answer<api::BlockLatestRequest>(b);
    const std::string out = Vimo("b -index -2").out;
    const size_t at = out.find("Time:");
    // This has to be an ASSERT: with npos the substr below would throw, and times would have no
    // entry to compare.
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts from "Time:" up to the next comma, so the other fields of the line can change without
    // touching this test.
    times.push_back(out.substr(at, out.find(',', at) - at));
  }
  EXPECT_EQ(times[0], "Time:2026/12/18 07:05:09");
  EXPECT_EQ(times[1], times[0]);
  EXPECT_EQ(times[2], "Time:1970/01/01 00:16:40");
}

// Goes through three kinds of failure: a refusal in the middle of a listing, a refusal of a single
// block, and a node that no longer runs. Each has its own wording. The node is stopped last
// because nothing can be answered after that.
TEST_F(Views, BlockFailures) {
  // Height 8 is refused, so "-index -5" from 10 prints blocks 10 and 9, then the failure, and
  // never gets to 7 and 6.
  ServeChain(node_, 10, [](uint32_t) { return 1u; }, {8});
  std::string out = Vimo("b -index -5").out;
  EXPECT_TRUE(out.starts_with("H:10, ")) << out;
  EXPECT_NE(out.find("\nH:9, "), std::string::npos) << out;
  const size_t fail = out.find("\nFailed to get block in loop: ");
  ASSERT_NE(fail, std::string::npos) << out;
  // The 'd' is the last letter of "no such record", the node's refusal text. A line break after
  // it, or another block's line, would change the last character.
  EXPECT_EQ(out.back(), 'd') << "no line break after the failure: " << out;
  EXPECT_NE(out.find("no such record", fail), std::string::npos) << out;

  // Replaces the per-height handler set by ServeChain, so from here on a request by index is
  // refused with this text whatever the height.
  node_.Refuse<api::BlockByIndexRequest>("there is no block at that height");
  EXPECT_EQ(Vimo("b -index 99").out, "unexpected error: there is no block at that height\n");
  node_.Stop();
  EXPECT_TRUE(Vimo("b").out.starts_with("Error: ")) << Vimo("b").out;
}

// Builds a reply with any number of members and a separate list of addresses. The two lengths are
// independent, so a test can leave later members without an address. The keys all begin with
// "memb" and end with "wxyz", so they share the short form memb_wxyz and rows differ only by role
// and address.
api::WorkerQueueReply Row(size_t members, std::vector<std::string> addrs) {
  api::WorkerQueueReply r;
  for (size_t k = 0; k < members; ++k) {
    r.WorkerElems.push_back({"member" + std::to_string(k) + "0123456789abcdefwxyz"});
  }
  r.Addrs = std::move(addrs);
  return r;
}

// The answers build on each other: a new Answer or Refuse replaces only the reply for its own
// request type, so the latest height set by one step stays in force for the next until it is set
// again.
TEST_F(Views, WorkerQueueRows) {
  node_.Answer<api::BlockLatestRequest>(BlockAt(7));
  // Three members with one address: the second and third rows must still be printed, with nothing
  // after the "@ ", rather than read past the end of the address list.
  node_.Answer<api::WorkerQueueRequest>(Row(3, {"203.0.113.7:7770"}));
  EXPECT_EQ(Vimo("wq").out,
            "H:7\n"
            "  center  memb_wxyz @ 203.0.113.7:7770\n"
            "  tavor1  memb_wxyz @ \n"
            "  tavor2  memb_wxyz @ \n");
  // Without an index the view first asks for the latest block, then for the queue at that block's
  // height, here 7.
  EXPECT_EQ(node_.Last<api::WorkerQueueRequest>().Height, 7u);
  // A positive index is sent as given, even though 12 lies above the latest height 7; judging it
  // is left to the node.
  Vimo("wq -index=12");
  EXPECT_EQ(node_.Last<api::WorkerQueueRequest>().Height, 12u);

  node_.Answer<api::WorkerQueueRequest>(Row(0, {}));
  // A negative index counts rows down from the latest height: -3 at height 7 gives 7, 6 and 5.
  EXPECT_EQ(Vimo("wq -index=-3").out, "H:7: (empty)\nH:6: (empty)\nH:5: (empty)\n");
  node_.Answer<api::BlockLatestRequest>(BlockAt(0));
  // At latest height 0 a request for two rows gives one. Counting below 0 in an unsigned height
  // would wrap round to 4294967295.
  EXPECT_EQ(Vimo("workerqueue -index=-2").out, "H:0: (empty)\n");

  // An Error inside a reply is an answer about one height and is printed on that height's row. A
  // refused request, tested next, ends the whole listing.
  api::WorkerQueueReply refused;
  refused.Error = "no worker queue before height 2";
  node_.Answer<api::WorkerQueueRequest>(refused);
  EXPECT_EQ(Vimo("wq").out, "H:0: ERROR: no worker queue before height 2\n");

  node_.Refuse<api::WorkerQueueRequest>("gone");
  node_.Answer<api::BlockLatestRequest>(BlockAt(4));
  const std::string out = Vimo("wq -index=-3").out;
  EXPECT_TRUE(out.starts_with("Failed to get WQ at H_4: ")) << out;
  // Exactly one line break means that the rows for heights 3 and 2 were neither printed nor
  // reported as failures of their own.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "stops at the failed row: " << out;

  node_.Stop();
  EXPECT_TRUE(Vimo("wq").out.starts_with("Failed to get latest block: ")) << Vimo("wq").out;
}

// Members are put on one line when both slot and height agree: the two at slot 0, height 5 share a
// line, while slot 0 at height 7 starts a new one. Grouping by slot alone would merge all three.
// The 6 and 7 lines have one role each, so a line must also do without a centre or a tavor.
TEST_F(Views, LiveWorkerQueue) {
  api::LiveWQReply live;
  const auto member = [](uint32_t slot, uint32_t h, bool centre, std::string pk) {
    return api::LiveWQMember{slot, h, centre, std::move(pk), "203.0.113.7:7770"};
  };
  live.Members = {member(0, 5, true, "aaaa0123456789zzzz"), member(0, 5, false, "bbbb0123456789yyyy"),
                  member(1, 6, true, "cccc0123456789xxxx"), member(0, 7, false, "dddd0123456789wwww")};
  node_.Answer<api::LiveWQRequest>(live);
  EXPECT_EQ(Vimo("WQ").out,
            "WQ[0] (H_5): center aaaa_zzzz @ 203.0.113.7:7770, tavor bbbb_yyyy @ 203.0.113.7:7770\n"
            "WQ[1] (H_6): center cccc_xxxx @ 203.0.113.7:7770\n"
            "WQ[0] (H_7): tavor dddd_wwww @ 203.0.113.7:7770\n");
  // An empty member list without an error is a valid answer and prints "(empty)" rather than
  // nothing.
  node_.Answer<api::LiveWQRequest>(api::LiveWQReply{});
  EXPECT_EQ(Vimo("WQ").out, "(empty)\n");
  api::LiveWQReply refused;
  refused.Error = "not a worker";
  node_.Answer<api::LiveWQRequest>(refused);
  EXPECT_EQ(Vimo("WQ").out, "ERROR: not a worker\n");
  node_.Stop();
  EXPECT_TRUE(Vimo("WQ").out.starts_with("Failed to get live WorkerQueue: ")) << Vimo("WQ").out;
}

TEST_F(Views, ForeignTextsLoseTheirControls) {
  api::LiveWQReply live;
  // The address holds a title-setting sequence, a clear-screen sequence, a carriage return and a
  // lone 0x9b byte. The literals are split after \x07 and \x9b because a hex escape takes every
  // hex digit that follows: "\x07a" and "\x9bd" would each be read as one character.
  live.Members = {api::LiveWQMember{0, 1, true, "aaaa0123456789zzzz",
                                    "\x1b]0;owned\x07" "a\x1b[2Jb\rc\x9b" "d"}};
  node_.Answer<api::LiveWQRequest>(live);
  // Both escape sequences go as a whole, including "owned", and so does the carriage return, which
  // leaves a, b and c. The byte 0x9b is not valid UTF-8 by itself and becomes U+FFFD, written here
  // as ef bf bd.
  EXPECT_EQ(Vimo("WQ").out, "WQ[0] (H_1): center aaaa_zzzz @ abc\xef\xbf\xbd" "d\n");
}

TEST_F(Views, Whoami) {
  node_.Answer<api::MyDataRequest>(api::MyDataReply{did_});
  // The usage case comes first because Received() keeps growing through the test: it can only be
  // checked for empty before the first valid call.
  EXPECT_EQ(Vimo("whoami extra").out, "Usage: $PWD/vimo whoami\n");
  EXPECT_TRUE(node_.Received().empty());
  // The short form is the first four and the last four characters of the key with an underscore
  // between them.
  const std::string want = "Your Node PublicKey is " + did_ +
                           "\nThe Short Form of Your Node PublicKey is " + did_.substr(0, 4) + "_" +
                           did_.substr(did_.size() - 4) + "\n";
  EXPECT_EQ(Vimo("whoami").out, want);
  EXPECT_EQ(node_.Last<api::MyDataRequest>().Type, "whoami");
  node_.Stop();
  EXPECT_TRUE(Vimo("whoami").out.starts_with("Error: ")) << Vimo("whoami").out;
}

TEST_F(Views, Myip) {
  // The reply is plain text with one record per line and fields split by '|'. The first field
  // gives the kind: "registered" carries an address, "fail" carries a connector's short key, its
  // address and the reason.
  node_.Answer<api::MyDataRequest>(api::MyDataReply{
      "registered|198.51.100.4:7770\nfail|0123_4567|203.0.113.12:7770|dial: refused"});
  EXPECT_EQ(Vimo("myip x").out, "Usage: $PWD/vimo myip\n");
  EXPECT_TRUE(node_.Received().empty());
  // The plain form drops the port. The only connector in the reply failed, so the address is shown
  // as registered but not confirmed; "-l" prints the port and the reason as well.
  EXPECT_EQ(Vimo("myip").out, "198.51.100.4  (registered; no connector answered to confirm it)\n");
  EXPECT_EQ(node_.Last<api::MyDataRequest>().Type, "myip");
  EXPECT_EQ(Vimo("myip -l").out,
            "Registered in PKDB: 198.51.100.4:7770\n"
            "Seen just now by each ReachableVia node, on its held TCP session:\n"
            "  0123_4567 (203.0.113.12:7770): no answer — dial: refused\n");
}

// Makes one registry row in the text form that the node sends, by filling a blockchain::Node and
// calling its Format. Connectors is optional, so a row that never had a list (nullopt) and a row
// with an empty list are different inputs, and the tests use both.
std::string NodeRow(std::string id, bool full, std::string address, uint32_t h,
                    std::optional<std::vector<std::string>> connectors,
                    std::vector<std::string> centers = {}) {
  blockchain::Node n;
  n.ID = std::move(id);
  n.IsFull = full;
  n.Address = std::move(address);
  n.RegHeight = h;
  n.AddrHeight = h;
  // One above the registration height, so that a view which mixes up the two heights prints a
  // different number.
  n.ConnectorsHeight = h + 1;
  n.Connectors = std::move(connectors);
  n.Centers = std::move(centers);
  return n.Format();
}

TEST_F(Views, Registry) {
  // The ids differ in their first four and last four characters, so the short forms in the output,
  // such as s1ab_0001, tell the rows apart.
  const std::string s1 = "s1ab0123456789000000000000000001", s2 = "s2cd0123456789000000000000000002";
  const std::string c1 = "c1ef0123456789000000000000000003", oc = "ocgh0123456789000000000000000004";
  api::NodeIDReply reply;
  reply.Nodes = {
      NodeRow(s2, true, "10.0.0.5:7770", 3, std::vector<std::string>{}),
      "{not a row",
      NodeRow(c1, false, "", 3,
              std::vector<std::string>{s1 + "@203.0.113.7:28633|4", s2 + "|5", oc + "|6",
                                       "ffff0123456789999999999999999999|7", s1}),
      NodeRow(s1, true, "203.0.113.7:7770", 0, std::nullopt),
  };
  // Values pair with Nodes by position: 0 for s2, 7 for the row that does not parse and 150000000
  // for c1. The unreadable row still uses up its place; skipping it without its value would give
  // c1 the 7.
  reply.Wallets = {0, 7, 150000000};  // shorter than Nodes: s1 has none
  reply.Seen = {0, 9};
  reply.Latest = 42;
  reply.OCNodes = {NodeRow(oc, true, "", 2, std::nullopt)};
  reply.OCSeen = {40};
  node_.Answer<api::NodeIDRequest>(reply);

  // stderr goes to a file of its own, so the warning can be compared separately and the golden
  // file holds only the listing.
  const std::string err = home_.path() + "/stderr";
  testutil::CommandResult r = Vimo("pkdb", err);
  ExpectGolden(r.out, "pkdb_rows.txt");
  // Without arguments the range is 0 to 100. Both ends count, which makes 101 heights and is
  // enough for the warning; "0 99" below is 100 heights and prints none.
  EXPECT_EQ(ReadFile(err),
            "WARNING: 101 registration heights asked — a large range is costly: the answering "
            "node reads every row registered in it, and the reply carries them all.\n");
  api::NodeIDRequest sent = node_.Last<api::NodeIDRequest>();
  EXPECT_TRUE(sent.Long);
  EXPECT_EQ(sent.I, 0u);
  EXPECT_EQ(sent.J, 100u);

  // For a usage case i and j are not read. "5" asks for the single height 5, the third argument in
  // "3 7 9" is ignored, and 4294967296 is refused because heights are 32-bit.
  struct Case {
    std::string args;
    uint32_t i, j;
    std::string usage;  // empty: sent
    bool warns;
  } cases[] = {
      {"5", 5, 5, "", false},
      {"3 7 9", 3, 7, "", false},
      {"0 99", 0, 99, "", false},
      {"0 4294967295", 0, 4294967295u, "", true},
      {"7 3", 0, 0, "Usage: ./vimo pkdb [i [j]] — the rows registered at heights i to j, j not below i\n", false},
      {"x", 0, 0, "Usage: ./vimo pkdb [i [j]] — the rows registered at heights i to j (genesis: 0)\n", false},
      {"4294967296", 0, 0, "Usage: ./vimo pkdb [i [j]] — the rows registered at heights i to j (genesis: 0)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = node_.Received().size();
    r = Vimo("pkdb " + c.args, err);
    if (!c.usage.empty()) {
      EXPECT_EQ(r.out, c.usage);
      // A usage error must be found before anything is sent, so the count of received requests
      // stays where it was before the call.
      EXPECT_EQ(node_.Received().size(), before);
      continue;
    }
    sent = node_.Last<api::NodeIDRequest>();
    EXPECT_EQ(sent.I, c.i);
    EXPECT_EQ(sent.J, c.j);
    EXPECT_TRUE(r.out.ends_with("registered at heights " + std::to_string(c.i) + " to " +
                                std::to_string(c.j) + "\n"));
    const std::string warning = ReadFile(err);
    EXPECT_EQ(!warning.empty(), c.warns) << warning;
    if (c.warns) {
      // The range 0 to 4294967295 holds 4294967296 heights, one more than 32 bits can count; a
      // 32-bit count would come out as 0 and give no warning.
      EXPECT_TRUE(warning.starts_with("WARNING: 4294967296 registration heights")) << warning;
    }
  }
}

// Checks the two mappings drawn from one registry reply, then the number forms that the range
// arguments accept. The unreadable rows in Nodes and OCNodes are left out, which is why the
// heading counts 3 rows and not 4.
TEST_F(Views, Mappings) {
  const std::string s1 = "s1ab0123456789000000000000000001", s2 = "s2cd0123456789000000000000000002";
  const std::string c1 = "c1ef0123456789000000000000000003", oc = "ocgh0123456789000000000000000004";
  api::NodeIDReply reply;
  // With a life of 34560 blocks the oldest entry still alive at 40000 is from 5440. Of s1's
  // centres, 10000 and 5440 are listed, while 5439 and the entry without a height are dropped. The
  // one centre of s2 is from 100 and ended at 34660, so s2 does not appear in mapping 2 at all.
  reply.Latest = 40000;
  // Without a chain store the star cell is 8: an entry at h lives to h + 34560.
  reply.Nodes = {
      NodeRow(s2, true, "10.0.0.5:7770", 3, std::vector<std::string>{},
              std::vector<std::string>{c1 + "|100"}),
      "{not a row",
      NodeRow(c1, false, "", 3,
              std::vector<std::string>{s1 + "@203.0.113.7:28633|4", s2 + "|5", oc + "|6",
                                       "ffff0123456789999999999999999999|7", c1 + "|8"}),
      NodeRow(s1, true, "203.0.113.7:7770", 0, std::nullopt,
              std::vector<std::string>{c1 + "@203.0.113.9:28633|10000", s2 + "|5440",
                                       oc + "|5439", oc}),
  };
  // oc has its row only here, so finding it as a connector of c1 shows that this list is searched
  // too. Its address is empty and prints as "-", unlike "(no row)" for ffff.
  reply.OCNodes = {NodeRow(oc, true, "", 2, std::nullopt), "{bad"};
  node_.Answer<api::NodeIDRequest>(reply);
  const std::string view =
      "mapping 1: centre -> OCs (each row's .Connectors; 3 rows, heights 0..100)\n"
      "  c1ef_0003  (client)  -> 5\n"
      "      [1] s1ab_0001 @ 203.0.113.7:7770\n"
      "      [2] s2cd_0002 @ (LAN address, not listed)\n"
      "      [3] ocgh_0004 @ -\n"
      "      [4] ffff_9999 @ (no row)\n"
      "      [5] c1ef_0003 @ (no row)\n"
      "  s1ab_0001  (server)  -> 0\n"
      "  s2cd_0002  (server)  -> 0\n"
      "mapping 2: OC -> centreS (each row's .Centers, pruned at H_40000)\n"
      "  s1ab_0001  (server)  <- 2\n"
      "      [1] c1ef_0003 @ (no row)\n"
      "      [2] s2cd_0002 @ (LAN address, not listed)\n";
  // The node's order is s2, c1, s1 but the view prints c1, s1, s2, while the connectors inside a
  // row keep their own order. For s1 the view shows the address from its row, port 7770, not the
  // one written after "@" in the connector entry.
  EXPECT_EQ(Vimo("mappings").out, view);
  EXPECT_TRUE(node_.Last<api::NodeIDRequest>().Long);

  // Numbers are read with their prefix: 010 is octal 8, 0x20 is 32, 0b11 is 3 and 0o17 is 15.
  // Leading blanks and trailing letters are tolerated, so ' 12abc' gives 12. With one number, or a
  // second one that can't be read as in "7 x", both ends are the first number.
  struct Case {
    std::string args;
    uint32_t i, j;
  } cases[] = {
      {"", 0, 100},   {"7", 7, 7},      {"7 x", 7, 7},       {"010", 8, 8},
      {"' 12abc' 0x20", 12, 32}, {"0b11 0o17", 3, 15}, {"4294967295", 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Vimo("mappings " + c.args).status, 0);
    const api::NodeIDRequest sent = node_.Last<api::NodeIDRequest>();
    EXPECT_EQ(sent.I, c.i);
    EXPECT_EQ(sent.J, c.j);
  }
  const size_t before = node_.Received().size();
  for (const char* bad : {"x", "4294967296", "-1"}) {
    // The "--" ends the options, so "-1" arrives as an argument and gets the usage text of the
    // view instead of being taken for an option.
    EXPECT_EQ(Vimo(std::string("mappings -- ") + bad).out,
              "Usage: $PWD/vimo mappings [i [j]] — the rows registered at heights i..j\n")
        << bad;
  }
  EXPECT_EQ(node_.Received().size(), before);
  // A node without a chain store refuses the listing.
  node_.Refuse<api::NodeIDRequest>("no chain database here");
  const std::string refused = Vimo("mappings 0").out;
  EXPECT_TRUE(refused.starts_with("Error: ")) << refused;
  EXPECT_NE(refused.find("no chain database here"), std::string::npos) << refused;
}

TEST_F(Views, IPTable) {
  api::IPReply reply;
  reply.Latest = 50;
  // A row is the address, a line break, then JSON. The second row has no JSON and the third has
  // broken JSON: the heading still counts 3 IPs, but only the first can be printed.
  reply.Rows = {"203.0.113.7\n{\"pk\":\"s1ab0123456789000000000000000001\",\"height\":12}",
                "198.51.100.9", "192.0.2.1\n{bad"};
  node_.Answer<api::IPRequest>(reply);
  EXPECT_EQ(Vimo("ip").out,
            "IP.COTSDB at H_50 — 3 IPs, each with its one PK (the full server the kernel workers "
            "saw there)\n\n"
            "IP                   PK         since\n"
            "203.0.113.7          s1ab_0001  H_12 (38 ago)\n"
            "\nIts WQ and star-cell history is replayed by height, not kept: ./vimo replay <H>.\n");
  // The quotes pass the blanks on to the program, which trims them before sending, as the check on
  // sent.IP shows. The age is the reply's Latest less the row's height: 50 - 12 = 38.
  EXPECT_EQ(Vimo("ip -l ' 203.0.113.7 '").out,
            "IP 203.0.113.7 at H_50\n  bound to  s1ab_0001\n  since     H_12 (38 ago)\n");
  api::IPRequest sent = node_.Last<api::IPRequest>();
  EXPECT_EQ(sent.IP, "203.0.113.7");
  EXPECT_TRUE(sent.Long);
  // When one address is asked for and its only row can't be read, the view says so, where the
  // table above leaves such rows out.
  reply.Rows = {"192.0.2.1\n{bad"};
  node_.Answer<api::IPRequest>(reply);
  EXPECT_EQ(Vimo("ip 192.0.2.1").out, "bad row\n");
  reply.Rows = {};
  node_.Answer<api::IPRequest>(reply);
  EXPECT_EQ(Vimo("ip 192.0.2.9").out, "ip.db at H_50: no row for \"192.0.2.9\"\n");
}

// The usage texts put a view's options after its arguments; either order asks the same.
TEST_F(Views, OptionsAfterArguments) {
  api::IPReply ips;
  ips.Latest = 50;
  ips.Rows = {"203.0.113.7\n{\"pk\":\"s1ab0123456789000000000000000001\",\"height\":12}"};
  node_.Answer<api::IPRequest>(ips);
  // The node answers the same row to each request, so the printed text is equal in all cases and
  // the option can only be seen in the request's Long field. After "--", "-l" is an argument, so
  // the last case sends false.
  struct Case {
    std::string args;
    std::string ip;
    bool long_form;
  } ip_cases[] = {
      {"ip 203.0.113.7 -l", "203.0.113.7", true},
      {"ip -l 203.0.113.7", "203.0.113.7", true},
      {"ip 203.0.113.7 --long=true", "203.0.113.7", true},
      {"ip 203.0.113.7 -l=false", "203.0.113.7", false},
      {"ip 203.0.113.7", "203.0.113.7", false},
      {"ip 203.0.113.7 -- -l", "203.0.113.7", false},
  };
  for (const Case& c : ip_cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Vimo(c.args).out,
              "IP 203.0.113.7 at H_50\n  bound to  s1ab_0001\n  since     H_12 (38 ago)\n");
    const api::IPRequest sent = node_.Last<api::IPRequest>();
    EXPECT_EQ(sent.IP, c.ip);
    EXPECT_EQ(sent.Long, c.long_form);
  }
  // A bad value after the argument is a usage error, and nothing is sent.
  const size_t before = node_.Received().size();
  // Status 1 is the option parser's failure. The bad value must be caught although the address
  // before it is fine.
  EXPECT_EQ(Vimo("ip 203.0.113.7 -l=maybe").status, 1);
  EXPECT_EQ(node_.Received().size(), before);

  api::PayReply wallet;
  wallet.Latest = 171;
  wallet.PK = "82ab0000000000000000000000c9";
  wallet.Short = "82_c9";
  // View travels as JSON text inside the reply; an encoded empty PayView is the smallest one that
  // still decodes.
  wallet.View = brova::json::Encode(app::PayView{});
  node_.Answer<api::PayRequest>(wallet);
  // In "-n 50 82" the option takes the next word as its value and 82 stays as the target. Without
  // a key the target is sent empty, and without "-n" the count is 10.
  struct WalletCase {
    std::string args;
    std::string target;
    int64_t n;
  } wallet_cases[] = {
      {"wallet -n 50 82", "82", 50},
      {"wallet 82 -n 50", "82", 50},
      {"wallet 82 -n=7", "82", 7},
      {"wallet -n 3", "", 3},
      {"wallet 82", "82", 10},
  };
  for (const WalletCase& c : wallet_cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Vimo(c.args).status, 0);
    const api::PayRequest sent = node_.Last<api::PayRequest>();
    EXPECT_EQ(sent.Target, c.target);
    EXPECT_EQ(sent.N, c.n);
  }
}

// Refused amounts come first, while Received() can still be checked for empty; then a payment that
// succeeds, one without a network time, one refused by the reply and one whose key matches several
// nodes.
TEST_F(Views, Pay) {
  api::CoinPayReply paid;
  paid.To = "ab12_9f3c";
  node_.Answer<api::CoinPayRequest>(paid);
  api::CNTPReply now;
  now.Ns = 1797577509'200000000;
  node_.Answer<api::CNTPRequest>(now);
  // Amounts become whole units of 10^-8 in 64 bits. 0.000000001 is below one unit, and
  // 184467440738 coins would be 18446744073800000000 units, above the limit of
  // 18446744073709551615. Zero, a sign and an exponent are refused as well, and so is the wrong
  // number of arguments.
  for (const char* args : {"k 0", "k 0.000000001", "k 1e3", "k -1", "k 184467440738", "k", "k 1 2", ""}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Vimo(std::string("pay ") + args).out, "Usage: $PWD/vimo pay <key> <amount>\n");
  }
  EXPECT_TRUE(node_.Received().empty());

  // The amount 1.5 is sent as 150000000 units and printed with all eight decimals. The fifth of a
  // second in the clock reply is cut off, and the key shown is the one from the reply, not the
  // "ab12" that was typed.
  EXPECT_EQ(Vimo("pay ab12 1.5").out, "1.50000000 to ab12_9f3c at 2026/12/18 07:05:09\n");
  api::CoinPayRequest sent = node_.Last<api::CoinPayRequest>();
  EXPECT_EQ(sent.To, "ab12");
  EXPECT_EQ(sent.Amount, 150000000u);
  // Each request of this test, the payment and the clock alike, must reach the node over the
  // loopback address.
  for (const auto& req : node_.Received()) {
    EXPECT_TRUE(req.remote.starts_with("127.0.0.1:")) << req.remote;
  }

  node_.Refuse<api::CNTPRequest>("no clock");
  // The payment is already made when the clock refuses, so it must still be reported, with a note
  // in place of the time. The amount may also start with its decimal point.
  EXPECT_EQ(Vimo("pay ab12 .5").out, "0.50000000 to ab12_9f3c at (no network time from Vimo)\n");

  api::CoinPayReply poor;
  poor.Error = "not enough coins";
  node_.Answer<api::CoinPayRequest>(poor);
  EXPECT_EQ(Vimo("pay ab12 1").out, "not enough coins\n");

  api::CoinPayReply many;
  many.Error = "ab names several nodes";
  many.Matches = {"ab12_9f3c", "ab99_0000"};
  node_.Answer<api::CoinPayRequest>(many);
  // The expected output stops right after the prompt, without a line break, so nothing may be
  // printed once the input gives no longer key.
  EXPECT_EQ(Vimo("pay ab 1").out,
            "ab names several nodes:\n  ab12_9f3c\n  ab99_0000\n"
            "Type more of the key (prefix, or prefix_suffix; Enter to cancel): ");
}

TEST_F(Views, NameAndReplay) {
  const std::string name_usage =
      "Usage: $PWD/vimo name show <name> | mine | register <name> | give <name> <key>\n";
  const std::string replay_usage = "Usage: $PWD/vimo replay <height>\n";
  // Unknown words such as "offer" and "buy" get the same usage text as a wrong number of
  // arguments. For replay, trailing letters are refused, and so are -1 and 4294967296, which lie
  // outside the 32-bit heights.
  struct Usage {
    std::string args, out;
  } usages[] = {
      {"name", name_usage},          {"name mine x", name_usage},   {"name show", name_usage},
      {"name give foo", name_usage}, {"name offer foo k 1", name_usage}, {"name buy code", name_usage},
      {"replay", replay_usage},      {"replay 12a", replay_usage},  {"replay -- -1", replay_usage},
      {"replay 4294967296", replay_usage},
  };
  for (const Usage& u : usages) EXPECT_EQ(Vimo(u.args).out, u.out) << u.args;
  EXPECT_TRUE(node_.Received().empty());

  api::NameReply free_name;
  free_name.Name = "foo";
  // In units of 10^-8 coin, so 10000000000 prints as 100.00000000.
  free_name.Price = 10000000000;
  node_.Answer<api::NameRequest>(free_name);
  EXPECT_EQ(Vimo("name show foo").out, "\"foo\" is free: registering it costs 100.00000000 coins\n");
  EXPECT_EQ(node_.Last<api::NameRequest>().Op, "show");
  EXPECT_EQ(Vimo("name register foo").out,
            "Registering \"foo\" for 100.00000000 coins: sent; ./vimo wallet shows it once on chain\n");
  api::NameReply owned;
  owned.Name = "b\x01r";
  owned.Owner = "ab12_9f3c";
  owned.PK = "ab12000000009f3c";
  owned.H = 12;
  owned.Names = {"foo", "bar"};
  node_.Answer<api::NameRequest>(owned);
  EXPECT_EQ(Vimo("name show bar").out, "\"b\\u0001r\": owner ab12_9f3c since H_12\n");
  EXPECT_EQ(Vimo("name mine").out, "Your names: foo, bar\n");
  EXPECT_EQ(Vimo("name give bar ab12").out,
            "Giving \"b\\u0001r\" to ab12_9f3c: sent; ./vimo wallet shows it once on chain\n");
  api::NameRequest sent = node_.Last<api::NameRequest>();
  EXPECT_EQ(sent.Name, "bar");
  EXPECT_EQ(sent.To, "ab12");

  api::ReplayReply rows;
  // Each row has a title, a list of keys and a list of marks matched by position. "1" prints as
  // on, "0" as off, and another value as "?". Titles are padded to nine characters plus a space,
  // so "organizers", with ten, pushes its keys one column right. A row without keys still prints
  // its title.
  rows.Rows = {{"signers", {"ab12_9f3c", "cd34_0a1b"}, {"1", "0"}},
               {"organizers", {"ef56_2b3c"}, {"2"}},
               {"dd-ers", {}, {}}};
  node_.Answer<api::ReplayRequest>(rows);
  EXPECT_EQ(Vimo("replay 4294967295").out,
            "H_4294967295\n"
            "  signers   ab12_9f3c on, cd34_0a1b off\n"
            "  organizers ef56_2b3c ?\n"
            "  dd-ers    \n");
  EXPECT_EQ(node_.Last<api::ReplayRequest>().H, 4294967295u);
  // The rows are still in the reply, so this also shows that an error is printed alone and the
  // rows beside it are ignored.
  rows.Error = "height 9 is past latest-3";
  node_.Answer<api::ReplayRequest>(rows);
  EXPECT_EQ(Vimo("replay 9").out, "height 9 is past latest-3\n");
}

// The reply is an error in all cases, because only the parsing of "-n" and the request sent matter
// here. The option has three states: absent sends 0, present without a number sends 1000, and with
// a number sends that number.
TEST_F(Views, FingerArguments) {
  api::AdvertReply unknown;
  unknown.Error = "no node has that key";
  node_.Answer<api::AdvertRequest>(unknown);
  const std::string usage = "Usage: $PWD/vimo finger <key: prefix, prefix_suffix or full> [-n [N]]\n";
  // "-n" takes the following word as its number, so "-n 5" leaves no key and is a usage error. "-n
  // x" is one too: x is not read as a second key.
  struct Case {
    std::string args;
    uint32_t n;  // the N sent
    bool usage;
  } cases[] = {
      {"82_c9 -n", 1000, false},   {"82_c9 -n 200", 200, false}, {"-n=50 82_c9", 50, false},
      {"--n=7 82_c9", 7, false},   {"82_c9", 0, false},          {"82_c9 -n x", 0, true},
      {"-n=x 82_c9", 0, true},     {"82_c9 other", 0, true},     {"-n 5", 0, true},
      {"-n=4294967296 82_c9", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = node_.Received().size();
    // With this variable set, the lines are part of the command's own output and can be compared
    // at once. Without it they come later from a child, as in FingerReturnsAtOnce.
    const std::string out = Vimo("finger " + c.args, "/dev/null", "ZORVANE_APP_BG=1").out;
    const std::string tag = "[finger " + c.args + "] ";
    if (c.usage) {
      EXPECT_EQ(out, tag + usage);
      EXPECT_EQ(node_.Received().size(), before);
      continue;
    }
    EXPECT_EQ(out, tag + "finger 82_c9: no node has that key\n");
    api::AdvertRequest sent = node_.Last<api::AdvertRequest>();
    EXPECT_EQ(sent.Target, "82_c9");
    EXPECT_EQ(sent.N, c.n);
  }
}

// Fills the reply fully so that the golden file covers each part of the printout; only the
// advert's name and content vary. The connectors cover a private address, an empty one, a public
// one and an entry without "@".
api::AdvertReply Advert(std::string name, std::string data) {
  api::AdvertReply r;
  r.Target = "82ab0000000000000000000000c9";
  r.Short = "82_c9";
  r.Registered = true;
  r.IsFull = true;
  r.Online = true;
  r.OnlineHow = "its clock block";
  r.RTTms = 12;
  r.Address = "203.0.113.7:7770";
  r.RegHeight = 3;
  r.ChainH = 40;
  r.WQRole = "tavor";
  r.LastSeenH = 39;
  r.GenWindow = 1000;
  r.GenSigned = 2;
  r.GenPassive = 1;
  r.GenLastH = 38;
  r.GenList = {"  H_38 Type 1", "  H_20 Type 0"};
  r.Names = {"foo", "bar"};
  r.Connectors = {"ab12_9f3c @ 10.0.0.5:7770", "cd34_0a1b @ ", "ef56_2b3c @ 198.51.100.4:7770",
                  "plain"};
  r.Tried = {"ab12_9f3c"};
  r.Name = std::move(name);
  r.Data = brova::Bytes(data.begin(), data.end());
  r.Via = "ab12_9f3c";
  return r;
}

// A .txt advert is printed in the output, while other kinds are saved in the data folder as
// finger_<short key>_<last part of the name>. The steps share that folder, so a file left by one
// step is still there for the next.
TEST_F(Views, FingerAdverts) {
  node_.Answer<api::AdvertRequest>(Advert("advert.txt", "hello\x1b[2J there"));
  ExpectGolden(Vimo("finger 82", "/dev/null", "ZORVANE_APP_BG=1").out, "finger_txt.txt");

  node_.Answer<api::AdvertRequest>(Advert("site/advert.html", "<p>hi</p>"));
  std::string out = Vimo("finger 82", "/dev/null", "ZORVANE_APP_BG=1").out;
  EXPECT_TRUE(out.ends_with("[finger 82]              saved to finger_82_c9_advert.html (open it in a "
                            "browser or image viewer)\n"))
      << out;
  const std::string saved = home_.path() + "/finger_82_c9_advert.html";
  EXPECT_EQ(ReadFile(saved), "<p>hi</p>");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits, so the rest is the permissions alone: readable by all,
  // writable by the owner, executable by nobody.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A name with folder parts lands here under its last element; a planted link is not followed.
  node_.Answer<api::AdvertRequest>(Advert("../../x", "new"));
  Vimo("finger 82", "/dev/null", "ZORVANE_APP_BG=1");
  EXPECT_EQ(ReadFile(home_.path() + "/finger_82_c9_x"), "new");
  // The saved file has to go first, since create_symlink throws when the path already exists.
  std::filesystem::remove(home_.path() + "/finger_82_c9_x");
  std::ofstream(home_.path() + "/precious") << "keep";
  std::filesystem::create_symlink(home_.path() + "/precious", home_.path() + "/finger_82_c9_x");
  out = Vimo("finger 82", "/dev/null", "ZORVANE_APP_BG=1").out;
  EXPECT_NE(out.find("[finger 82] cannot save finger_82_c9_x: "), std::string::npos) << out;
  // The message alone would not prove that the link was left alone, so the target's content is
  // checked as well: it must still read "keep" and not "new".
  EXPECT_EQ(ReadFile(home_.path() + "/precious"), "keep");

  api::AdvertReply many;
  many.Error = "82 names several nodes";
  many.Matches = {"82ab_00c9", "82cd_0011"};
  node_.Answer<api::AdvertRequest>(many);
  EXPECT_EQ(Vimo("finger 82", "/dev/null", "ZORVANE_APP_BG=1").out,
            "[finger 82] 82 names several nodes:\n[finger 82]   82ab_00c9\n[finger 82]   82cd_0011\n"
            "[finger 82] run it again with more of the key\n");
}

TEST_F(Views, FingerReturnsAtOnce) {
  node_.Answer<api::AdvertRequest>(Advert("advert.txt", "hello"));
  const std::string out = home_.path() + "/out.txt";
  // The command's own status and output come before the child's lines.
  const testutil::CommandResult r = Vimo("finger 82_c9 -n 200 > " + out + "; echo status $?");
  EXPECT_EQ(r.out, "status 0\n");
  std::string got;
  // Waits up to 100 x 50 ms, about 5 seconds, for the closing "----" line. The file may be read
  // while it is half written, so the loop tests its end and not merely that it has content.
  for (int i = 0; i < 100 && !got.ends_with("----\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = ReadFile(out);
  }
  EXPECT_TRUE(got.starts_with("[finger 82_c9 -n 200] Address:     82_c9\n")) << got;
  EXPECT_TRUE(got.ends_with("[finger 82_c9 -n 200] ----\n")) << got;
  EXPECT_EQ(node_.Last<api::AdvertRequest>().N, 200u);
}

// Data is JSON text inside the reply, so tests pass it as a raw string and can also send text that
// doesn't fit the expected shape.
api::SocialReply SocialData(std::string json) {
  api::SocialReply r;
  r.Data = std::move(json);
  return r;
}

TEST_F(Views, FriendsAndMessages) {
  struct Usage {
    std::string args, out;
  } usages[] = {
      {"invite", "Usage: $PWD/vimo invite <key> [words]\n"},
      {"accept", "Usage: $PWD/vimo accept <key>\n"},
      {"decline", "Usage: $PWD/vimo decline <key>\n"},
      {"unfriend", "Usage: $PWD/vimo unfriend <key>\n"},
      {"msg", "Usage: $PWD/vimo msg <key> <words>\n"},
      {"msgs", "Usage: $PWD/vimo msgs <key>\n"},
      {"msgs a b", "Usage: $PWD/vimo msgs <key>\n"},
  };
  // Run before any answer is set, so a view that sent something in spite of wrong arguments would
  // show up in the check below.
  for (const Usage& u : usages) EXPECT_EQ(Vimo(u.args).out, u.out) << u.args;
  EXPECT_TRUE(node_.Received().empty());

  // The key is "Short" here and "short" further down; both decode, so the names are matched
  // without regard to case.
  node_.Answer<api::SocialRequest>(SocialData(R"({"Short":"82_c9"})"));
  // The op sent is not always the word typed: unfriend goes out as "remove". The words after the
  // key are joined with one space, and a msg without words is still sent, with an empty text.
  struct Op {
    std::string args, op, data, out;
  } ops[] = {
      {"invite 82_c9 hello there", "invite", R"({"did":"82_c9","text":"hello there"})",
       "Invitation sent to 82_c9\n"},
      {"accept 82", "accept", R"({"did":"82","text":""})", "Friends with 82_c9\n"},
      {"decline 82", "decline", R"({"did":"82","text":""})", "Invitation from 82_c9 declined\n"},
      {"unfriend 82", "remove", R"({"did":"82","text":""})", "82_c9 removed from your friends\n"},
      {"msg 82", "msg", R"({"did":"82","text":""})", "Sent to 82_c9\n"},
  };
  for (const Op& o : ops) {
    SCOPED_TRACE(o.args);
    EXPECT_EQ(Vimo(o.args).out, o.out);
    api::SocialRequest sent = node_.Last<api::SocialRequest>();
    EXPECT_EQ(sent.Op, o.op);
    EXPECT_EQ(sent.Data, o.data);
  }
  for (const auto& req : node_.Received()) EXPECT_TRUE(req.remote.starts_with("127.0.0.1:"));

  // A number where text is expected makes the decoding fail, and the view goes on with an empty
  // name instead of stopping.
  node_.Answer<api::SocialRequest>(SocialData(R"({"short":7})"));
  EXPECT_EQ(Vimo("msg 82 hi").out, "Sent to \n") << "a result that does not decode is empty";
  api::SocialReply refused;
  refused.Error = "82_c9 is not a friend";
  node_.Answer<api::SocialRequest>(refused);
  EXPECT_EQ(Vimo("msg 82 hi").out, "82_c9 is not a friend\n");

  node_.Answer<api::SocialRequest>(SocialData(
      R"({"friends":[{"short":"82_c9","pk":"82ab","state":"friend","since":1797577509000000000,"unread":2,"note":"from school"},)"
      R"({"short":"ab12_9f3c","state":"invited","since":1797577569000000000},)"
      R"({"short":"cd34_0a1b","state":"asked","since":0,"note":"hi \u001b[2J"}]})"));
  ExpectGolden(Vimo("friends").out, "friends.txt");
  EXPECT_EQ(node_.Last<api::SocialRequest>().Data, "{}");
  node_.Answer<api::SocialRequest>(SocialData(R"({"friends":[]})"));
  EXPECT_EQ(Vimo("friends").out, "No friends yet: app invite <key> [words]\n");

  node_.Answer<api::SocialRequest>(SocialData(
      R"({"short":"82_c9","msgs":[{"dir":"out","text":"hello","ts":1797577509000000000},)"
      R"({"dir":"in","text":"hi back","ts":1797577512000000000}]})"));
  EXPECT_EQ(Vimo("msgs 82").out,
            "2026/12/18 07:05:09  me:        hello\n2026/12/18 07:05:12  82_c9:     hi back\n");
  // The msgs view sends no text but a fixed count of 30 along with the key.
  EXPECT_EQ(node_.Last<api::SocialRequest>().Data, R"({"did":"82","n":30})");
  // Here the reply has no msgs field at all, and it must read the same as an empty list.
  node_.Answer<api::SocialRequest>(SocialData(R"({"short":"82_c9"})"));
  EXPECT_EQ(Vimo("msgs 82").out, "No messages with 82_c9\n");
}

// Makes a ledger entry with the same other party and name each time, so lines in the golden files
// differ only by height, kind and the two numbers. The time is in seconds and moves on by one per
// height.
blockchain::LedgerEntry Line(uint32_t h, std::string kind, uint64_t a, int64_t b) {
  blockchain::LedgerEntry e;
  e.H = h;
  e.K = std::move(kind);
  e.A = a;
  e.B = b;
  e.O = "ab12000000000000000000009f3c";
  e.W = "ab12_9f3c";
  e.T = 1797577509 + int64_t{h};
  e.N = "foo";
  return e;
}

// Feeds one reply with nine ledger lines and one fast entry through the command, the plain form
// and the JSON rows, each with its own golden file; then does the same with an empty view and one
// that doesn't decode.
TEST_F(Views, Wallet) {
  app::PayView view;
  view.Balance = 100000000;
  view.Paid = 159;
  blockchain::LedgerEntry pay = Line(160, "pay", 300000000, 600000000);
  pay.F = 100;
  pay.P = 160;
  blockchain::LedgerEntry pay0 = Line(161, "pay", 1, 600000001);
  pay0.P = 0;
  blockchain::LedgerEntry fast = Line(170, "in", 50000000, 0);
  // Nanoseconds here, where Line sets seconds, so the statement has to print both units as proper
  // times.
  fast.T = 1797577509'000000000;
  // The last arguments of the first four lines follow from each other: 150000000, less 50000000,
  // less 10000000000, plus 20000000. They pass below zero, so the negative form of an amount is
  // covered too.
  view.Ledger = {Line(3, "in", 150000000, 150000000), Line(4, "out", 50000000, 100000000),
                 Line(5, "name", 10000000000, -9900000000), Line(6, "fee", 20000000, -9880000000),
                 Line(7, "got", 0, -9880000000),     Line(8, "gave", 0, -9880000000),
                 pay,  pay0, Line(9, "cell", 5, 600000006)};
  view.Fast = {fast};
  api::PayReply reply;
  reply.Latest = 171;
  reply.PK = "82ab0000000000000000000000c9";
  reply.Short = "82_c9";
  reply.Names = {"foo", "bar"};
  reply.View = brova::json::Encode(view);
  node_.Answer<api::PayRequest>(reply);

  EXPECT_EQ(Vimo("wallet a b").out,
            "Usage: $PWD/vimo wallet [-n lines] [key]\n     To pay: $PWD/vimo pay <key> <amount>\n");
  EXPECT_TRUE(node_.Received().empty());
  ExpectGolden(Vimo("wallet -n 50 ' 82 '").out, "wallet_statement.txt");
  api::PayRequest sent = node_.Last<api::PayRequest>();
  EXPECT_EQ(sent.Target, "82");
  EXPECT_EQ(sent.N, 50);
  // Calls the formatter directly in the test process with the same reply, so the plain form is
  // checked apart from the command and its arguments.
  ExpectGolden(app::payPlain(reply), "wallet_plain.txt");
  ExpectGolden(brova::json::Encode(app::payLedgerJSON(view)) + "\n", "wallet_rows.json");

  api::PayReply empty = reply;
  empty.Names.clear();
  empty.View = brova::json::Encode(app::PayView{});
  node_.Answer<api::PayRequest>(empty);
  EXPECT_EQ(Vimo("wallet").out,
            "82_c9 (82ab0000) at H_171\n  balance   0.00000000\n\n  no payments in or out yet\n\n");
  EXPECT_EQ(node_.Last<api::PayRequest>().N, 10);
  // A view that can't be decoded counts as a zero balance and keeps the heading. Unlike the valid
  // empty view above, the statement then has no "no payments" line.
  empty.View = "{not json";
  EXPECT_EQ(app::payFormat(empty), "82_c9 (82ab0000) at H_171\n  balance   0.00000000\n");
  EXPECT_EQ(app::payPlain(empty), "82_c9\nBalance: 0 coins\n");
}

TEST_F(Views, HelpShowsTheTable) {
  const std::string help = Vimo("help").out;
  for (const char* name : {"block, b", "workerqueue, wq", "WQ", "whoami", "myip", "finger",
                           "replay", "pay", "name", "friends", "invite", "accept", "decline",
                           "unfriend", "msg", "msgs", "income_on", "income_off", "block_on",
                           "block_off", "wallet", "ip", "pkdb", "mappings"}) {
    // The line break and three blanks tie the name to the start of a table row, so a mention
    // inside a description doesn't count.
    EXPECT_NE(help.find(std::string("\n   ") + name), std::string::npos) << name;
  }
  // Commands with "_watch" in their name must not be shown to the user in the table.
  EXPECT_EQ(help.find("_watch"), std::string::npos);
  ExpectGolden(Vimo("help block").out, "help_block.txt");
  ExpectGolden(Vimo("help wq").out, "help_wq.txt");
}

// Each view here has arguments that pass its own checks, such as "pay k 1", so what stops it is
// the absent key/public.toml and not a usage error.
TEST_F(Views, WithoutTheGroupFileNothingIsSent) {
  std::filesystem::remove(home_.path() + "/key/public.toml");
  const std::string err = home_.path() + "/stderr";
  for (const char* view : {"block", "wq", "WQ", "whoami", "myip", "pkdb", "ip", "pay k 1", "mappings",
                           "name mine", "replay 3"}) {
    SCOPED_TRACE(view);
    const testutil::CommandResult r = Vimo(view, err);
    // An exit status has 8 bits, so a program that exits with -1 is seen as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // Searched for rather than compared whole, so other text on stderr is allowed; the path must
    // be the full one inside this test's data folder.
    EXPECT_NE(ReadFile(err).find("[-] Configuration file does not exist. " + home_.path() +
                                 "/key/public.toml\nTo setup your digital asset's Public/Private "
                                 "Key pair, execute ./vimo keypair"),
              std::string::npos)
        << ReadFile(err);
  }
  // Checked once after the loop: since requests add up, a single one from any of the views would
  // show here.
  EXPECT_TRUE(node_.Received().empty());
}

}  // namespace
