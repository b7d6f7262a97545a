/*
 * Tests callInto, which turns a typed input into JSON, hands it with a call name to the chain's
 * remote, and decodes the JSON answer into an optional target. The fixture replaces the
 * connector's call with a recorder, so a test sets answer_ or err_ first, makes the call, and then
 * looks at names_, inputs_ or its own target. The remaining cases pin down what happens to the
 * target when there is no remote, an empty answer, an error or JSON that does not fit.
 */
#include "blockchain/handle/named_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brova/base/kinds.h"
#include "../test_chain.h"

namespace blockchain {
namespace {

// A remote that records what it is asked and gives a fixed answer.
class NamedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_.connector.call = [this](std::string_view name, std::string_view input)
        -> brova::Result<std::string> {
      // Name and input are copied into strings because the views need not outlive the call, and
      // they are recorded before err_ is looked at, so failing calls are noted too.
      names_.emplace_back(name);
      inputs_.emplace_back(input);
      if (err_) return brova::Fail(err_);
      return answer_;
    };
  }

  chaintest::TestChain bc_;
  std::vector<std::string> names_, inputs_;
  std::string answer_;
  // While this is empty the remote answers with answer_; once set, it takes precedence over any
  // answer.
  brova::Error err_;
};

TEST(NamedCallNoRemote, FailsWithTheName) {
  chaintest::Listener listener;
  BlockChain bc(listener);
  // Filled beforehand so that a failing call which cleared or overwrote its target would show.
  std::vector<std::string> out{"kept"};
  brova::Error err = callInto(bc, "IPList", nullptr, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "IPList: no OC to ask");
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
  EXPECT_EQ(callInto(bc, "nAt", callNatIn{}).Message(), "nAt: no OC to ask");
}

// The inputs as the serving end reads them: keys, omit rules, base64 byte strings.
TEST_F(NamedCallTest, InputsGoOutAsJSON) {
  // The comparison is on the exact text, so the order of the keys counts as well as their values.
  // Zero heights and a zero "u" are written out, whereas an empty "roh", "taken" or "id" and a
  // zero "n" are left out.
  struct Case {
    std::string name;
    std::function<brova::Error(BlockChain& bc)> send;
    std::string json;
  };
  const Case cases[] = {
      {"nAt",
       [](BlockChain& bc) {
         callNatIn in;
         in.H = 20014;
         in.P = 10007;
         return callInto(bc, "nAt", in);
       },
       R"({"h":20014,"p":10007})"},
      {"WQAt",
       [](BlockChain& bc) {
         callChooseIn in;
         in.H = 9;
         return callInto(bc, "WQAt", in);
       },
       R"({"h":9,"u":0})"},
      {"ROSet",
       [](BlockChain& bc) {
         callROIn in;
         in.H = 4;
         in.U = ROUsage::kStarCellFull;
         return callInto(bc, "ROSet", in);
       },
       R"({"h":4,"u":1})"},
      {"ROSet",
       [](BlockChain& bc) {
         callROIn in;
         in.H = 4;
         in.U = ROUsage::kStarCellClient;
         // In base64 the first three bytes de ad be give "3q2+", and the single byte ef left over
         // gives "7w" with two padding signs.
         in.RoHash = Bytes{0xde, 0xad, 0xbe, 0xef};
         return callInto(bc, "ROSet", in);
       },
       R"({"h":4,"u":2,"roh":"3q2+7w=="})"},
      {"PKAsOf",
       [](BlockChain& bc) {
         callAsOfIn in;
         in.ID = "abc";
         return callInto(bc, "PKAsOf", in);
       },
       R"({"id":"abc","h":0})"},
      {"IPStatus",
       [](BlockChain& bc) {
         callIPIn in;
         in.IP = "127.0.0.1";
         return callInto(bc, "IPStatus", in);
       },
       R"({"ip":"127.0.0.1"})"},
      {"IPHeldByOther",
       [](BlockChain& bc) {
         callIPIn in;
         in.IP = "::1";
         in.ID = "d";
         in.N = -2;
         return callInto(bc, "IPHeldByOther", in);
       },
       R"({"ip":"::1","id":"d","n":-2})"},
      {"ConnectorPick",
       [](BlockChain& bc) {
         callPickIn in;
         in.Center = "c";
         in.H = 7;
         return callInto(bc, "ConnectorPick", in);
       },
       R"({"center":"c","h":7})"},
      {"ConnectorPick",
       [](BlockChain& bc) {
         callPickIn in;
         in.Center = "c";
         in.H = 7;
         in.Taken = {"x", "y"};
         return callInto(bc, "ConnectorPick", in);
       },
       R"({"center":"c","h":7,"taken":["x","y"]})"},
      {"IPList", [](BlockChain& bc) { return callInto(bc, "IPList", nullptr); }, "null"},
      {"GetPKById",
       [](BlockChain& bc) { return callInto(bc, "GetPKById", std::string("did<&>")); },
       R"("did\u003c\u0026\u003e")"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the records of the previous case must go before the count of
    // exactly one call can hold.
    names_.clear();
    inputs_.clear();
    brova::Error err = c.send(bc_);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_EQ(names_.size(), 1u) << c.name;
    EXPECT_EQ(names_[0], c.name);
    EXPECT_EQ(inputs_[0], c.json) << c.name;
  }
}

TEST_F(NamedCallTest, AnswersDecodeIntoTheTarget) {
  answer_ = R"({"rows":[["a","b"],[],["c"]],"retired":["z"]})";
  WQAtOut wq;
  ASSERT_FALSE(callInto(bc_, "WQAt", callChooseIn{}, &wq));
  // The empty inner list has to survive as an empty row; dropping it would shift "c" from index 2
  // to 1.
  EXPECT_EQ(wq.Rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {}, {"c"}}));
  EXPECT_EQ(wq.Retired, std::vector<std::string>{"z"});

  answer_ = R"({"reg":41,"ok":true})";
  callPKRegOut reg;
  ASSERT_FALSE(callInto(bc_, "PKRegHeight", std::string("d"), &reg));
  EXPECT_EQ(reg.Reg, 41u);
  EXPECT_TRUE(reg.OK);

  // A row travels as its bytes; a missing row is null and decodes to no row.
  answer_ = R"("AQID")";
  std::optional<Bytes> row;
  ASSERT_FALSE(callInto(bc_, "GetPKById", std::string("d"), &row));
  // "AQID" is the base64 form of the bytes 1, 2, 3.
  EXPECT_EQ(row, std::optional<Bytes>(Bytes{1, 2, 3}));
  // row still holds the three bytes from the call before, so this shows that null clears the
  // target, unlike an empty answer, which leaves it as it is.
  answer_ = "null";
  ASSERT_FALSE(callInto(bc_, "GetPKById", std::string("d"), &row));
  EXPECT_FALSE(row.has_value());
}

TEST_F(NamedCallTest, EmptyAnswerLeavesTheTargetAlone) {
  answer_ = "";
  callPKRegOut reg;
  reg.Reg = 3;
  reg.OK = true;
  ASSERT_FALSE(callInto(bc_, "PKRegHeight", std::string("d"), &reg));
  EXPECT_EQ(reg.Reg, 3u);
  EXPECT_TRUE(reg.OK);
  // Without a target any answer is fine.
  answer_ = "{not json";
  // With no target the answer is not parsed into anything, so even broken JSON gives no error.
  EXPECT_FALSE(callInto(bc_, "PKLastCB", std::string("d")));
}

TEST_F(NamedCallTest, ErrorsReachTheCaller) {
  err_ = brova::Error::New("connectors disagree");
  std::vector<std::string> out{"kept"};
  brova::Error err = callInto(bc_, "IPList", nullptr, &out);
  // Same is checked rather than the text: the caller gets the remote's own error, without the call
  // name put in front as in the "no OC to ask" case.
  EXPECT_TRUE(err.Same(err_)) << "the remote's error unchanged";
  EXPECT_EQ(out, std::vector<std::string>{"kept"});

  // The remote succeeds again from here on, so the errors below come from decoding alone.
  err_ = {};
  // Valid JSON with a text where a number belongs, as opposed to the cut-off list further down.
  answer_ = R"({"reg":"forty"})";
  callPKRegOut reg;
  reg.Reg = 3;
  err = callInto(bc_, "PKRegHeight", std::string("d"), &reg);
  EXPECT_TRUE(err);
  EXPECT_EQ(reg.Reg, 3u) << "a failed decode changes nothing";
  answer_ = "[1,";
  EXPECT_TRUE(callInto(bc_, "IPList", nullptr, &out));
}

}  // namespace
}  // namespace blockchain
