// The serving end of named calls over a real chain: one table over every name (answers,
// bounds, null answers, bad inputs, unknown names), the tip snapshot that keeps a block
// being appended out of the answers, answers while the write lock is held elsewhere, and a
// DB-less client in another process reading through this dispatcher.
#include "blockchain/chain/named_call_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"

namespace blockchain {
namespace {

using brova::json::Encode;
using handletest::DID;
using handletest::GenBlock;
using handletest::Row;
using handletest::TempHome;

// Call takes its input as JSON text, so a plain string argument has to be quoted and escaped
// first.
std::string Q(const std::string& text) { return Encode(text); }

class NamedCallDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadBlock(bc_));
    // Five blocks on genesis put the tip at 5, the bound that the answers below depend on.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Append_Block(bc_, GenBlock(*GetLatest(bc_))));
    // The name is written straight into the index as held from height 3, without a block that
    // registers it.
    ASSERT_FALSE(pkNames(bc_, DID(2), "bob", 3, true));

  }

  // Reads the row directly from the local store, past the dispatcher under test. A missing row
  // fails the test and gives an empty text, which is not valid JSON and so equals no answer.
  std::string RowJSON(const std::string& did, uint32_t h) {
    NodePtr row = pkAsOfLocal(did, h).value_or(nullptr);
    EXPECT_NE(row, nullptr);
    return row ? Encode(NodeToBytes(row.get())) : "";
  }
  // Uses the stored bytes without decoding them, so an answer has to match what is on disk byte
  // for byte.
  std::string BlockJSON(uint32_t h) {
    auto bytes = blockGet(bc_, h);
    EXPECT_TRUE(bytes && *bytes);
    return bytes && *bytes ? Encode(**bytes) : "";
  }

  // The answer of a local operation as the dispatcher encodes it.
  template <class T>
  static std::string Answer(const brova::Result<T>& r) {
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Encode(*r) : "";
  }

  TempHome home_;
  chaintest::TestChain bc_;
};

// Most expected answers come from the local functions, so the table checks routing, decoding and
// encoding, not the rules behind them. Absent fields count as zero: nAt without p reports prime 0,
// and ROSet without u takes the worker queue.
TEST_F(NamedCallDispatchTest, EveryName) {
  // 64 bytes is the longest block hash ROSet accepts, and 65 is the first length it refuses.
  const std::string roh64 = Encode(Bytes(64, 7)), roh65 = Encode(Bytes(65, 7));
  // DID(3) and DID(5) both claim 127.0.0.6 from height 5; the smaller DID holds it.
  callIPStatusOut status = ipStatusLocal("127.0.0.6", 0);
  ASSERT_NE(status.Row, nullptr);
  ASSERT_EQ(status.Row->PK, DID(3));
  struct Case {
    std::string name, input;
    // Absence has its own form for each name: NameOf and GetPKById answer null, NamesOf an empty
    // list, PKRegHeight an object with ok false. An unknown function name is an error, and names
    // are case-sensitive.
    std::string want;  // the answer, or the error when `error`
    bool error = false;
  } cases[] = {
      {"nAt", R"({"h":20000,"p":10007})", Encode(natLocal(20000, 10007))},
      {"nAt", R"({"h":1,"p":10009})", Encode(natLocal(1, 10009))},
      {"nAt", R"({"h":1,"p":10037})", Encode(natLocal(1, 10037))},
      {"nAt", R"({"h":1,"p":10008})", "nAt: bad prime 10008", true},
      {"nAt", R"({"h":1})", "nAt: bad prime 0", true},
      {"WQAt", R"({"h":9,"u":2})", Answer(wqAtLocal(bc_, 9))},
      {"ROSet", R"({"h":4,"u":-1})", "ROSet: bad usage -1", true},
      {"ROSet", R"({"h":4,"u":3})", "ROSet: bad usage 3", true},
      {"ROSet", R"({"h":4,"u":2,"roh":)" + roh64 + "}",
       Answer(roSetLocal(4, ROUsage::kStarCellClient, Bytes(64, 7)))},
      {"ROSet", R"({"h":4,"u":1,"roh":)" + roh65 + "}", "ROSet: block hash too long", true},
      {"ROSet", R"({"h":4})", Answer(roSetLocal(4, ROUsage::kWorkerQueue, {}))},
      {"NameOf", Q("bob"), Encode(NameRec{DID(2), 3})},
      {"NameOf", Q("nobody"), "null"},
      {"PKAsOf", Encode(callAsOfIn{DID(3), 2}), "null"},
      {"PKAsOf", Encode(callAsOfIn{DID(3), 4}), RowJSON(DID(3), 4)},
      {"AddrOf", Q(DID(4)), Q(addrOfLocal(DID(4)))},
      {"IPList", "", Encode(ipListLocal())},
      {"NamesOf", Q(DID(2)), R"(["bob"])"},
      {"NamesOf", Q(DID(77)), "[]"},
      {"IPStatus", R"({"ip":"127.0.0.6","n":7})", Encode(status)},
      {"PKLastCB", Q(DID(1)), "0"},
      {"FullSeeds", "garbage is not read", Encode(fullSeedsLocal())},
      {"GetPKById", Q(DID(3)), RowJSON(DID(3), kLatestHeight)},
      {"GetPKById", Q(DID(77)), "null"},
      {"PKRegHeight", Q(DID(3)), R"({"reg":3,"ok":true})"},
      {"PKRegHeight", Q(DID(77)), R"({"reg":0,"ok":false})"},
      {"Read_Height", "2", BlockJSON(2)},
      {"Read_Height", "50", "null"},
      {"MatchAddress", Q(DID(4).substr(0, 250)), Encode(matchAddressLocal(bc_, DID(4).substr(0, 250)))},
      {"ChooseNewNode", R"({"h":3,"u":-1})", "ChooseNewNode: bad usage -1", true},
      {"ChooseNewNode", R"({"h":3,"u":3})", "ChooseNewNode: bad usage 3", true},
      {"ChooseNewNode", R"({"h":3,"u":1})", Answer(chooseNewNodeLocal(bc_, 3, ROUsage::kStarCellFull))},
      {"ConnectorPick", R"({"center":"nobody","h":4})", "nobody not in the PKDB for its connector question", true},
      {"ConnectorPick", Encode(callPickIn{DID(5), 4, {DID(2), DID(3), DID(2)}}),
       Encode(NodeToBytes(connectorPickLocal(bc_, DID(5), 4, {DID(2), DID(3)})->get()))},
      {"IPHeldByOther", R"({"ip":"127.0.0.6","id":")" + DID(5) + R"("})", Q(DID(3))},
      {"IPHeldByOther", R"({"ip":"127.0.0.6","id":")" + DID(3) + R"("})", Q("")},
      {"ShortestUnique", Q(DID(3)), Q(shortestUniqueLocal(DID(3)))},
      {"GetPKByID", Q(DID(3)), "unknown function \"GetPKByID\"", true},
      {"", "", "unknown function \"\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input);
    brova::Result<std::string> got = Call(bc_, c.name, c.input);
    if (c.error) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The table asks IPStatus with n 7 and still expects this status, made with 0, so the caller's n
  // is not echoed back.
  EXPECT_NE(Encode(status).find(R"("n":0)"), std::string::npos);
}

// Expected texts come from the decoder itself, so its wording can change without breaking the
// test. The word decoded marks an input that was accepted after all, which would make its case
// meaningless.
TEST_F(NamedCallDispatchTest, InputsThatDoNotFitGiveTheDecodersError) {
  using brova::json::Decode;
  const auto text = [](const auto& r) { return r ? std::string("decoded") : r.error().Message(); };
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"GetPKById", "5", text(Decode<std::string>("5"))},
      {"nAt", "[1]", text(Decode<callNatIn>("[1]"))},
      {"Read_Height", "\"x\"", text(Decode<uint32_t>("\"x\""))},
      {"Read_Height", "-1", text(Decode<uint32_t>("-1"))},
      {"PKAsOf", R"({"h":"high"})", text(Decode<callAsOfIn>(R"({"h":"high"})"))},
      {"ROSet", "{", text(Decode<callROIn>("{"))},
      {"ConnectorPick", R"({"taken":"x"})", text(Decode<callPickIn>(R"({"taken":"x"})"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input);
    ASSERT_NE(c.want, "decoded");
    brova::Result<std::string> got = Call(bc_, c.name, c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(NamedCallDispatchTest, ABlockBeingAppendedIsNotAnsweredBeforeItIsTheTip) {
  // What an append has written before it makes its block the tip: the block's bytes and a
  // row version at its height.
  BlockPtr six = GenBlock(*GetLatest(bc_));
  // UpdateLatest has not run yet, so block 6 and the moved row are on disk while the tip is still
  // 5.
  ASSERT_FALSE(blockPut(bc_, 6, BlockToBytes(six.get())));
  Node moved = *pkAsOfLocal(DID(3), kLatestHeight).value();
  moved.Address = "127.0.0.250:1";
  ASSERT_FALSE(pkUpdate(bc_, moved, 6));

  brova::Result<CallAnswer> row = CallAtTip(bc_, "GetPKById", Q(DID(3)));
  ASSERT_TRUE(row);
  ASSERT_NE(row->tip, nullptr);
  // The answer carries the tip it was read at, so a caller can tell which chain state the JSON
  // describes.
  EXPECT_EQ(row->tip->Head().Height, 5u);
  EXPECT_EQ(row->json, RowJSON(DID(3), 5));
  // Asking for height 6 explicitly does not get past the tip: the height is held down to 5 and the
  // older row comes back.
  EXPECT_EQ(*Call(bc_, "PKAsOf", Encode(callAsOfIn{DID(3), 6})), RowJSON(DID(3), 5));
  EXPECT_EQ(*Call(bc_, "Read_Height", "6"), "null");

  // Moving the tip is all it takes for both writes to be seen; nothing is written again.
  UpdateLatest(bc_, six);
  EXPECT_EQ(*Call(bc_, "GetPKById", Q(DID(3))), RowJSON(DID(3), 6));
  EXPECT_EQ(*Call(bc_, "Read_Height", "6"), BlockJSON(6));
}

TEST_F(NamedCallDispatchTest, AnswersWhileTheWriteLockIsHeld) {
  std::lock_guard write(bc_.writeMu);  // an append, or fork choice judging a block
  // The call runs on another thread because this one holds writeMu. Were the dispatcher to take
  // that lock, the answer would not be ready within five seconds and the test would fail.
  auto answer = std::async(std::launch::async, [&] { return Call(bc_, "GetPKById", Q(DID(3))); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  brova::Result<std::string> got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, RowJSON(DID(3), kLatestHeight));
}

// ---- A client in another process ----

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // A stream socket may accept fewer bytes than offered, so the loop goes on from where the last
    // write stopped.
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    // Zero means the other end has closed, which is how the serving loop learns that the client is
    // done.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool SendText(int fd, std::string_view s) {
  // Each text goes out as a four-byte length and then its bytes. Host byte order is enough, as
  // both ends run on one machine.
  const uint32_t n = static_cast<uint32_t>(s.size());
  return WriteAll(fd, &n, 4) && WriteAll(fd, s.data(), s.size());
}
std::optional<std::string> ReadText(int fd) {
  uint32_t n = 0;
  if (!ReadAll(fd, &n, 4)) return std::nullopt;
  std::string s(n, '\0');
  // An empty text reads no bytes and still succeeds, so it stays distinct from the nullopt of a
  // closed stream.
  if (!ReadAll(fd, s.data(), n)) return std::nullopt;
  return s;
}

// The client's checks; the exit status names the first that failed.
int ClientChecks(BlockChain& bc, const std::string& row3, const std::string& block2) {
  auto row = GetPKById(bc, DID(3));
  if (!row || *row == nullptr || brova::json::Encode(NodeToBytes(row->get())) != row3) return 10;
  auto none = GetPKById(bc, DID(77));
  // An unknown id must come back as a successful result holding null; an error here would mean the
  // null answer was lost on the way.
  if (!none || *none != nullptr) return 11;
  auto reg = pkRegHeight(bc, DID(3));
  if (!reg || !reg->found || reg->reg != 3) return 12;
  BlockPtr b = Read_Height(bc, 2);
  if (b == nullptr || brova::json::Encode(BlockToBytes(b.get())) != block2) return 13;
  if (Read_Height(bc, 50) != nullptr) return 14;
  auto name = NameOf(bc, "bob");
  if (!name || name->PK != DID(2)) return 15;
  if (MatchAddress(bc, DID(4)) != std::vector<std::string>{DID(4)}) return 16;
  return 0;
}

TEST_F(NamedCallDispatchTest, ADBlessClientReadsThroughTheDispatcher) {
  // Worked out before the fork, since the child has no database to compare against.
  const std::string row3 = RowJSON(DID(3), kLatestHeight), block2 = BlockJSON(2);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner or runs the
  // destructors of the parent's objects. NoDB changes only in its own copy of memory.
  if (child == 0) {
    ::close(fds[0]);
    const int fd = fds[1];
    NoDB.store(true);
    chaintest::TestChain client;
    // Stands in for the connection to a serving node: function name and input go out, then a
    // status and a text come back.
    client.connector.call = [fd](std::string_view fn, std::string_view in) -> brova::Result<std::string> {
      if (!SendText(fd, fn) || !SendText(fd, in)) return brova::Fail(brova::Error::New("send"));
      // Declarators in one statement are initialised from left to right, so the status is read
      // before the text, as the parent sends them.
      std::optional<std::string> ok = ReadText(fd), text = ReadText(fd);
      if (!ok || !text) return brova::Fail(brova::Error::New("receive"));
      if (*ok != "ok") return brova::Fail(brova::Error::New(*text));
      return *text;
    };
    ::_exit(ClientChecks(client, row3, block2));
  }
  ::close(fds[1]);
  int calls = 0;
  for (;;) {
    // The stream ends only when no process holds the child's end open, which is why the parent
    // closed its own copy before this loop.
    std::optional<std::string> fn = ReadText(fds[0]);
    if (!fn) break;
    std::optional<std::string> in = ReadText(fds[0]);
    ASSERT_TRUE(in);
    ++calls;
    brova::Result<std::string> answer = Call(bc_, *fn, *in);
    ASSERT_TRUE(SendText(fds[0], answer ? "ok" : "error"));
    ASSERT_TRUE(SendText(fds[0], answer ? *answer : answer.error().Message()));
  }
  ::close(fds[0]);
  EXPECT_EQ(handletest::WaitChild(child), 0);
  // ClientChecks makes seven lookups, so fewer calls would mean that some were answered without
  // the dispatcher.
  EXPECT_GE(calls, 7);
}

}  // namespace
}  // namespace blockchain
