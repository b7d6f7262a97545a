// The envelope record: its key order and raw data, the type read from the first bytes, the
// identity, the replay position and the author rule; jq and sha256sum read what we write.
#include "service/net/envelope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brova/base/hex.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "net_test_util.h"

namespace {

using namespace service::net;
using nettest::B;
using nettest::S;

// Runs an outside tool; a tool that is missing fails the test by name.
std::string Tool(const std::string& name, const std::string& cmd) {
  // Returns the tool's output without its trailing newlines, so it can be compared with plain
  // text. A failing status is reported but does not end the test; the comparison in the caller
  // then fails as well.
  testutil::CommandResult r = testutil::RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << name << " did not run (is it installed? scripts/setup installs it): "
                         << cmd;
  return testutil::TrimNewlines(r.out);
}

TEST(SniffType, ReadsTheTypeOnlyFromTheExactHead) {
  const std::string t32(32, 'T'), t33(33, 'T');
  struct Case {
    std::string raw;
    std::optional<std::string> type;
  };
  // The head must be exactly the opening brace, the type key and a quote, without any space,
  // followed by 1 to 32 characters and a closing quote. What comes after is not looked at, so the
  // second case is read although its object never ends. Everything else gives no type, which sends
  // the caller to full decoding.
  const Case cases[] = {
      {R"({"type":"TX","data":{}})", "TX"},
      {R"({"type":"CLOCKBLOCK")", "CLOCKBLOCK"},
      {"{\"type\":\"" + t32 + "\",\"data\":1}", t32},
      {"{\"type\":\"" + t33 + "\",\"data\":1}", std::nullopt},
      {R"({"type":"","data":1})", std::nullopt},
      {R"({"type":"TX)", std::nullopt},
      {R"({"type":")", std::nullopt},
      {R"({ "type":"TX"})", std::nullopt},
      {R"({"type": "TX"})", std::nullopt},
      {R"({"Type":"TX"})", std::nullopt},
      {R"({"height":1,"type":"TX"})", std::nullopt},
      {R"( {"type":"TX"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = sniffType(std::string_view(c.raw));
    // The sniffed type is copied into a string so that both sides of the comparison have the same
    // optional type, and a missing type can be printed and compared like any other.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.type) << c.raw;
  }
}

TEST(UDPMessage, TypeFirstAndTheDataAsItCame) {
  // Spaces, a line break and escaped characters are put in on purpose: a decoder that rebuilt the
  // data would change them, and with them the identity of the envelope.
  const std::string data = "{ \"a\" : \"\\u003cb\\u003e\",\n  \"n\": [1, 2] }";
  UDPMessage m;
  m.Type = "TX";
  m.Data = brova::json::RawJSON(data);
  m.Height = 7;
  const Bytes raw = encodeEnvelope(m);
  EXPECT_EQ(S(raw), R"({"type":"TX","data":)" + data + R"(,"height":7})");
  EXPECT_EQ(sniffType(raw), "TX");

  auto back = decodeEnvelope(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data.text(), data) << "copied byte for byte";
  EXPECT_EQ(encodeEnvelope(*back), raw);

  // The replay position is left out while empty, written after the height when set.
  blockchain::ReplayPos pos;
  for (uint8_t i = 0; i < 32; ++i) pos.Hash[i] = i;
  pos.FromH = 12;
  pos.Ord = 3;
  replayPos(m, pos);
  const std::string hex = brova::HexEncode(ByteView(pos.Hash.data(), 32));
  // Bytes 0, 1 and 2 become 00, 01 and 02, which pins the order and the two digits per byte before
  // hex is used as the expected value below.
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(S(encodeEnvelope(m)),
            R"({"type":"TX","data":)" + data + R"(,"height":7,"rf":12,"ro":3,"rh":")" + hex + "\"}");

  testutil::TempDir dir("vimo-env");
  const std::string file = dir.path() + "/env.json";
  std::ofstream(file, std::ios::binary) << S(encodeEnvelope(m));
  // jq reads the escaped data as <b>, so the raw text we pass through is also valid JSON with the
  // intended meaning for another parser.
  EXPECT_EQ(Tool("jq", "jq -r '.type, .height, .rf, .ro, .rh, .data.a' " + file),
            "TX\n7\n12\n3\n" + hex + "\n<b>");
  // keys_unsorted lists the keys as they stand in the file, where keys would sort them and hide a
  // wrong order. Type has to come first for sniffType to find it.
  EXPECT_EQ(Tool("jq", "jq -c 'keys_unsorted' " + file),
            R"(["type","data","height","rf","ro","rh"])");
}

TEST(UDPMessage, IdentityIsTheSHA256OfTheExactBytes) {
  testutil::TempDir dir("vimo-env");
  const std::string file = dir.path() + "/env.json";
  const std::string raw = "{\"type\":\"DDHELLO\",  \"data\": {\"x\":\"\\u003c\"},\"height\":3}";
  std::ofstream(file, std::ios::binary) << raw;
  const common::Hash id = envelopeID(B(raw));
  const std::string sum = Tool("sha256sum", "sha256sum " + file);
  EXPECT_EQ(sum.substr(0, 64), brova::HexEncode(ByteView(id.data(), id.size())));
  // The same message encoded again is another identity.
  auto m = decodeEnvelope(B(raw));
  ASSERT_TRUE(m);
  // Data keeps its bytes, but the two spaces after the first comma belong to the envelope around
  // it and are lost in encoding. Code that must keep an identity has to pass on the received
  // bytes.
  EXPECT_NE(envelopeID(encodeEnvelope(*m)), id);
}

TEST(ReplayPos, ReadBackOnlyFromAWholePosition) {
  UDPMessage m;
  EXPECT_EQ(replayPosOf(nullptr).FromH, 0u);
  EXPECT_EQ(replayPosOf(&m).FromH, 0u);
  blockchain::ReplayPos zero;
  // A position whose FromH is 0 counts as empty, so nothing is written into the message, not even
  // a hash of zeros. Reading gives the same empty position for a null message and for one without
  // the fields.
  replayPos(m, zero);
  EXPECT_EQ(m.ReplayFromH, 0u);
  EXPECT_TRUE(m.ReplayHash.empty());

  blockchain::ReplayPos pos{9, 4, {}};
  pos.Hash.fill(0xab);
  replayPos(m, pos);
  blockchain::ReplayPos back = replayPosOf(&m);
  EXPECT_EQ(back.FromH, 9u);
  EXPECT_EQ(back.Ord, 4u);
  EXPECT_EQ(back.Hash, pos.Hash);
  // Four hex digits are just 2 bytes. The hash is then read as all zeros instead of partly filled,
  // while the height of 9 is kept.
  m.ReplayHash = "abab";  // not 32 bytes
  back = replayPosOf(&m);
  EXPECT_EQ(back.FromH, 9u);
  EXPECT_EQ(back.Hash, common::Hash{});
}

TEST(AuthorOf, ReadsTheAuthorByType) {
  struct Case {
    std::string type;
    std::string data;
    std::string author;
  };
  // A TX takes From, or To when From is empty, and the lower case key is accepted too. Staged and
  // register messages name the author inside Node, so a null or absent Node gives an empty author.
  // So do a type without a rule, such as CLOCKBLOCK, and data that is cut off or not an object:
  // authorOf has no other way to report failure.
  const Case cases[] = {
      {"TX", R"({"From":"alice","To":"bob","Balance":5})", "alice"},
      {"TX", R"({"From":"","To":"bob"})", "bob"},
      {"TX", R"({"from":"carol"})", "carol"},
      {"OCCB", R"({"oc":"conn","env":"x"})", "conn"},
      {"OCHDR", R"({"oc":"conn2"})", "conn2"},
      {"DDSIG", R"({"height":3,"signer":"s1"})", "s1"},
      {"DDHELLO", R"({"signer":"s2"})", "s2"},
      {"SIGNED", R"({"payload":null,"signer_node_id":"s3"})", "s3"},
      {"REFUSED", R"({"reporter":"r1"})", "r1"},
      {"ORGANIZED", R"({"height":4,"organizer":"o1"})", "o1"},
      {"REGISTER", R"({"Node":{"id":"n1"}})", "n1"},
      {"REGISTER_STAGED", R"({"Node":{"id":"n2","isfull":true}})", "n2"},
      {"UPDATE_STAGED", R"({"Node":null})", ""},
      {"UPDATE_STAGED", R"({})", ""},
      {"CLOCKBLOCK", R"({"node_id":"x"})", ""},
      {"SIGNED", R"({"signer_node_id":)", ""},
      {"DDSIG", R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    UDPMessage m;
    m.Type = c.type;
    m.Data = brova::json::RawJSON(c.data);
    EXPECT_EQ(authorOf(m), c.author) << c.type << " " << c.data;
  }
}

}  // namespace
